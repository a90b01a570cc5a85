/*
 * Turns arbitrary bytes into text that can be shown in a message or placed in a regular
 * expression. Quote and QuoteClipped both end in AppendQuoted, which copies runs of plain ASCII
 * whole and decodes the rest one rune at a time, using IsPrint to choose between copying and
 * escaping. QuoteMeta is separate and works byte by byte.
 */
#include "text/quote.h"

#include <utf8proc.h>

#include "text/utf8.h"

namespace palimbra::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the hex digits from the highest down, so leading zeros are kept: v = 0x1b with digits = 2
// shifts by 4, then 0, and gives \x1b. Bits above the requested digits are dropped, so digits must
// be wide enough for v.
void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

// Printable ASCII other than the two characters that need a backslash.
inline bool IsPlainASCII(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy runs of plain ASCII in one go; they are the common case.
    size_t j = i;
    while (j < s.size() && IsPlainASCII(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i == s.size()) break;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    // Width tells a bad byte from a real U+FFFD in the input: the real one takes three bytes and
    // is copied as printable. A bad byte is escaped alone and decoding resumes at the next byte.
    if (d.width == 1 && r == kRuneError) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.data() + i, d.width);
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            AppendHexEscape(out, 'x', r, 2);
          } else if (r < 0x10000) {
            AppendHexEscape(out, 'u', r, 4);
          } else {
            AppendHexEscape(out, 'U', r, 8);
          }
      }
    }
    i += d.width;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string QuoteClipped(std::string_view s, size_t max) {
  if (s.size() <= max) return Quote(s);
  // The cut is made before quoting, so an escape is not split, though escapes can make the result
  // longer than max. With bytes 61 C3 A9 and max = 2, s[2] is a continuation byte, so cut drops to
  // 1 and only "a" is quoted.
  size_t cut = max;
  // Back up over continuation bytes (10xxxxxx) to the start of a sequence.
  for (size_t back = 0; cut > 0 && back < 4 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  std::string out = Quote(s.substr(0, cut));
  out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string QuoteMeta(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '\\':
      case '.':
      case '+':
      case '*':
      case '?':
      case '(':
      case ')':
      case '|':
      case '[':
      case ']':
      case '{':
      case '}':
      case '^':
      case '$':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace palimbra::text
