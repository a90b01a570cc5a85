// Query generation: one generator per back end behind one registry, and the
// rules every generator shares (relative dates, the order of sibling
// predicates, index warnings, list operands), kept in one place so that the
// back ends cannot drift apart on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "config/backend_name.h"
#include "config/records.h"
#include "failure/error.h"
#include "gen/statement.h"
#include "json/value.h"
#include "scope/scope.h"
#include "text/time.h"

namespace palimbra::gen {

// What a generator returns. SQL back ends fill SQL and Args, or Statement
// when GenOptions::KeepStatement asks for it; document back ends fill Doc.
// Timestamps inside Args and Doc are RFC 3339 texts in UTC.
struct Result {
  std::string Backend;             // the name the result is for
  std::string SQL;                 // empty for document back ends
  std::vector<json::Value> Args;   // bound arguments in placeholder order
  std::optional<json::Value> Doc;  // the native query document; absent for SQL
  // SQL and Args as the SQL back ends build them (both then stay empty).
  std::optional<SQLStatement> Statement;
  std::vector<std::string> Warnings;
};

// Options of one generation. The engine sets Now from its own clock, so the
// prompt's date and the relative dates of the generated query agree.
struct GenOptions {
  std::optional<text::Instant> Now;
  // SQL back ends return Statement rather than SQL and Args: for a caller
  // that writes the statement out itself, and so need never hold it spelt
  // out (a list of a million values is about 15 MB as text and values).
  bool KeepStatement = false;
  // Filters placed before the query's own conditions under one AND, as
  // scope::Apply places them: generating with them is generating for
  // scope::Apply(query, *Scope), without a tree node per scope key. Null
  // for none.
  const scope::ScopeFilters* Scope = nullptr;

  // Now when set, else the current wall-clock time (UTC). Generators call
  // this once, before anything else, and use that one instant throughout.
  text::Instant now() const;
};

// The contract of one back end's generator. Implementations hold no state,
// so one instance serves any number of calls, from any thread.
class Generator {
 public:
  virtual ~Generator() = default;
  virtual config::BackendName Backend() const = 0;
  // `query` has been validated and scoped; errors are values whose text
  // begins with the back end's word.
  virtual failure::Result<Result> Generate(const ast::Query& query, const config::Config& cfg,
                                           const GenOptions& opts) const = 0;
};

using GeneratorPtr = std::shared_ptr<const Generator>;

// Generators filed by back end. Built once and read-only afterwards, so it
// may be shared without locking.
class Registry {
 public:
  // Files `gen` under `name`, replacing any generator already filed there.
  void Register(config::BackendName name, GeneratorPtr gen);
  // The generator filed under `name`, or null when there is none.
  GeneratorPtr Get(config::BackendName name) const;
  // The same for a back end as a request named it: null for a word that
  // names no back end (names are exact and case-sensitive).
  GeneratorPtr Get(const config::BackendText& name) const;
  // The words of every registered back end in ascending byte order.
  std::vector<std::string> Backends() const;
  // The error for a name that has no generator, listing the registered ones.
  failure::Error UnknownBackend(std::string_view name) const;

 private:
  std::array<GeneratorPtr, config::kBackendNameWords.size()> gens_;
};

// An empty registry.
Registry NewRegistry();
// sql, mysql, mongo, elasticsearch and opensearch. Back ends whose generator
// is not part of this build answer every call with a generation error.
Registry DefaultRegistry();

// `amount` units from `now` (negative amounts lie in the past). minute and
// hour add exact durations; day, week, month and year move the calendar in
// UTC and keep the clock time, carrying a day of month that the target month
// lacks into the next month (Jan 31 + 1 month = Mar 3, or Mar 2 in a leap
// year). Fails for an unknown unit or an amount beyond ast::kMaxRelativeAmount.
failure::Result<text::Instant> ResolveRelative(text::Instant now, std::string_view unit, int64_t amount);

// The RFC 3339 text (UTC, fraction only when non-zero) of an instant that a
// generator writes into its output. Instants outside the years 0000..9999
// have no such text, so they fail with a message that starts with `word`.
failure::Result<std::string> TimestampText(std::string_view word, text::Instant t);

// A copy of `children` in emission order: scope predicates, then comparisons
// on indexed fields, then everything else; by descending priority within a
// group; ties keep their written order. Order never changes meaning, only
// lets the database see its cheapest predicates first.
std::vector<ast::ConditionPtr> orderedChildren(const config::Config& cfg,
                                               const std::vector<ast::ConditionPtr>& children);

// One warning per configured non-indexed field that the filter compares,
// in order of first appearance (depth first, children as written), the
// fields of `scope` (see GenOptions::Scope) first.
std::vector<std::string> collectIndexWarnings(const ast::Query& query, const config::Config& cfg,
                                              const scope::ScopeFilters* scope = nullptr);

// One key of a query's sort, its direction read once for every back end.
struct SortKey {
  std::string_view Field;
  ast::SortDirection Dir;
};

// The query's sort keys in order. Fails, with `word` first, for a direction
// outside the vocabulary (validation reports those before generation).
failure::Result<std::vector<SortKey>> SortKeys(std::string_view word, const ast::Query& q);

// The page a query runs with. A limit or offset of 0 or less means none:
// every back end leaves it out (a negative size makes a search server
// refuse the request, and MongoDB reads a negative limit as "one batch").
struct Page {
  int64_t Limit = 0;
  int64_t Offset = 0;
};
Page PageOf(const config::Config& cfg, const ast::Query& q);

// The list held by a list operator's value. `word` begins every message;
// `count` is the exact number of elements required, or 0 for "at least one".
failure::Result<std::vector<json::Value>> sliceValue(std::string_view word, std::string_view op,
                                                     const ast::Value* value, size_t count);
inline failure::Result<std::vector<json::Value>> sliceValue(std::string_view word, std::string_view op,
                                                            const std::optional<ast::Value>& value, size_t count) {
  return sliceValue(word, op, value ? &*value : nullptr, count);
}

}  // namespace palimbra::gen
