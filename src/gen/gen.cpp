/*
 * Files generators in an array indexed by back end and supplies the helpers that turn a query's
 * shared parts into values a generator can write out. A request's back-end name is first matched
 * to a known enum value, and that value picks the array slot. The helpers are free functions that
 * read the query and configuration they are given and keep nothing between calls. Relative dates
 * take two steps: ResolveRelative moves an instant, then TimestampText spells it and rejects years
 * that the text form cannot hold. Bad input comes back as an error value.
 */
#include "gen/gen.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "config/accessors.h"
#include "gen/es.h"
#include "gen/mongo.h"
#include "gen/sql.h"
#include "gen/values.h"
#include "text/quote.h"

namespace palimbra::gen {

using failure::Errorf;
using failure::Fail;

text::Instant GenOptions::now() const {
  if (Now) return *Now;
  return std::chrono::system_clock::now();
}

// ---------------------------------------------------------------- registry

void Registry::Register(config::BackendName name, GeneratorPtr gen) {
  // The enum's numeric value is the slot, so a lookup needs no search, and a second registration
  // overwrites the first.
  gens_[static_cast<size_t>(name)] = std::move(gen);
}

GeneratorPtr Registry::Get(config::BackendName name) const { return gens_[static_cast<size_t>(name)]; }

GeneratorPtr Registry::Get(const config::BackendText& name) const {
  auto known = name.Known();
  return known ? Get(*known) : nullptr;
}

failure::Error Registry::UnknownBackend(std::string_view name) const {
  return failure::Errorf("unknown backend {} (registered: {})", text::Quote(name), fmt::join(Backends(), ", "));
}

std::vector<std::string> Registry::Backends() const {
  std::vector<std::string> names;
  for (size_t i = 0; i < gens_.size(); ++i) {
    // Slot i is read here as word i of kBackendNameWords, so the enum and that table must stay in
    // the same order, or a generator would be listed under another back end's name.
    if (gens_[i]) names.emplace_back(config::kBackendNameWords[i]);
  }
  // std::string compares through char_traits<char>::compare, which compares
  // as unsigned bytes: exactly ascending byte order.
  std::sort(names.begin(), names.end());
  return names;
}

Registry NewRegistry() { return Registry(); }

Registry DefaultRegistry() {
  Registry r;
  using config::BackendName;
  r.Register(BackendName::SQL, std::make_shared<SQLGenerator>());
  r.Register(BackendName::MySQL, std::make_shared<MySQLGenerator>());
  r.Register(BackendName::Mongo, std::make_shared<MongoGenerator>());
  r.Register(BackendName::Elasticsearch, std::make_shared<ESGenerator>());
  r.Register(BackendName::OpenSearch, std::make_shared<OpenSearchGenerator>());
  return r;
}

// ------------------------------------------------------------ relative dates

failure::Result<text::Instant> ResolveRelative(text::Instant now, std::string_view unit, int64_t amount) {
  if (!ast::IsRelativeUnit(unit)) {
    return Fail(Errorf("relative date has unknown unit {} (expected one of: {})", text::Quote(unit),
                       fmt::join(ast::RelativeUnits, ", ")));
  }
  // This check must come before the multiplications below, which scale the amount by up to 3600.
  if (amount < -ast::kMaxRelativeAmount || amount > ast::kMaxRelativeAmount) {
    return Fail(Errorf("relative date amount {} is out of range (max magnitude {})", amount, ast::kMaxRelativeAmount));
  }
  using std::chrono::seconds;
  // Exact durations need no calendar: an amount of -3 with unit hour adds -10800 seconds.
  if (unit == "minute") return now + seconds(amount * 60);
  if (unit == "hour") return now + seconds(amount * 3600);
  std::optional<text::Instant> t;
  // The last branch treats whatever unit remains as a year. A new unit accepted by IsRelativeUnit
  // therefore needs its own branch here, or it would move the date by years.
  if (unit == "day")
    t = text::AddCalendar(now, 0, 0, amount);
  else if (unit == "week")
    t = text::AddCalendar(now, 0, 0, amount * 7);
  else if (unit == "month")
    t = text::AddCalendar(now, 0, amount, 0);
  else
    t = text::AddCalendar(now, amount, 0, 0);
  // Instants span hundreds of billions of years, so only a `now` that is
  // itself at the edge of that range can get here.
  if (!t) {
    return Fail(Errorf("relative date {} {} from now is out of range", amount, text::Quote(unit)));
  }
  return *t;
}

failure::Result<std::string> TimestampText(std::string_view word, text::Instant t) {
  std::string out;
  if (!text::FormatRFC3339NanoChecked(t, out)) {
    return Fail(
        Errorf("{}: relative date resolves to the year {}, outside the years 0000 to 9999 "
               "that an RFC 3339 timestamp can express",
               word, text::ToCivil(t).year));
  }
  return out;
}

// -------------------------------------------------------------- child order

namespace {

// A lower cls sorts first; within one cls, a higher weight sorts first.
struct sortKey {
  int cls;
  int64_t weight;
};

// Scoped is tested before the type, so a scoped condition leads whatever its kind. Nested groups
// and comparisons on unconfigured fields get {1, 0}, the same class as non-indexed fields, so a
// non-indexed field with priority 5 goes ahead of them and one with a negative priority goes
// behind.
sortKey condSortKey(const config::Config& cfg, const ast::ConditionPtr& c) {
  if (c == nullptr) return {1, 0};
  if (c->Scoped) return {-1, 0};
  if (c->Type == ast::kComparison) {
    if (const config::Field* f = config::FieldByName(cfg, c->Field)) {
      return {f->Indexed ? 0 : 1, f->Priority};
    }
  }
  return {1, 0};
}

}  // namespace

std::vector<ast::ConditionPtr> orderedChildren(const config::Config& cfg,
                                               const std::vector<ast::ConditionPtr>& children) {
  std::vector<std::pair<sortKey, ast::ConditionPtr>> keyed;
  keyed.reserve(children.size());
  for (const ast::ConditionPtr& c : children) keyed.emplace_back(condSortKey(cfg, c), c);
  // The sort must be stable because equal keys are common and their written order has to survive.
  // For example, keys {1,0}, {0,2}, {-1,0}, {0,5} come out as {-1,0}, {0,5}, {0,2}, {1,0}.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first.cls != b.first.cls) return a.first.cls < b.first.cls;
    return a.first.weight > b.first.weight;
  });
  std::vector<ast::ConditionPtr> out;
  out.reserve(keyed.size());
  for (auto& [key, c] : keyed) out.push_back(std::move(c));
  return out;
}

