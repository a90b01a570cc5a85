#include "text/space.h"

#include "text/utf8.h"

namespace palimbra::text {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Most texts (every key of a scope) start and end with ASCII that is no
  // space: an ASCII byte is a rune of its own, whichever end it is read from.
  auto asciiWord = [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != ' ' && (c < '\t' || c > '\r'); };
  if (!s.empty() && asciiWord(s.front()) && asciiWord(s.back())) return s;
  // Both ends are scanned inwards only as far as the white space goes: a
  // whole request is tested for blankness, and reading every rune of 30 MB
  // to find one non-space at the front was a sixth of its processing.
  size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(begin));
    if (!IsSpaceRune(d.rune)) break;
    begin += d.width;
  }
  size_t end = s.size();
  while (end > begin) {
    // A white-space rune is at most three bytes, starting at a byte that is
    // not a continuation byte; no earlier sequence can claim that byte, so
    // the rune reads the same as it does front to back.
    size_t start = end - 1;
    while (start > begin && end - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const DecodedRune d = DecodeRune(s.substr(start, end - start));
    if (d.width != end - start || !IsSpaceRune(d.rune)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace palimbra::text
