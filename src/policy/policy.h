// Cross-field policy requirements: "filtering on X is only allowed together
// with filtering on one of Y, Z". Rules come from policy.requires and are
// checked after a tree has passed structural validation; a violation is its
// own error type so the front end can report the rule's details.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "config/records.h"
#include "failure/error.h"

namespace palimbra::policy {

// A violated requirement. Travels as the payload of a failure::Error whose
// text is Message (see ToError).
struct PolicyViolationError {
  std::string Field;                          // the rule's when.field
  std::vector<std::string> RequireAlsoOneOf;  // as configured
  std::string Message;                        // the rule's message, or the default text

  const std::string& Error() const { return Message; }
};

failure::Error ToError(PolicyViolationError v);

// Field name (as written) -> operators it is compared with.
using FieldOperators = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// Every comparison anywhere in the filter, whatever logical operators lie
// above it: a field under NOT or in one branch of an OR counts as used.
// Absent nodes are skipped. Walks with an explicit stack, so nesting depth
// costs heap, not call stack.
FieldOperators filterFieldOperators(const ast::ConditionPtr& filter);

// Whether any of `listed` is in `used`.
bool anyOperatorIn(const std::set<std::string, std::less<>>& used, const std::vector<std::string>& listed);
// Whether any of `fields` is in `usage`.
bool anyFieldIn(const FieldOperators& usage, const std::vector<std::string>& fields);

// The rule's message when not empty, else
// "filtering "<field>" also requires filtering one of: a, b".
std::string policyMessage(std::string_view field, const std::vector<std::string>& operators,
                          const std::vector<std::string>& requireAlsoOneOf, std::string_view message);

// The first rule, in configuration order, that the filter violates; nullopt
// when there is none (also without rules or without a filter).
std::optional<PolicyViolationError> Check(const ast::ConditionPtr& filter, const config::Config& cfg);

}  // namespace palimbra::policy
