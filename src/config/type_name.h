// A field's type name in 8 bytes, where a string takes 32.
//
// Nearly every field names one of the six types, which are then held by
// their index; any other text (which loading rejects, but quotes in its
// message) is owned as written. A configuration of a quarter of a million
// fields saves megabytes this way.
#pragma once

#include <array>
#include <string_view>

#include "ast/value_kind.h"
#include "mem/known_text.h"

namespace palimbra::config {

// The six field types: the tree's value kinds without relative_date.
inline constexpr std::array<std::string_view, 6> kFieldTypeWords = {ast::kString, ast::kNumber, ast::kBoolean,
                                                                    ast::kEnum,   ast::kArray,  ast::kDate};

using TypeName = mem::KnownText<kFieldTypeWords>;

}  // namespace palimbra::config
