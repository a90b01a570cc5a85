#include "gen/valuetype.h"

namespace palimbra::gen {

std::string TypeForKind(std::string_view kind) {
  if (kind == ast::kDate || kind == ast::kRelativeDate) return std::string(config::kTypeDate);
  if (kind == ast::kNumber) return std::string(config::kTypeNumber);
  if (kind == ast::kBoolean) return std::string(config::kTypeBoolean);
  return std::string(config::kTypeString);
}

std::string CondScalarType(const config::Config& cfg, const ast::Condition& cond) {
  if (const config::Field* f = config::FieldByName(cfg, cond.Field)) return std::string(ScalarTypeOf(*f));
  if (cond.Value) return TypeForKind(cond.Value->Kind);
  return std::string(config::kTypeString);
}

}  // namespace palimbra::gen
