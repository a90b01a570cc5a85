// Load-time checks of back-end sources, field paths and index routing.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ast/ast.h"
#include "ast/ident.h"
#include "config/accessors.h"
#include "config/backend_name.h"
#include "config/checks.h"
#include "config/records.h"

namespace palimbra::config {

namespace {

using failure::Errorf;
using failure::Fail;
using failure::Status;

// Whether `path` lies strictly inside `prefix`: prefix, ".", then more.
bool Inside(std::string_view path, std::string_view prefix) {
  // The size test comes first, so prefix.size() is a valid index and at least one character
  // follows the dot. With prefix "items", "items.sku" passes (9 > 6, and index 5 is a dot),
  // "items2.sku" fails at index 5, and "items." is too short.
  return path.size() > prefix.size() + 1 && path.starts_with(prefix) && path[prefix.size()] == '.';
}

bool IsElasticKey(std::string_view key) { return IsElasticBackend(key); }

// A word that ParseOperator does not know gives false rather than a failure, so callers can pass
// unchecked text.
bool IsOrderingOperator(std::string_view op) {
  auto known = ast::ParseOperator(op);
  if (!known) return false;
  switch (*known) {
    case ast::Operator::Gt:
    case ast::Operator::Gte:
    case ast::Operator::Lt:
    case ast::Operator::Lte:
      return true;
    default:
      return false;
  }
}

// Accepts two equality words, compared as text, and the four orderings. Any other word is refused,
// even one that ParseOperator would know.
bool IsComparisonRoutingOperator(std::string_view op) {
  return op == ast::Word(ast::Operator::Equals) || op == ast::Word(ast::Operator::NotEquals) || IsOrderingOperator(op);
}

// Braces fail this test too, so a stray one left after Pattern has cut out the placeholder is
// refused.
bool ValidPatternLiteralByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Per-load state of the routing checks: enum value sets are built on first
// use so that many rules on a field with many values stay linear.
class RoutingChecker {
 public:
  // Only a reference to cfg is kept, so the configuration must outlive the checker.
  RoutingChecker(const Config& cfg, std::string label) : cfg_(cfg), label_(std::move(label)) {}

  Status Run(const IndexRouting& r);

 private:
  // The routing-field rule; always under the block's label.
  Status RoutingField(std::string_view name, const Field** out);
  // Takes its own label, such as backends.x.routing.rules[2].when, so that a message points at the
  // exact condition.
  Status Condition(const std::string& label, const RoutingCondition& c);
  Status Pattern(std::string_view pattern, std::string_view required_token);
  Status Indexes(const std::string& label, const std::vector<std::string>& indexes);
  bool EnumHas(const Field& f, std::string_view v);

