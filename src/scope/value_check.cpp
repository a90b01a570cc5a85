#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "config/records.h"
#include "scope/internal.h"
#include "validate/errors.h"
#include "validate/values.h"

namespace palimbra::scope {

std::optional<std::string> checkScopeAgainstConfig(const config::Config& cfg, const config::Field& field,
                                                   std::string_view kind, ScopeFilter& filter) {
  const std::string path = "scope." + filter.Field;
  validate::ValidationErrors errs;
  if (ast::IsArrayValueOperator(filter.Operator)) {
    // The list checks read the comparison as a whole (operator and value);
    // the list moves there and back rather than being copied.
    ast::Condition node;
    node.Type = std::string(ast::kComparison);
    node.Field = filter.Field;
    node.Operator = filter.Operator;
    node.Value = std::move(filter.Value);
    errs.Errors = validate::ValidateArrayValue(cfg, path, field, kind, node);
    filter.Value = std::move(*node.Value);
  } else {
    errs.Errors = validate::ValidateScalarValue(cfg, path, field, kind, filter.Value);
  }
  if (errs.Errors.empty()) return std::nullopt;
  return errs.Error();
}

}  // namespace palimbra::scope
