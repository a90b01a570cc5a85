// Plain-English rendering of a query tree, shown to end users beside every
// generated query so they can confirm what the system understood before the
// query runs.
//
// Rendering never fails: shapes that validation would reject (unknown node
// types, missing values, payloads of the wrong type) come out as visible
// placeholders rather than errors, because the text is also produced for
// trees that are about to be reported as invalid.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ast/ast.h"
#include "config/records.h"
#include "scope/scope.h"

namespace palimbra::explain {

// The whole description: selection, entity, the caller's filter, sort and
// paging, then the scope conditions the system added and notes on
// conditions that must hold on one array element. `query` and `cfg` may be
// null; without a configuration, fields are named as written and no array
// notes are made.
std::string Explain(const ast::Query* query, const config::Config* cfg);
// The explanation of `query` with `scope` applied, as Explain gives it for
// scope::Apply(*query, scope), made from the filters without the scoped tree.
std::string Explain(const ast::Query* query, const config::Config* cfg, const scope::ScopeFilters& scope);
// The same text handed to `out` in consecutive pieces of a few kilobytes as
// it is made, for a caller that writes it out without holding it whole. A
// piece may end inside a multi-byte character.
void Explain(const ast::Query* query, const config::Config* cfg, const scope::ScopeFilters& scope,
             const std::function<void(std::string_view)>& out);

// The phrase for one comparison, e.g. `amount is greater than 100`. The field
// is shown under its display name when `cfg` knows it and has one.
std::string DescribeComparison(const ast::Condition& cond, const config::Config* cfg);

// The text form of a scope filter, in the comparison wording of the
// explanation, so that scope messages and explanations describe a filter
// alike: `tenant_id equals "acme"`.
std::string DescribeScopeFilter(const scope::ScopeFilter& f);

// "30 days ago", "1 hour from now"; an amount of 0 counts as the future.
// Units outside the relative-date vocabulary render as a placeholder.
std::string DescribeRelative(std::string_view unit, int64_t amount);

}  // namespace palimbra::explain
