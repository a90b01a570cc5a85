#include "text/casefold.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

#include "text/casing_tables.h"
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

template <size_t N>
const casing::SpecialMapping* findSpecial(const casing::SpecialMapping (&table)[N], char32_t r) {
  const auto* it = std::lower_bound(std::begin(table), std::end(table), r,
                                    [](const casing::SpecialMapping& m, char32_t v) { return m.from < v; });
  return it != std::end(table) && it->from == r ? it : nullptr;
}

template <size_t N>
bool inRanges(const casing::RuneRange (&table)[N], char32_t r) {
  const auto* it = std::lower_bound(std::begin(table), std::end(table), r,
                                    [](const casing::RuneRange& g, char32_t v) { return g.hi < v; });
  return it != std::end(table) && it->lo <= r;
}

bool isCased(char32_t r) { return inRanges(casing::kCased, r); }
bool isCaseIgnorable(char32_t r) { return inRanges(casing::kCaseIgnorable, r); }

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;

// Whether the text from `from` on starts with case-ignorable characters and
// then a cased one; if so, a capital sigma just before `from` is not final.
// A few characters are both cased and case-ignorable (U+0345, modifier
// letters); they are skipped as ignorable on both sides of the sigma, as the
// widespread library implementations do, so that our lower case of a word
// agrees with the one an application stored.
bool casedFollows(std::string_view s, size_t from) {
  while (from < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(from));
    if (!isCaseIgnorable(d.rune)) return isCased(d.rune);
    from += d.width;
  }
  return false;
}

// Both full mappings walk the text once. For lower case the walk remembers
// whether a cased letter came before, with nothing but case-ignorable
// characters after it: that, and no cased letter following, is the context
// in which a capital sigma becomes the final form.
template <bool Lower>
std::string fullMap(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool afterCased = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(Lower ? AsciiLower(c) : AsciiUpper(c));
      if constexpr (Lower) {
        if (!isCaseIgnorable(c)) afterCased = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    i += d.width;
    const casing::SpecialMapping* m =
        Lower ? findSpecial(casing::kSpecialLower, d.rune) : findSpecial(casing::kSpecialUpper, d.rune);
    if (m != nullptr) {
      for (uint8_t k = 0; k < m->len; ++k) AppendRune(out, m->to[k]);
    } else if (Lower && d.rune == kCapitalSigma && afterCased && !casedFollows(s, i)) {
      AppendRune(out, kFinalSigma);
    } else {
      AppendRune(out, Lower ? RuneLower(d.rune) : RuneUpper(d.rune));
    }
    if constexpr (Lower) {
      if (!isCaseIgnorable(d.rune)) afterCased = isCased(d.rune);
    }
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapCase<AsciiLower, RuneLower>(s); }

std::string ToUpper(std::string_view s) { return MapCase<AsciiUpper, RuneUpper>(s); }

std::string FullLower(std::string_view s) { return fullMap<true>(s); }

std::string FullUpper(std::string_view s) { return fullMap<false>(s); }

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
