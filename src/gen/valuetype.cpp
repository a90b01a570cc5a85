/*
 * Reduces a comparison to a single type word. Both CondScalarType forms end in the same look-up,
 * so a tree node and a bare field and value get the same answer.
 */
#include "gen/valuetype.h"

namespace palimbra::gen {

std::string_view TypeWordForKind(std::string_view kind) {
  if (kind == ast::kDate || kind == ast::kRelativeDate) return ast::kDate;
  if (kind == ast::kNumber) return ast::kNumber;
  if (kind == ast::kBoolean) return ast::kBoolean;
  return ast::kString;
}

std::string TypeForKind(std::string_view kind) { return std::string(TypeWordForKind(kind)); }

std::string CondScalarType(const config::Config& cfg, const ast::Condition& cond) {
  return CondScalarType(cfg, cond.Field, cond.Value ? &*cond.Value : nullptr);
}

std::string CondScalarType(const config::Config& cfg, std::string_view field, const ast::Value* value) {
  // Once the name is found, the field's configuration decides alone and the kind of the value is
  // not looked at.
  if (const config::Field* f = config::FieldByName(cfg, field)) return std::string(ScalarTypeOf(*f));
  if (value != nullptr) return TypeForKind(value->Kind);
  return std::string(ast::kString);
}

}  // namespace palimbra::gen
