/*
 * Finds the first cross-field requirement that a filter breaks. Check flattens the filter tree
 * once into a map from field to operators and tests the configured rules against that map, so the
 * position of a comparison in the tree plays no part. A violation is returned as plain data, which
 * ToError can turn into a general error.
 */
#include "policy/policy.h"

#include <fmt/format.h>

#include <utility>

#include "text/quote.h"

namespace palimbra::policy {

failure::Error ToError(PolicyViolationError v) {
  // The text is copied before v is moved into the payload; the payload needs its own Message as
  // well.
  std::string text = v.Message;
  return failure::Error(std::move(text)).WithPayload(std::move(v));
}

FieldOperators filterFieldOperators(const ast::ConditionPtr& filter) {
  FieldOperators usage;
  // Children are pushed in reverse so they are met in their list order.
  std::vector<const ast::Condition*> stack;
  if (filter) stack.push_back(filter.get());
  while (!stack.empty()) {
    const ast::Condition* c = stack.back();
    stack.pop_back();
    if (c->Type == ast::kComparison) {
      auto it = usage.find(c->Field);
      if (it == usage.end()) it = usage.emplace(c->Field, std::set<std::string, std::less<>>{}).first;
      it->second.insert(c->Operator.Text());
      // A comparison is a leaf here: its Children are not looked at.
      continue;
    }
    for (auto child = c->Children.rbegin(); child != c->Children.rend(); ++child) {
      if (*child) stack.push_back(child->get());
    }
  }
  return usage;
}

bool anyOperatorIn(const std::set<std::string, std::less<>>& used, const std::vector<std::string>& listed) {
  for (const std::string& op : listed) {
    if (used.contains(op)) return true;
  }
  return false;
}

bool anyFieldIn(const FieldOperators& usage, const std::vector<std::string>& fields) {
  for (const std::string& f : fields) {
    if (usage.contains(f)) return true;
  }
  return false;
}

std::string policyMessage(std::string_view field, const std::vector<std::string>& /*operators*/,
                          const std::vector<std::string>& requireAlsoOneOf, std::string_view message) {
  if (!message.empty()) return std::string(message);
  std::string joined;
  for (size_t i = 0; i < requireAlsoOneOf.size(); ++i) {
    if (i) joined += ", ";
    joined += requireAlsoOneOf[i];
  }
  return fmt::format("filtering {} also requires filtering one of: {}", text::Quote(field), joined);
}

// Example: a rule on "amount" with operator "between" requires "createdAt". A filter with only
// amount between breaks it; adding any comparison on createdAt satisfies it, and amount with
// another operator does not trigger it.
std::optional<PolicyViolationError> Check(const ast::ConditionPtr& filter, const config::Config& cfg) {
  const std::vector<config::FieldRequirement>& rules = cfg.Policy.Requires;
  if (rules.empty() || !filter) return std::nullopt;
  const FieldOperators usage = filterFieldOperators(filter);
  for (const config::FieldRequirement& r : rules) {
    auto it = usage.find(r.When.Field);
    if (it == usage.end()) continue;
    // A rule without operators is triggered by any comparison on its field.
    if (!r.When.Operators.empty() && !anyOperatorIn(it->second, r.When.Operators)) continue;
    // The companion field counts with whatever operator it is used. With an empty companion list
    // this is false, so a triggered rule is then violated.
    if (anyFieldIn(usage, r.RequireAlsoOneOf)) continue;
    return PolicyViolationError{r.When.Field, r.RequireAlsoOneOf,
                                policyMessage(r.When.Field, r.When.Operators, r.RequireAlsoOneOf, r.Message)};
  }
  return std::nullopt;
}

}  // namespace palimbra::policy
