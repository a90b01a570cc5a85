// Closed vocabularies whose enumerators are numbered 0..N-1 in the order of
// their word table, so that the table alone decides both directions: an
// enumerator's word is its entry, and a word names the entry it equals.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace palimbra::text {

// The enumerator whose word is exactly `w`, or nullopt.
template <class E, size_t N>
constexpr std::optional<E> ExactWord(const std::array<std::string_view, N>& words, std::string_view w) {
  for (size_t i = 0; i < N; ++i) {
    if (words[i] == w) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace palimbra::text