  const Config& cfg_;
  std::string label_;
  // Keyed by field address and filled with views, so fields and their value lists must neither
  // move nor change while the checker lives.
  std::unordered_map<const Field*, std::unordered_set<std::string_view>> enum_sets_;
};

// Writes out only on success, so callers must test the status before they dereference the pointer.
Status RoutingChecker::RoutingField(std::string_view name, const Field** out) {
  const Field* f = FieldByName(cfg_, name);
  if (f == nullptr) {
    return Fail(Errorf("config: {} references field {}, which is not registered", label_, Q(name)));
  }
  if (!f->RoutingField) {
    return Fail(Errorf("config: {} references field {}, which is not marked routingField:true", label_, Q(name)));
  }
  *out = f;
  return {};
}

bool RoutingChecker::EnumHas(const Field& f, std::string_view v) {
  // A short list is cheaper to scan than to hash.
  if (f.Extra->Values.size() <= 16) return HasEnumValue(f, v);
  // try_emplace leaves an existing set alone and reports whether it made a new one, so a field's
  // values are hashed once. For 200 rules on an enum of 5,000 values that means 5,000 insertions
  // and 200 lookups instead of up to a million comparisons.
  auto [it, fresh] = enum_sets_.try_emplace(&f);
  if (fresh) it->second.insert(f.Extra->Values.begin(), f.Extra->Values.end());
  return it->second.contains(v);
}

// Checks from the outside in: field, operator, operator against field type, then value against
// field type. The order matters, as f is null until RoutingField has succeeded.
Status RoutingChecker::Condition(const std::string& label, const RoutingCondition& c) {
  if (c.Field.empty()) return Fail(Errorf("config: {} has no field", label));
  const Field* f = nullptr;
  if (auto s = RoutingField(c.Field, &f); !s) return s;
  if (!IsComparisonRoutingOperator(c.Operator)) {
    return Fail(
        Errorf("config: {} has operator {}, but routing conditions only support equals, notEquals, gt, "
               "gte, lt, lte",
               label, Q(c.Operator)));
  }
  // gt on an enum or string field fails here, while equals on the same field goes on to the value
  // check.
  if (IsOrderingOperator(c.Operator) && f->Type != ast::kNumber && f->Type != ast::kDate) {
    return Fail(
        Errorf("config: {} uses operator {} on field {} (type {}) — gt/gte/lt/lte routing conditions "
               "require a number or date field",
               label, Q(c.Operator), Q(c.Field), Q(f->Type)));
  }
  if (c.Value.empty()) return Fail(Errorf("config: {} has no value", label));
  // The value is parsed only to prove that it fits the field; the result is dropped. Types other
  // than date, enum and number have no further rule, so for a string field any non-empty value
  // passes.
  if (f->Type == ast::kDate) {
    if (!ast::IsDateString(c.Value)) {
      return Fail(Errorf("config: {} value {} is not a valid date for field {}", label, Q(c.Value), Q(c.Field)));
    }
  } else if (f->Type == ast::kEnum) {
    if (!EnumHas(*f, c.Value)) {
      return Fail(
          Errorf("config: {} value {} is not one of field {}'s declared values", label, Q(c.Value), Q(c.Field)));
    }
  } else if (f->Type == ast::kNumber) {
    if (!ParseRoutingNumber(c.Value)) {
      return Fail(Errorf("config: {} value {} is not a valid number for field {}", label, Q(c.Value), Q(c.Field)));
    }
  }
  return {};
}

// An empty required_token accepts whatever token the pattern carries; date routing passes the one
// its granularity demands. For "logs-{yyyy-MM}" and MONTH the token matches, the literal part left
// over is "logs-", and the pattern passes.
Status RoutingChecker::Pattern(std::string_view pattern, std::string_view required_token) {
  std::optional<std::string> token = ExtractPatternToken(pattern);
  if (!token) {
    return Fail(
        Errorf("config: {}.indexPattern {} must contain exactly one {{token}} placeholder", label_, Q(pattern)));
  }
  if (!required_token.empty() && *token != required_token) {
    return Fail(Errorf("config: {}.indexPattern {} has token {{{}}}, but this granularity requires {{{}}}", label_,
                       Q(pattern), *token, required_token));
  }
  // The placeholder is cut out before the byte check because its braces, and the capital M in a
  // token such as yyyy-MM, would fail it. The two sides can be joined since each byte is judged on
  // its own.
  std::string placeholder = "{" + *token + "}";
  size_t at = pattern.find(placeholder);
  std::string rest(pattern.substr(0, at));
  rest.append(pattern.substr(at + placeholder.size()));
  for (char c : rest) {
    if (!ValidPatternLiteralByte(c)) {
      return Fail(
          Errorf("config: {}.indexPattern {} has an invalid literal portion (outside {{{}}}, only "
                 "lowercase letters, digits, '-', '_', '.' are allowed)",
                 label_, Q(pattern), *token));
    }
  }
  return {};
}

// An empty list is a failure, so a rule or branch that matches has at least one index to name.
Status RoutingChecker::Indexes(const std::string& label, const std::vector<std::string>& indexes) {
  if (indexes.empty()) return Fail(Errorf("config: {} has no indexes", label));
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (!ValidESIndexName(indexes[i])) {
      return Fail(Errorf("config: {}.indexes[{}] {} is not a valid index name", label, i, Q(indexes[i])));
    }
  }
  return {};
}

// An empty view stands for an unknown granularity. Run has to catch it before calling Pattern,
// where an empty token would mean that any token is accepted.
std::string_view DateToken(std::string_view granularity) {
  if (granularity == kGranularityYear) return "yyyy";
  if (granularity == kGranularityMonth) return "yyyy-MM";
  if (granularity == kGranularityDay) return "yyyy-MM-dd";
  return {};
}

// Length-prefixed parts, so no two different rules share a key.
std::string DupKey(const IndexRule& r) {
  // Field "a", operator "equals", value "1" and priority 2 give "1:a6:equals1:12". The priority
  // needs no length because it comes last. Being part of the key, it lets the same condition
  // appear at two different priorities.
  return fmt::format("{}:{}{}:{}{}:{}{}", r.When.Field.size(), r.When.Field, r.When.Operator.size(), r.When.Operator,
                     r.When.Value.size(), r.When.Value, r.Priority);
}

// Checks the default list first, whatever the strategy, then enters one strategy block, each of
// which returns. Reaching the end therefore means that the strategy word matched none of the four.
Status RoutingChecker::Run(const IndexRouting& r) {
  if (r.Default.empty()) {
    return Fail(
        Errorf("config: {} requires a non-empty default — the fallback used when the routing field is "
               "absent or unresolvable, or (for rules/ifElse) nothing matches. Palimbra never falls back "
               "to an unrestricted wildcard, so this is not optional",
               label_));
  }
  for (size_t i = 0; i < r.Default.size(); ++i) {
    if (!ValidESIndexName(r.Default[i])) {
      return Fail(Errorf("config: {}.default[{}] {} is not a valid index name", label_, i, Q(r.Default[i])));
    }
  }

  if (r.Strategy == kStrategyDate) {
    if (r.Field.empty()) {
      return Fail(Errorf("config: {} strategy {} requires field", label_, Q(r.Strategy)));
    }
    const Field* f = nullptr;
    if (auto s = RoutingField(r.Field, &f); !s) return s;
    if (f->Type != ast::kDate) {
      return Fail(Errorf("config: {} field {} has type {}, but date routing requires type \"date\"", label_, Q(r.Field),
                         Q(f->Type)));
    }
    std::string_view token = DateToken(r.Granularity);
    if (token.empty()) {
      return Fail(
          Errorf("config: {}.granularity {} is invalid (expected YEAR, MONTH, or DAY)", label_, Q(r.Granularity)));
    }
    return Pattern(r.IndexPattern, token);
  }

  if (r.Strategy == kStrategyRules) {
    if (r.Rules.empty()) {
      return Fail(Errorf("config: {} strategy {} requires at least one rule", label_, Q(r.Strategy)));
    }
    std::unordered_set<std::string> seen;
    seen.reserve(r.Rules.size());
    for (size_t i = 0; i < r.Rules.size(); ++i) {
      const IndexRule& rule = r.Rules[i];
      std::string at = fmt::format("{}.rules[{}]", label_, i);
      if (auto s = Condition(at + ".when", rule.When); !s) return s;
      if (auto s = Indexes(at, rule.Indexes); !s) return s;
      // insert reports false when the key is already there. The key leaves out the index lists, so
      // two rules with the same condition and priority collide even if they name different
      // indexes. Running after Condition and Indexes, this check leaves a malformed rule its more
      // specific message.
      if (!seen.insert(DupKey(rule)).second) {
        return Fail(
            Errorf("config: {}.rules[{}] duplicates an earlier rule's condition at the same priority — "
                   "identical conditions can never be disambiguated at query time",
                   label_, i));
      }
    }
    return {};
  }

  if (r.Strategy == kStrategyIfElse) {
    if (r.Branches.empty()) {
      return Fail(Errorf("config: {} strategy {} requires at least one branch", label_, Q(r.Strategy)));
    }
    for (size_t i = 0; i < r.Branches.size(); ++i) {
      const IndexBranch& b = r.Branches[i];
      std::string at = fmt::format("{}.branches[{}]", label_, i);
      // An else branch takes whatever reaches it, so it must carry no condition and stand last:
      // with three branches, only index 2 may set it. It is optional, and a chain of if branches
      // alone passes.
      if (b.Else) {
        if (b.If) return Fail(Errorf("config: {}.branches[{}] sets both else and if", label_, i));
        if (i + 1 != r.Branches.size()) {
          return Fail(Errorf("config: {}.branches[{}] sets else but is not the last branch", label_, i));
        }
      } else {
        // Must stay ahead of the next line, which dereferences b.If.
        if (!b.If) return Fail(Errorf("config: {}.branches[{}] has neither if nor else", label_, i));
        if (auto s = Condition(at + ".if", *b.If); !s) return s;
      }
      if (auto s = Indexes(at, b.Indexes); !s) return s;
    }
    return {};
  }

  if (r.Strategy == kStrategyPattern) {
    if (r.Field.empty()) {
      return Fail(Errorf("config: {} strategy {} requires field", label_, Q(r.Strategy)));
    }
    const Field* f = nullptr;
    if (auto s = RoutingField(r.Field, &f); !s) return s;
    if (f->Type == ast::kArray || f->Type == ast::kBoolean) {
      return Fail(
          Errorf("config: {} field {} has type {}, which pattern routing does not support (use string, "
                 "number, enum, or date)",
                 label_, Q(r.Field), Q(f->Type)));
    }
    // The empty token switches off the token comparison in Pattern, since no granularity applies
    // here.
    return Pattern(r.IndexPattern, {});
  }

  return Fail(
      Errorf("config: {} has unknown strategy {} (expected pattern, date, rules, or ifElse)", label_, Q(r.Strategy)));
}

}  // namespace

