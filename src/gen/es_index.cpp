/*
 * Decides which indexes a search request goes to. The back end's configuration block is tried
 * first, and the query's entity name serves as the index when that block is absent or names
 * nothing. When routing is configured, one of four strategies works from comparisons on a chosen
 * field, and only those that each matching document must satisfy are considered. A query value
 * that is missing or unusable leads to the next rule or to the configured default. Invalid index
 * names, unreadable rule values, ambiguous rules and overlong date ranges are errors.
 */
#include "gen/es_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <set>

#include "config/accessors.h"
#include "gen/gen.h"
#include "text/quote.h"

namespace palimbra::gen {

namespace {

using failure::Errorf;
using failure::Fail;
template <class T>
using Res = failure::Result<T>;

std::string Q(std::string_view s) { return text::Quote(s); }

// Operators whose one operand tells where matching documents lie. NotEquals is left out because it
// names the value the query does not want.
bool isSingleRoutingOperator(ast::Operator op) {
  switch (op) {
    case ast::Operator::Equals:
    case ast::Operator::Gt:
    case ast::Operator::Gte:
    case ast::Operator::Lt:
    case ast::Operator::Lte:
    case ast::Operator::After:
    case ast::Operator::Before:
      return true;
    default:
      return false;
  }
}

// The comparisons of routing rules; every other operator matches nothing.
template <class T>
bool compareOrdered(const T& q, std::string_view word, const T& r) {
  // The query's value is on the left and the rule's on the right: `gt` with a query value of 150
  // and a rule value of 100 is true.
  auto op = ast::ParseOperator(word);
  if (!op) return false;
  switch (*op) {
    case ast::Operator::Gt:
      return q > r;
    case ast::Operator::Lt:
      return q < r;
    case ast::Operator::Gte:
      return q >= r;
    case ast::Operator::Lte:
      return q <= r;
    case ast::Operator::Equals:
      return q == r;
    case ast::Operator::NotEquals:
      return q != r;
    default:
      return false;
  }
}

// A routing value as an instant: relative dates from `now`, texts through
// the one date reader. Anything unresolvable routes to the default.
std::optional<text::Instant> resolveDateValue(const ast::Value& v, text::Instant now) {
  if (v.Kind == ast::kRelativeDate) {
    auto t = ResolveRelative(now, v.Unit, v.Amount);
    if (!t) return std::nullopt;
    return *t;
  }
  auto [s, ok] = v.AsString();
  if (!ok) return std::nullopt;
  return ast::ParseDate(s);
}

std::optional<text::Instant> parseRoutingDate(std::string_view s) { return ast::ParseDate(s); }

// Puts the query's value into the pattern: with `logs-{region}` and region equal to "eu" the
// result is `logs-eu`. A missing value, one with no literal form, or a pattern without a token
// gives the default.
Res<std::vector<std::string>> resolvePatternRouting(const ast::Query& q, const config::IndexRouting& r) {
  auto single = singleRoutingValue(q, r.Field);
  if (!single) return r.Default;
  auto literal = patternLiteral(*single->Value);
  if (!literal) return r.Default;
  auto token = config::ExtractPatternToken(r.IndexPattern);
  if (!token) return r.Default;
  std::string name = substituteToken(r.IndexPattern, *token, *literal);
  // Checked after substitution, because the value comes from the query and can make a well-formed
  // pattern into an invalid name.
  if (!config::ValidESIndexName(name)) {
    return Fail(Errorf("elasticsearch: business-rule index {} resolved from field {}'s value is not a valid index name",
                       Q(name), Q(r.Field)));
  }
  // Names that begin with a dot are hidden and system indexes. A value
  // written by a caller or a model must not be able to reach one; only a
  // pattern that itself begins with a dot routes there.
  if (name.starts_with('.') && !r.IndexPattern.starts_with('.')) {
    return Fail(
        Errorf("elasticsearch: business-rule index {} resolved from field {}'s value would be a hidden "
               "index (its name begins with a dot); routed names may begin with a dot only when the "
               "configured pattern does",
               Q(name), Q(r.Field)));
  }
  return std::vector<std::string>{std::move(name)};
}

Res<std::vector<std::string>> resolveDateRouting(const ast::Query& q, const config::IndexRouting& r,
                                                 text::Instant now) {
  // A between is looked for first, since `singleRoutingValue` does not accept that operator. Once
  // a range is found its ends decide: if either is not a date the default is used, and no single
  // comparison is tried.
  if (auto range = betweenRoutingValue(q, r.Field)) {
    auto from = parseRoutingDate(range->first);
    auto to = parseRoutingDate(range->second);
    if (!from || !to) return r.Default;
    return expandDatePartitions(*from, *to, r.Granularity, r.IndexPattern, r.Field);
  }
  auto single = singleRoutingValue(q, r.Field);
  // Only equality will do here. A comparison such as gt or before leaves one side open, and an
  // open side has no finite list of partitions.
  if (!single || single->Operator != ast::Operator::Equals) return r.Default;
  auto d = resolveDateValue(*single->Value, now);
  if (!d) return r.Default;
  // The same instant at both ends gives the one partition that holds it.
  return expandDatePartitions(*d, *d, r.Granularity, r.IndexPattern, r.Field);
}

// A rule that matched. `indexes` points into the configuration's rule, so only the winner's list
// is copied.
struct hit {
  const std::vector<std::string>* indexes;
  int64_t priority;
  size_t i;
};

Res<std::vector<std::string>> resolveRulesRouting(const ast::Query& q, const config::Config& cfg,
                                                  const config::IndexRouting& r, text::Instant now) {
  std::vector<hit> hits;
  // All rules are evaluated, even after one has matched, since a later one may have a higher or an
  // equal priority. An unreadable value in a rule that gets evaluated therefore fails the request
  // even if another rule would have won.
  for (size_t i = 0; i < r.Rules.size(); ++i) {
    auto m = evalRoutingCondition(q, cfg, r.Rules[i].When, now);
    if (!m) return Fail(m.error());
    if (*m) hits.push_back({&r.Rules[i].Indexes, r.Rules[i].Priority, i});
  }
  if (hits.empty()) return r.Default;
  const hit* best = &hits.front();
  bool ambiguous = false;
  for (size_t k = 1; k < hits.size(); ++k) {
    if (hits[k].priority > best->priority) {
      best = &hits[k];
      // A higher priority clears an earlier tie. Priorities 1, 1, 5 pick the third rule, 5, 1, 1
      // pick the first, and 1, 5, 5 are ambiguous.
      ambiguous = false;
    } else if (hits[k].priority == best->priority) {
      ambiguous = true;
    }
  }
  if (ambiguous) {
    return Fail(
        Errorf("elasticsearch: business-rule routing is ambiguous — more than one rule matches this query at "
               "priority {}; add distinct priorities to disambiguate",
               best->priority));
  }
  return *best->indexes;
}

// Branches are tried in their configured order and the first match wins, so no priorities are
// needed. An else branch is taken as soon as it is reached, which means branches after it have no
// effect.
Res<std::vector<std::string>> resolveIfElseRouting(const ast::Query& q, const config::Config& cfg,
                                                   const config::IndexRouting& r, text::Instant now) {
  for (const config::IndexBranch& b : r.Branches) {
    if (b.Else) return b.Indexes;
    if (!b.If) continue;
    auto m = evalRoutingCondition(q, cfg, *b.If, now);
    if (!m) return Fail(m.error());
    if (*m) return b.Indexes;
  }
  return r.Default;
}

// The calendar fields of a partition's start, i periods after `start`.
std::optional<text::Instant> periodStart(const text::CivilTime& start, std::string_view granularity, int64_t i) {
  // The offset is added to a calendar field without regard to its range, so day 31 plus 1 is
  // passed as day 32 and month 12 plus 1 as month 13. The count relies on FromCivil carrying such
  // values into the next month or year.
  if (granularity == config::kGranularityDay)
    return text::FromCivil(start.year, start.month, start.day + i, 0, 0, 0, 0);
  if (granularity == config::kGranularityMonth) return text::FromCivil(start.year, start.month + i, 1, 0, 0, 0, 0);
  return text::FromCivil(start.year + i, 1, 1, 0, 0, 0, 0);
}

// The text a partition's start stands for in its name.
std::string formatPartition(text::Instant t, std::string_view granularity) {
  // Fields are padded with zeros, so 5 March 2024 reads `2024-03-05`, `2024-03` or `2024`. A
  // granularity that is neither day nor month is treated as year, and the other partition helpers
  // must keep to the same rule.
  text::CivilTime c = text::ToCivil(t);
  if (granularity == config::kGranularityDay) return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  if (granularity == config::kGranularityMonth) return fmt::format("{:04}-{:02}", c.year, c.month);
  return fmt::format("{:04}", c.year);
}

// How many periods a range spans, counted from the calendar fields so that
// a range of a million years costs no more than one of a day.
int64_t periodCount(text::Instant from, text::Instant to, std::string_view granularity) {
  text::CivilTime a = text::ToCivil(from);
  text::CivilTime b = text::ToCivil(to);
  if (granularity == config::kGranularityDay) {
    // Both ends are cut to midnight first, so the time of day does not affect the count: 23:00 on
    // the 1st to 01:00 on the 2nd is two hours but two partitions. Expects `from` not to be after
    // `to`.
    auto days = std::chrono::floor<std::chrono::days>(truncateTo(to, granularity) - truncateTo(from, granularity));
    return static_cast<int64_t>(days.count()) + 1;
  }
  // Both end months count: November 2023 to February 2024 is 12 + (2 - 11) + 1 = 4.
  if (granularity == config::kGranularityMonth) return (b.year - a.year) * 12 + (b.month - a.month) + 1;
  return b.year - a.year + 1;
}

// Whether an index name taken from the entity keeps the search path and
// the index list meaning what they say: no path separators, list commas,
// wildcards, query or fragment marks, blanks or controls, no "." or "..",
// and no leading "_" (the servers' own endpoints), "-" (exclusion) or "+".
// Upper-case letters are left to the server, which refuses them on its own.
bool safeEntityIndex(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.front() == '_' || name.front() == '-' || name.front() == '+') return false;
  // The bytes are read as unsigned. Where char is signed, the bytes of a non-ASCII letter would be
  // negative and would be refused as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    switch (c) {
      case '/':
      case '\\':
      case ',':
      case '*':
      case '?':
      case '#':
      case '%':
      case '"':
      case '<':
      case '>':
      case '|':
      case ':':
      case ' ':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

// --------------------------------------------------------------- entry point

Res<ESIndexResolution> resolveESIndex(const ast::Query& query, const config::Config& cfg, config::BackendName backend,
                                      text::Instant now) {
  // The first setting that is not empty wins, in the order index, alias, indexes, routing, and the
  // ones after it are ignored. The second member of the result records which kind of setting
  // supplied the names.
  if (auto it = cfg.Backends.find(std::string(config::Word(backend))); it != cfg.Backends.end()) {
    const config::BackendConfig& b = it->second;
    if (!b.Index.empty()) return ESIndexResolution{{b.Index}, std::string(kDirectIndex)};
    if (!b.Alias.empty()) return ESIndexResolution{{b.Alias}, std::string(kAlias)};
    if (!b.Indexes.empty()) return ESIndexResolution{b.Indexes, std::string(kMultipleIndex)};
    if (b.Routing) {
      auto idx = resolveBusinessRuleIndex(query, cfg, *b.Routing, now);
      if (!idx) return Fail(idx.error());
      return ESIndexResolution{std::move(*idx), std::string(kBusinessRuleIndex)};
    }
  }
  // Reached when there is no block for this back end or the block sets none of the four. The check
  // applies only to the entity, which is part of the query; names taken from the configuration are
  // returned as written.
  if (!safeEntityIndex(query.Entity)) {
    return Fail(
        Errorf("elasticsearch: the entity name {} cannot serve as the index to search, since it would change the "
               "search path or the index list; set backends.{}.index, alias or indexes",
               Q(query.Entity), config::Word(backend)));
  }
  return ESIndexResolution{{query.Entity}, std::string(kDirectIndex)};
}

// An unknown strategy is an error and does not fall back to the default, so a mistyped strategy is
// noticed. The pattern strategy takes no instant, because it accepts no relative dates.
Res<std::vector<std::string>> resolveBusinessRuleIndex(const ast::Query& query, const config::Config& cfg,
                                                       const config::IndexRouting& routing, text::Instant now) {
  if (routing.Strategy == config::kStrategyDate) return resolveDateRouting(query, routing, now);
  if (routing.Strategy == config::kStrategyRules) return resolveRulesRouting(query, cfg, routing, now);
  if (routing.Strategy == config::kStrategyIfElse) return resolveIfElseRouting(query, cfg, routing, now);
  if (routing.Strategy == config::kStrategyPattern) return resolvePatternRouting(query, routing);
  return Fail(Errorf("elasticsearch: unknown routing strategy {}", Q(routing.Strategy)));
}

// ------------------------------------------------------- routing comparisons

std::vector<const ast::Condition*> collectRoutingConditions(const ast::Query& query, std::string_view field) {
  // Only AND nodes are entered. A comparison under OR or NOT need not hold for every matching
  // document: routing `region = "eu" OR region = "us"` by either side would miss the other's
  // documents. The returned pointers refer into the query's tree.
  std::vector<const ast::Condition*> out;
  // Depth first with children in written order, without recursion: trees
  // built in code have no depth limit.
  std::vector<const ast::Condition*> stack;
  if (query.Filter) stack.push_back(query.Filter.get());
  while (!stack.empty()) {
    const ast::Condition* c = stack.back();
    stack.pop_back();
    if (c == nullptr) continue;
    if (c->Type == ast::kComparison) {
      if (c->Field == field) out.push_back(c);
    } else if (c->Type == ast::kLogical && c->Op == ast::kAnd) {
      // Children are pushed in reverse so that the first one is popped first.
      for (auto it = c->Children.rbegin(); it != c->Children.rend(); ++it) stack.push_back(it->get());
    }
  }
  return out;
}

// Yields a value only if the field has exactly one comparison. Two of them, such as gte with lte,
// or even the same one twice, give nothing. The returned value points into the query, which must
// outlive it.
std::optional<RoutingValue> singleRoutingValue(const ast::Query& query, std::string_view field) {
  auto conds = collectRoutingConditions(query, field);
  if (conds.size() != 1) return std::nullopt;
  const ast::Condition* c = conds.front();
  auto op = c->Operator.Known();
  // Turns down unknown or unsuitable operators, a missing value and lists, so callers can follow
  // the pointer without checking it.
  if (!op || !isSingleRoutingOperator(*op) || !c->Value || c->Value->Kind == ast::kArray) return std::nullopt;
  return RoutingValue{*op, &*c->Value};
}

std::optional<std::pair<std::string, std::string>> betweenRoutingValue(const ast::Query& query,
                                                                       std::string_view field) {
  const ast::Condition* found = nullptr;
  for (const ast::Condition* c : collectRoutingConditions(query, field)) {
    if (c->Operator != ast::Operator::Between) continue;
    // Other comparisons on the field are passed over, but a second between makes the range unclear
    // and gives nothing.
    if (found != nullptr) return std::nullopt;
    found = c;
  }
  if (found == nullptr || !found->Value || !found->Value->V || !found->Value->V->IsArray()) return std::nullopt;
  const auto& items = found->Value->V->items();
  // Both ends must be plain texts. A range with any other kind of end gives nothing, and the
  // caller goes on to look for a single comparison.
  if (items.size() != 2 || !items[0].IsString() || !items[1].IsString()) return std::nullopt;
  return std::pair{items[0].str(), items[1].str()};
}

// ------------------------------------------------------------ pattern names

std::optional<std::string> patternLiteral(const ast::Value& v) {
  if (v.Kind == ast::kNumber) {
    auto [n, ok] = v.AsFloat();
    // Infinity and NaN would print as words, which make no sense as part of an index name.
    if (!ok || !std::isfinite(n)) return std::nullopt;
    // Fixed notation with no precision is the shortest digit string that
    // reads back as the same double; the longest (the smallest subnormal)
    // needs about 330 characters.
    char buf[400];
    // Fixed notation keeps exponents out of the name, and a whole number gets no decimal point:
    // 2024.0 becomes `2024`.
    auto res = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::fixed);
    if (res.ec != std::errc()) return std::nullopt;
    return std::string(buf, res.ptr);
  }
  if (v.Kind == ast::kString || v.Kind == ast::kEnum) {
    auto [s, ok] = v.AsString();
    if (!ok) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

std::string substituteToken(std::string_view pattern, std::string_view token, std::string_view literal) {
  // Doubled braces stand for literal ones in a format string, so the token `region` gives the
  // placeholder `{region}`.
  std::string placeholder = fmt::format("{{{}}}", token);
  std::string out(pattern);
  // Only the first occurrence is replaced. A pattern that does not contain the placeholder comes
  // back unchanged.
  if (size_t at = out.find(placeholder); at != std::string::npos) out.replace(at, placeholder.size(), literal);
  return out;
}

// ---------------------------------------------------------- date partitions

text::Instant truncateTo(text::Instant t, std::string_view granularity) {
  // Cuts an instant back to the start of its day, month or year: 17 May 2024 becomes 1 May for
  // month and 1 January for year.
  text::CivilTime c = text::ToCivil(t);
  std::optional<text::Instant> out;
  if (granularity == config::kGranularityDay)
    out = text::FromCivil(c.year, c.month, c.day, 0, 0, 0, 0);
  else if (granularity == config::kGranularityMonth)
    out = text::FromCivil(c.year, c.month, 1, 0, 0, 0, 0);
  else
    out = text::FromCivil(c.year, 1, 1, 0, 0, 0, 0);
  // The start of a period that holds a representable instant is itself
  // representable except at the very edge of the range.
  return out.value_or(t);
}

Res<std::vector<std::string>> expandDatePartitions(text::Instant from, text::Instant to, std::string_view granularity,
                                                   std::string_view pattern, std::string_view field) {
  // The ends may come in either order. They are put right before counting, because `periodCount`
  // would give zero or less for a reversed range.
  if (to < from) std::swap(from, to);
  auto token = config::ExtractPatternToken(pattern);
  std::string tok = token.value_or("");
  const int64_t count = periodCount(from, to, granularity);
  // The count is worked out before any name is built, so an enormous range is refused at once
  // instead of filling memory.
  if (count > static_cast<int64_t>(kMaxDatePartitions)) {
    return Fail(
        Errorf("elasticsearch: date routing on field {} expands to {} index names, more than the limit of {}; "
               "narrow the date range",
               Q(field), count, kMaxDatePartitions));
  }
  // Counting starts from the beginning of the first period. From 31 January to 1 March by month
  // this gives the starts of January, February and March, and none is skipped for want of a 31st.
  const text::CivilTime start = text::ToCivil(truncateTo(from, granularity));
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (int64_t i = 0; i < count; ++i) {
    auto t = periodStart(start, granularity, i);
    // Ends the list early when a start cannot be represented or lies past the end of the range.
    if (!t || *t > to) break;
    std::string name = substituteToken(pattern, tok, formatPartition(*t, granularity));
    if (!config::ValidESIndexName(name)) {
      return Fail(Errorf(
          "elasticsearch: business-rule index {} resolved from a date partition is not a valid index name", Q(name)));
    }
    // Different periods can yield the same name, for instance when the pattern has no token, and
    // each name is listed once. The insert copies the name, so moving it afterwards is fine.
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

// --------------------------------------------------------- rule conditions

bool compareTime(text::Instant q, std::string_view op, text::Instant r) { return compareOrdered(q, op, r); }

bool compareFloat(double q, std::string_view op, double r) { return compareOrdered(q, op, r); }

// Compares the query's value with the rule's according to the field's configured type. The
// operator the query used plays no part: both `amount > 100` and `amount = 100` are judged as 100.
// A query without one usable value does not match, which is not an error.
Res<bool> evalRoutingCondition(const ast::Query& query, const config::Config& cfg, const config::RoutingCondition& cond,
                               text::Instant now) {
  auto single = singleRoutingValue(query, cond.Field);
  if (!single) return false;
  const ast::Value& v = *single->Value;
  const config::Field* f = config::FieldByName(cfg, cond.Field);
  // A field the configuration does not know has an empty type here and is compared as text.
  std::string_view type = f != nullptr ? std::string_view(f->Type) : std::string_view();
  if (type == ast::kDate) {
    auto qt = resolveDateValue(v, now);
    if (!qt) return false;
    auto rt = ast::ParseDate(cond.Value);
    // An unreadable query value only fails to match, but an unreadable rule value is a
    // configuration mistake and is reported. It shows up only once a query supplies a usable value
    // for the field. Numbers below follow the same rule.
    if (!rt) {
      return Fail(
          Errorf("elasticsearch: routing condition on {}: {} is not a recognised date", Q(cond.Field), Q(cond.Value)));
    }
    return compareTime(*qt, cond.Operator, *rt);
  }
  if (type == ast::kNumber) {
    auto [qn, ok] = v.AsFloat();
    if (!ok) return false;
    auto rn = config::ParseRoutingNumber(cond.Value);
    if (!rn) {
      return Fail(
          Errorf("elasticsearch: routing condition on {}: {} is not a decimal number", Q(cond.Field), Q(cond.Value)));
    }
    return compareFloat(qn, cond.Operator, *rn);
  }
  auto [s, ok] = v.AsString();
  if (!ok) return false;
  // Text can only be tested for equality, byte for byte and with case counting. Any other
  // operator, or a word that is not an operator, does not match.
  auto op = ast::ParseOperator(cond.Operator);
  if (op == ast::Operator::Equals) return s == cond.Value;
  if (op == ast::Operator::NotEquals) return s != cond.Value;
  return false;
}

}  // namespace palimbra::gen