// ----------------------------------------------------------------- warnings

std::vector<std::string> collectIndexWarnings(const ast::Query& query, const config::Config& cfg,
                                              const scope::ScopeFilters* scope) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto compared = [&](const std::string& field) {
    const config::Field* f = config::FieldByName(cfg, field);
    // The insert comes last in the test, so only configured, non-indexed fields enter the set, and
    // a repeated field fails the insert and adds no second warning.
    if (f != nullptr && !f->Indexed && seen.insert(field).second) {
      out.push_back(fmt::format("filtering on non-indexed field {} may be slow", text::Quote(field)));
    }
  };
  // The scope's comparisons come first in the tree scope application builds;
  // a key that names no configured field has no index to lack.
  if (scope != nullptr) {
    scope->ForEachField([&](std::string_view field, bool declared) {
      if (declared) compared(std::string(field));
    });
  }
  // A query without a filter still returns the warnings gathered from the scope.
  if (query.Filter == nullptr) return out;
  // An explicit stack: trees built in code are not bound by the reader's
  // nesting limit, and a warning pass must never be what overflows.
  std::vector<const ast::Condition*> stack{query.Filter.get()};
  while (!stack.empty()) {
    const ast::Condition* c = stack.back();
    stack.pop_back();
    if (c == nullptr) continue;
    if (c->Type == ast::kComparison) compared(c->Field);
    // Children are pushed last to first because the stack pops the newest entry: for A, B, C the
    // pushes are C, B, A, so A and its whole subtree are visited before B.
    for (auto it = c->Children.rbegin(); it != c->Children.rend(); ++it) stack.push_back(it->get());
  }
  return out;
}

// -------------------------------------------------------------- list values

failure::Result<std::vector<SortKey>> SortKeys(std::string_view word, const ast::Query& q) {
  std::vector<SortKey> keys;
  keys.reserve(q.Sort.size());
  for (const ast::SortSpec& s : q.Sort) {
    const auto dir = s.Dir.Known();
    if (!dir) return Fail(Errorf("{}: invalid sort direction {} (use ASC or DESC)", word, text::Quote(s.Dir)));
    // The key's Field is a string_view and copies no text, so the keys must not outlive the query
    // they were read from.
    keys.push_back(SortKey{s.Field, *dir});
  }
  return keys;
}

Page PageOf(const config::Config& cfg, const ast::Query& q) {
  const int64_t limit = config::effectiveLimit(cfg, q);
  const int64_t offset = config::effectiveOffset(q);
  // Negative values are clamped to 0, so a limit of -5 and a limit of 0 give the same page.
  return Page{limit > 0 ? limit : 0, offset > 0 ? offset : 0};
}

failure::Result<std::vector<json::Value>> sliceValue(std::string_view word, std::string_view op,
                                                     const ast::Value* value, size_t count) {
  auto list = listOperand(word, op, value, count);
  if (!list) return Fail(list.error());
  // The result is sized from the list before copying, so the loop calls CopyNext exactly once per
  // element and cannot run past the end.
  std::vector<json::Value> items((*list)->size());
  json::ItemCursor cursor(**list);
  for (json::Value& item : items) cursor.CopyNext(item);
  return items;
}

}  // namespace palimbra::gen
