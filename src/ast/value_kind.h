// Value kinds of a tree's operands. The same words name field types in the
// configuration (without relative_date), so the word constants below are
// also the type words everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ast/condition_words.h"
#include "ast/word_text.h"

namespace palimbra::ast {

enum class ValueKind : uint8_t { String, Number, Boolean, Enum, Array, Date, RelativeDate };

inline constexpr std::array<std::string_view, 7> kValueKindWords = {"string", "number", "boolean",      "enum",
                                                                    "array",  "date",   "relative_date"};

constexpr std::string_view Word(ValueKind k) { return kValueKindWords[static_cast<size_t>(k)]; }

inline constexpr std::string_view kString = Word(ValueKind::String);
inline constexpr std::string_view kNumber = Word(ValueKind::Number);
inline constexpr std::string_view kBoolean = Word(ValueKind::Boolean);
inline constexpr std::string_view kEnum = Word(ValueKind::Enum);
inline constexpr std::string_view kArray = Word(ValueKind::Array);
inline constexpr std::string_view kDate = Word(ValueKind::Date);
inline constexpr std::string_view kRelativeDate = Word(ValueKind::RelativeDate);

template <>
struct Vocabulary<ValueKind> {
  static constexpr std::optional<ValueKind> Parse(std::string_view w) {
    return ExactWord<ValueKind>(kValueKindWords, w);
  }
};

using ValueKindText = WordText<ValueKind>;

}  // namespace palimbra::ast
