/*
 * Looks operator words up in kOperators by a linear scan for an exact match; the two string
 * predicates go through that same lookup, so a word outside the table answers false instead of
 * failing.
 */
#include "ast/operators.h"

namespace palimbra::ast {

std::optional<Operator> ParseOperator(std::string_view word) {
  for (const OperatorInfo& info : kOperators) {
    if (info.Word == word) return info.Operator;
  }
  return std::nullopt;
}

bool IsNullOperator(std::string_view op) {
  auto known = ParseOperator(op);
  return known && IsNullOperator(*known);
}

bool IsArrayValueOperator(std::string_view op) {
  auto known = ParseOperator(op);
  return known && IsArrayValueOperator(*known);
}

std::string JoinOperators(const std::vector<std::string>& ops) {
  std::string out;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i) out += ", ";
    out += ops[i];
  }
  return out;
}

}  // namespace palimbra::ast