// Decimal and exponent notation only: infinities, NaN and hexadecimal
// fractions are refused, and so is anything beyond the double range, so a
// routing threshold always compares as the number it reads as.
std::optional<double> ParseRoutingNumber(std::string_view s) {
  if (s.empty() || s.size() > 1024) return std::nullopt;
  bool digit = false;
  // strtod alone would also take leading spaces, "inf", "nan" and "0x1p3", so the bytes are
  // filtered first. The order of characters is not looked at: "1-2" gets through and is caught by
  // the end pointer below.
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
  std::string buf(s);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(buf.c_str(), &end);
  // The number must use up the whole text: "1.2.3" stops after "1.2" and "1e" after "1", so both
  // are refused. "1e999" is read to its end but overflows to infinity, which isfinite refuses.
  if (end != buf.c_str() + buf.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// An empty source passes: the form is checked when a source is set, not whether there is one.
Status validateSQLSource(std::string_view name, const BackendConfig& b) {
  std::string src = Source(b);
  if (!src.empty() && !ast::ValidIdentPath(src)) {
    return Fail(
        Errorf("config: backends.{} source {} is not a valid SQL identifier (expected dot-separated "
               "letters, digits and underscores, not starting with a digit)",
               name, Q(src)));
  }
  return {};
}

Status validateMongoPaths(const Field& f) {
  auto it = f.Extra->Mapping.find(std::string(Word(BackendName::Mongo)));
  // Without a mongo mapping, or with an empty one, the field's own name serves as the path and
  // must meet the same rules.
  const std::string& path = (it != f.Extra->Mapping.end() && !it->second.empty()) ? it->second : f.Name;
  if (!validDotPath(path)) {
    return Fail(
        Errorf("config: field {} has an invalid mongo path {} (expected dot-separated segments, e.g. "
               "\"items.sku\"; no empty segments, no leading \"$\")",
               Q(f.Name), Q(path)));
  }
  if (f.Extra->ElemMatch.empty()) return {};
  if (!validDotPath(f.Extra->ElemMatch)) {
    return Fail(
        Errorf("config: field {} has an invalid elemMatch path {} (expected the dot path of the array, "
               "e.g. \"items\")",
               Q(f.Name), Q(f.Extra->ElemMatch)));
  }
  // The path tested may be the fallback name: a field "sku" with elemMatch "items" and no mongo
  // mapping fails, because "sku" is not under "items". A path equal to the array itself fails too.
  if (!Inside(path, f.Extra->ElemMatch)) {
    return Fail(
        Errorf("config: field {} declares elemMatch {} but its mongo path is {} — the mongo path must "
               "sit inside that array (e.g. elemMatch \"items\" with mongo \"items.sku\")",
               Q(f.Name), Q(f.Extra->ElemMatch), Q(path)));
  }
  return {};
}

// Works in two passes: first the form of each Elasticsearch or OpenSearch mapping, then, if
// nestedPath is set, where those mappings sit. Unlike validateMongoPaths, it does not fall back to
// the field name when a mapping is absent.
Status validateElasticPaths(const Field& f) {
  for (const auto& [key, value] : f.Extra->Mapping) {
    if (!IsElasticKey(key) || value.empty() || validDotPath(value)) continue;
    return Fail(
        Errorf("config: field {} has an invalid {} path {} (expected dot-separated segments, e.g. "
               "\"items.sku\"; no empty segments)",
               Q(f.Name), key, Q(value)));
  }
  if (f.Extra->NestedPath.empty()) return {};
  if (!validDotPath(f.Extra->NestedPath)) {
    return Fail(
        Errorf("config: field {} has an invalid nestedPath {} (expected the dot path of the nested "
               "object, e.g. \"items\")",
               Q(f.Name), Q(f.Extra->NestedPath)));
  }
  bool any = false;
  for (const auto& [key, value] : f.Extra->Mapping) {
    if (!IsElasticKey(key) || value.empty()) continue;
    any = true;
    // Each non-empty mapping has to comply, not just one: with nestedPath "items", an
    // elasticsearch mapping "items.sku" does not make up for an opensearch mapping "sku".
    if (!Inside(value, f.Extra->NestedPath)) {
      return Fail(
          Errorf("config: field {} declares nestedPath {} but its {} mapping {} does not sit inside it "
                 "(expected e.g. nestedPath \"items\" with mapping \"items.sku\")",
                 Q(f.Name), Q(f.Extra->NestedPath), key, Q(value)));
    }
  }
  // Still false when the loop met no non-empty mapping for these back ends, in which case nothing
  // was compared with nestedPath.
  if (!any) {
    return Fail(
        Errorf("config: field {} declares nestedPath {} but has no elasticsearch/opensearch mapping "
               "pointing inside it — nestedPath only matters together with a mapping path under that "
               "object",
               Q(f.Name), Q(f.Extra->NestedPath)));
  }
  return {};
}

Status validateElasticSource(const Config& cfg, std::string_view name, const BackendConfig& b) {
  // Past this point at most one source mode is set, so at most one of the checks below has work to
  // do. A count of zero is not a failure here.
  if (elasticSourceCount(b) > 1) {
    return Fail(
        Errorf("config: backends.{} sets more than one source mode (index, indexes, alias, and routing "
               "are mutually exclusive)",
               name));
  }
  if (!b.Index.empty() && !ValidESIndexName(b.Index)) {
    return Fail(Errorf("config: backends.{}.index {} is not a valid index name", name, Q(b.Index)));
  }
  if (!b.Alias.empty() && !ValidESIndexName(b.Alias)) {
    return Fail(Errorf("config: backends.{}.alias {} is not a valid alias name", name, Q(b.Alias)));
  }
  // Holds views into b.Indexes, which stays unchanged for the whole call, so no name is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(b.Indexes.size());
  for (size_t i = 0; i < b.Indexes.size(); ++i) {
    const std::string& idx = b.Indexes[i];
    if (!ValidESIndexName(idx)) {
      return Fail(Errorf("config: backends.{}.indexes[{}] {} is not a valid index name", name, i, Q(idx)));
    }
    if (!seen.insert(idx).second) {
      return Fail(Errorf("config: backends.{}.indexes lists {} more than once", name, Q(idx)));
    }
  }
  if (b.Routing) return validateIndexRouting(cfg, name, *b.Routing);
  return {};
}

// Needs the field index to be complete, as conditions look fields up by name. A new checker is
// made per call, so enum sets are shared among the rules of one routing block and then dropped.
Status validateIndexRouting(const Config& cfg, std::string_view name, const IndexRouting& r) {
  RoutingChecker checker(cfg, fmt::format("backends.{}.routing", name));
  return checker.Run(r);
}

}  // namespace palimbra::config
