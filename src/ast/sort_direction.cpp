#include "ast/sort_direction.h"

#include <string>

#include "text/casefold.h"

namespace palimbra::ast {

std::optional<SortDirection> ParseSortDirection(std::string_view dir) {
  if (dir.empty()) return SortDirection::Asc;
  // Upper-casing maps no more than two bytes onto one ASCII letter, so
  // anything longer cannot become DESC; skip mapping huge texts.
  if (dir.size() > 8) return std::nullopt;
  const std::string up = text::ToUpper(dir);
  for (size_t i = 0; i < kSortDirectionWords.size(); ++i) {
    if (up == kSortDirectionWords[i]) return static_cast<SortDirection>(i);
  }
  return std::nullopt;
}

}  // namespace palimbra::ast
