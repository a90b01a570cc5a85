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
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!IsSpaceRune(d.rune)) {
      if (begin == s.size()) begin = i;
      end = i + d.width;
    }
    i += d.width;
  }
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

}  // namespace palimbra::text
