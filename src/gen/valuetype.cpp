/*
 * Maps a comparison to its scalar type word, letting the configured field outrank the value's own
 * kind.
 */
#include "gen/valuetype.h"

namespace palimbra::gen {

std::string TypeForKind(std::string_view kind) {
  if (kind == ast::kDate || kind == ast::kRelativeDate) return std::string(ast::kDate);
  if (kind == ast::kNumber) return std::string(ast::kNumber);
  if (kind == ast::kBoolean) return std::string(ast::kBoolean);
  return std::string(ast::kString);
}

std::string CondScalarType(const config::Config& cfg, const ast::Condition& cond) {
  // With a configured field the value is not looked at, so a comparison without one still gets a
  // type.
  if (const config::Field* f = config::FieldByName(cfg, cond.Field)) return std::string(ScalarTypeOf(*f));
  if (cond.Value) return TypeForKind(cond.Value->Kind);
  return std::string(ast::kString);
}

}  // namespace palimbra::gen
