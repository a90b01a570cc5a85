// Sort directions. Callers and models write the direction in any letter
// case, so validation, every generator and the explanation must agree on
// which words mean descending; they all read the word through
// ParseSortDirection and switch on the result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ast/word_text.h"

namespace palimbra::ast {

enum class SortDirection : uint8_t { Asc, Desc };

inline constexpr std::array<std::string_view, 2> kSortDirectionWords = {"ASC", "DESC"};

constexpr std::string_view Word(SortDirection d) { return kSortDirectionWords[static_cast<size_t>(d)]; }

// The direction a written word names: empty is ascending; otherwise the word
// must read ASC or DESC once upper-cased code point by code point ("desc"
// and "deſc" are DESC). nullopt for any other word.
std::optional<SortDirection> ParseSortDirection(std::string_view dir);

template <>
struct Vocabulary<SortDirection> {
  static std::optional<SortDirection> Parse(std::string_view w) { return ParseSortDirection(w); }
};

using SortDirectionText = WordText<SortDirection>;

}  // namespace palimbra::ast
