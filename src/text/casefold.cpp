#include "text/casefold.h"

#include <utf8proc.h>

#include "text/utf8.h"

namespace palimbra::text {

namespace {

inline char32_t RuneLower(char32_t r) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}
inline char32_t RuneUpper(char32_t r) {
  // The library maps ß to the capital ẞ, but Unicode gives ß no one-to-one
  // upper case; keep it, as every other simple case mapping does.
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
inline char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

template <char (*AsciiMap)(char), char32_t (*RuneMap)(char32_t)>
std::string MapCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(AsciiMap(c));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    AppendRune(out, RuneMap(d.rune));
    i += d.width;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapCase<AsciiLower, RuneLower>(s); }

std::string ToUpper(std::string_view s) { return MapCase<AsciiUpper, RuneUpper>(s); }

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (AsciiLower(static_cast<char>(ca)) != AsciiLower(static_cast<char>(cb))) {
        return false;
      }
      ++i;
      ++j;
      continue;
    }
    const DecodedRune ra = DecodeRune(a.substr(i));
    const DecodedRune rb = DecodeRune(b.substr(j));
    if (ra.rune != rb.rune && RuneLower(ra.rune) != RuneLower(rb.rune) && RuneUpper(ra.rune) != RuneUpper(rb.rune)) {
      return false;
    }
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // Every well-formed non-ASCII sequence is at least two bytes long.
    if (d.width == 1) return false;
    i += d.width;
  }
  return true;
}

}  // namespace palimbra::text
