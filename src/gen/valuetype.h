// Internal to the gen subsystem: only its own files and its tests include it.
// The effective scalar type of a comparison: the one word that decides how
// every generator converts the comparison's value, so that the back ends
// agree on what a value means.
#pragma once

#include <string>
#include <string_view>

#include "ast/ast.h"
#include "config/accessors.h"
#include "config/records.h"

namespace palimbra::gen {

using config::ScalarTypeOf;

// "date" for date and relative_date, "number", "boolean", and "string" for
// every other kind (enum, array, unknown words).
std::string TypeForKind(std::string_view kind);
// The same word, one of the vocabulary's own.
std::string_view TypeWordForKind(std::string_view kind);

// ScalarTypeOf of a configured field; otherwise TypeForKind of the value's
// kind when the comparison has a value; otherwise "string". Scope keys that
// name no configured field take the second path.
std::string CondScalarType(const config::Config& cfg, const ast::Condition& cond);
// The same for a comparison of `field` with `value` (null when absent).
std::string CondScalarType(const config::Config& cfg, std::string_view field, const ast::Value* value);

}  // namespace palimbra::gen
