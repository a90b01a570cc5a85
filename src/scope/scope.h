// The caller's scope: restrictions such as a tenant or user id that every
// generated query must carry. The model never sees the scope and cannot
// remove it; it is checked once per request (Normalize) and merged into
// every validated tree before generation (Apply).
//
// Every error of this module wraps failure::ErrInvalidScope and its text
// begins with "invalid scope: ".
#pragma once

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ast/ast.h"
#include "config/records.h"
#include "failure/error.h"
#include "json/value.h"
#include "json/writer.h"
#include "text/time.h"

namespace palimbra::scope {

// One comparison that the scope adds to a query.
struct ScopeFilter {
  std::string Field;           // the trimmed key
  ast::OperatorText Operator;  // equals, contains, in or containsAny
  ast::Value Value;            // the converted value
  bool Declared = false;       // whether the key names a configured field exactly
  // The plain-English phrase is explain::DescribeScopeFilter.
};

// {"field", "operator", "value", "declared"} in that order; the value in the
// query tree's value form.
json::Value ToJSON(const ScopeFilter& f);
// The same document written out without being built (see ast::WriteJSON).
failure::Status WriteJSON(json::Writer& w, const ScopeFilter& f);

// A scope built in code rather than read from a request. Beside JSON values,
// such a scope may hold timestamps, alone or as list elements; they become
// "date" values in UTC with whole seconds. A std::map gives each key once,
// in ascending byte order, as normalisation wants them.
using ScopeElem = std::variant<json::Value, text::Instant>;
using ScopeValue = std::variant<json::Value, text::Instant, std::vector<ScopeElem>>;
using Scope = std::map<std::string, ScopeValue>;

// A list under a key that names no configured field holds at most this many
// values, or maxListLength when that is larger, up to the bound every list
// is held to (validate::kMaxListItems).
inline constexpr size_t kMaxUndeclaredList = size_t{1} << 20;

// Checks the scope of a request against the configuration and turns each key
// into one filter, in ascending byte order of the keys. `scope` is a JSON
// object (a repeated key keeps its last value) or null for no scope; an
// absent or empty scope gives no filters unless the configuration requires
// one. The first problem ends the check; no filters are returned then.
failure::Result<std::vector<ScopeFilter>> Normalize(const json::Value& scope, const config::Config& cfg);
failure::Result<std::vector<ScopeFilter>> Normalize(const Scope& scope, const config::Config& cfg);

// A copy of `query` whose filter also carries the scope: one comparison per
// filter, marked Scoped, placed before the caller's conditions under one
// AND. The caller's nodes are shared, never changed. With no filters the
// result equals `query` and shares its filter node.
ast::Query Apply(const ast::Query& query, std::span<const ScopeFilter> filters);
inline ast::Query Apply(const ast::Query& query, std::initializer_list<ScopeFilter> filters) {
  return Apply(query, std::span<const ScopeFilter>(filters.begin(), filters.size()));
}

// The Field of each filter, in order.
std::vector<std::string> Keys(const std::vector<ScopeFilter>& filters);

}  // namespace palimbra::scope
