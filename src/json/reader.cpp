#include "json/reader.h"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text/quote.h"

// Strings of a request already known to be valid UTF-8 are read without the
// reader's per-byte encoding check, and then the reader lets a stream copy
// the plain run of a string in one step; it has such a step only for
// streams that end in a NUL byte, so here is one for a bounded stream:
// sixteen bytes are tested at a time for a quote, a backslash or a control
// byte, where the reader would stop.
namespace rapidjson {
template <>
template <>
inline void GenericReader<UTF8<>, UTF8<>, CrtAllocator>::ScanCopyUnescapedString(
    MemoryStream& is, GenericReader<UTF8<>, UTF8<>, CrtAllocator>::StackStream<char>& os) {
  const char* p = is.src_;
  const char* const end = is.end_;
  const char* const from = p;
  bool stopped = false;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // max(v, 0x1F) == 0x1F exactly for the bytes below 0x20 (unsigned).
    const __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, control), control),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
      p += __builtin_ctz(static_cast<unsigned>(mask));
      stopped = true;
      break;
    }
    p += 16;
  }
#endif
  if (!stopped) {
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  }
  if (p != from) {
    const auto n = static_cast<SizeType>(p - from);
    std::memcpy(os.Push(n), from, n);
    is.src_ = p;
  }
}
}  // namespace rapidjson

namespace palimbra::json {
namespace {

// Well-formed UTF-8 (RFC 3629) throughout, as the reader's encoding check
// accepts it; plain ASCII is tested sixteen bytes at a time.
bool validUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  auto in = [&](const unsigned char* q, unsigned char lo, unsigned char hi) { return q < end && *q >= lo && *q <= hi; };
  while (p < end) {
#if defined(__SSE2__)
    while (end - p >= 16 && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0) p += 16;
    if (p == end) break;
#endif
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = in(p + 1, 0x80, 0xBF) ? 2 : 0;
    } else if (c == 0xE0) {
      n = in(p + 1, 0xA0, 0xBF) && in(p + 2, 0x80, 0xBF) ? 3 : 0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      n = in(p + 1, 0x80, 0xBF) && in(p + 2, 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xED) {
      n = in(p + 1, 0x80, 0x9F) && in(p + 2, 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xF0) {
      n = in(p + 1, 0x90, 0xBF) && in(p + 2, 0x80, 0xBF) && in(p + 3, 0x80, 0xBF) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = in(p + 1, 0x80, 0xBF) && in(p + 2, 0x80, 0xBF) && in(p + 3, 0x80, 0xBF) ? 4 : 0;
    } else if (c == 0xF4) {
      n = in(p + 1, 0x80, 0x8F) && in(p + 2, 0x80, 0xBF) && in(p + 3, 0x80, 0xBF) ? 4 : 0;
    }
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Builds the Value tree from SAX events. The stack holds the open containers;
// a pending key sits beside its object until the member's value arrives.
class Builder {
 public:
  // `original` and `swapped` are set when the parsed text is a copy in which
  // number tokens were blanked (see ParseFirst); the literal then comes from
  // the original text, found by the token's end offset.
  Builder(const rapidjson::MemoryStream* stream, std::string_view original,
          const std::vector<std::pair<size_t, size_t>>* swapped, ElementSink* sink)
      : stream_(stream), original_(original), swapped_(swapped), sink_(sink) {}

  bool Null() { return Put(Value()); }
  bool Bool(bool b) { return Put(Value::Bool(b)); }
  bool Int(int) { return false; }  // numbers arrive as RawNumber
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (swapped_ != nullptr) {
      size_t end = stream_->Tell();
      auto it = std::lower_bound(swapped_->begin(), swapped_->end(), std::pair<size_t, size_t>{end, 0});
      if (it != swapped_->end() && it->first == end) {
        return Put(Value::NumberLiteral(std::string(original_.substr(it->second, end - it->second))));
      }
    }
    return Put(Value::NumberLiteral(std::string(s, n)));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (HasLoneLowSurrogate(s, n)) return false;
    return Put(Value::String(std::string(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (HasLoneLowSurrogate(s, n)) return false;
    keys_.emplace_back(s, n);
    return true;
  }
  bool StartObject() { return Open(Value::Object()); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() {
    Value array = Value::Array();
    // Only a path of object members leads to a sink's array: then every open
    // container has its pending key on keys_.
    if (sink_ != nullptr && keys_.size() == stack_.size() && sink_->Wants(keys_)) array.SetSinkList(++sink_lists_);
    return Open(std::move(array));
  }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool too_deep() const { return too_deep_; }
  // Offset of the backslash of an escape that named a lone low surrogate.
  std::optional<size_t> lone_surrogate() const { return lone_surrogate_; }
  Value Take() { return std::move(root_); }

 private:
  // The reader rejects a high surrogate escape without its low half but lets
  // a lone low one through, encoded as the three bytes of a surrogate code
  // point. Raw bytes of that form fail encoding validation, so here they can
  // only come from an escape; find it so the error names the same offset as
  // the high one would.
  bool HasLoneLowSurrogate(const char* s, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) {
      if (static_cast<unsigned char>(s[i]) == 0xED && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
        lone_surrogate_ = LocateLoneLowEscape(stream_->Tell());
        return true;
      }
    }
    return false;
  }
  size_t LocateLoneLowEscape(size_t end) const {
    // `end` is just past the closing quote; the opening quote is the nearest
    // earlier quote not preceded by an odd run of backslashes.
    size_t open = end >= 2 ? end - 2 : 0;
    for (; open > 0; --open) {
      if (original_[open] != '"') continue;
      size_t slashes = 0;
      while (slashes < open && original_[open - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
    }
    for (size_t i = open + 1; i + 5 < end; ++i) {
      if (original_[i] != '\\') continue;
      if (original_[i + 1] != 'u') {
        ++i;
        continue;
      }
      unsigned cp = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        char c = original_[k];
        cp = cp * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        i += 11;  // the pair's low half follows; the reader checked it
        continue;
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) return i;
      i += 5;
    }
    return open;
  }

  bool Open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(std::move(v));
    return true;
  }
  bool Close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return Put(std::move(v));
  }
  bool Put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.IsArray()) {
      if (top.SinkList() != 0) {
        sink_->Take(top.SinkList(), std::move(v));
        v = Value();
      }
      top.PushCompact(std::move(v));
    } else {
      top.Add(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }

  const rapidjson::MemoryStream* stream_;
  std::string_view original_;
  const std::vector<std::pair<size_t, size_t>>* swapped_;
  ElementSink* sink_;
  uint32_t sink_lists_ = 0;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  bool too_deep_ = false;
  std::optional<size_t> lone_surrogate_;
};

// A byte as the reader's messages show it: 'x', '"', '\n', '\x00'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = text::Quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string Describe(std::string_view text, rapidjson::ParseErrorCode code, size_t offset) {
  using namespace rapidjson;
  // Escape errors point at the backslash; the offending byte follows it.
  if (code == kParseErrorStringEscapeInvalid && offset < text.size() && text[offset] == '\\') ++offset;
  // Hex errors point at the backslash of the first \u escape, also when the
  // bad digit belongs to the low half of a surrogate pair.
  if (code == kParseErrorStringUnicodeEscapeInvalidHex) {
    while (offset + 1 < text.size() && text[offset] == '\\' && text[offset + 1] == 'u') {
      offset += 2;
      size_t digits = 0;
      while (digits < 4 && offset < text.size() && std::isxdigit(static_cast<unsigned char>(text[offset]))) {
        ++offset;
        ++digits;
      }
      if (digits < 4) break;
    }
  }
  if (code == kParseErrorStringUnicodeSurrogateInvalid) {
    return fmt::format("invalid \\u escape: unpaired UTF-16 surrogate at offset {}", offset);
  }
  if (offset >= text.size()) return "unexpected end of JSON input";
  unsigned char c = static_cast<unsigned char>(text[offset]);
  // The message names the offending byte; for a multi-byte character show the
  // whole character when it is valid UTF-8.
  std::string ch = QuoteChar(c);
  bool in_string = code == kParseErrorStringEscapeInvalid || code == kParseErrorStringMissQuotationMark ||
                   code == kParseErrorStringInvalidEncoding || code == kParseErrorStringUnicodeEscapeInvalidHex;
  if (in_string && c < 0x20) {
    return fmt::format("invalid character {} in string literal", ch);
  }
  switch (code) {
    case kParseErrorDocumentEmpty:
    case kParseErrorValueInvalid:
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      if (code == kParseErrorNumberMissFraction)
        return fmt::format("invalid character {} after decimal point in numeric literal", ch);
      if (code == kParseErrorNumberMissExponent)
        return fmt::format("invalid character {} in exponent of numeric literal", ch);
      return fmt::format("invalid character {} looking for beginning of value", ch);
    case kParseErrorObjectMissName:
      return fmt::format("invalid character {} looking for beginning of object key string", ch);
    case kParseErrorObjectMissColon:
      return fmt::format("invalid character {} after object key", ch);
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return fmt::format("invalid character {} after object key:value pair", ch);
    case kParseErrorArrayMissCommaOrSquareBracket:
      return fmt::format("invalid character {} after array element", ch);
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return fmt::format("invalid character {} in \\u hexadecimal character escape", ch);
    case kParseErrorStringEscapeInvalid:
      return fmt::format("invalid character {} in string escape code", ch);
    case kParseErrorStringMissQuotationMark:
    case kParseErrorStringInvalidEncoding:
      return fmt::format("invalid UTF-8 in string at offset {}", offset);
    default:
      return fmt::format("{} (at offset {})", GetParseError_En(code), offset);
  }
}

// Length of the JSON number token at text[i], or 0 when none starts there.
size_t NumberToken(std::string_view text, size_t i) {
  auto digit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  size_t k = i;
  if (k < text.size() && text[k] == '-') ++k;
  if (!digit(k)) return 0;
  if (text[k] == '0') {
    ++k;
  } else {
    while (digit(k)) ++k;
  }
  if (k < text.size() && text[k] == '.') {
    if (!digit(k + 1)) return 0;
    k += 1;
    while (digit(k)) ++k;
  }
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    size_t e = k + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    if (!digit(e)) return 0;
    k = e;
    while (digit(k)) ++k;
  }
  return k - i;
}

// A copy of `text` in which every number token in value position is blanked
// to "   0" (same length, same end), with the (end, start) offsets of each.
// The reader refuses numbers beyond the double range outright, but such a
// number is valid JSON: only a field that needs it as a double may refuse it.
std::string BlankNumbers(std::string_view text, std::vector<std::pair<size_t, size_t>>& swapped) {
  std::string out(text);
  char prev = 0;  // last significant byte outside strings
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      prev = '"';
      continue;
    }
    if (IsSpace(c)) continue;
    if ((c == '-' || (c >= '0' && c <= '9')) && (prev == 0 || prev == '[' || prev == ',' || prev == ':')) {
      if (size_t n = NumberToken(text, i); n > 0) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(i + n - 1),
                  ' ');
        out[i + n - 1] = '0';
        swapped.emplace_back(i + n, i);
        i += n - 1;
        prev = '0';
        continue;
      }
    }
    prev = c;
  }
  return out;
}

// Accepts every event: only the reader's own checks apply.
struct Skipper : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Skipper> {
  bool Default() { return true; }
};

// The end of the value at text[0] (after leading white space) when it is
// plainly valid, else nothing. It accepts only what the reader accepts and
// ends where the reader ends, and leaves anything unusual to the reader (a
// \u escape, an exponent, a number long enough to overflow, any error), so
// that failures keep the reader's own descriptions. A 30 MB envelope line is
// read once more by the request reader; the reader's event machinery copies
// every string it checks, which costs as much as that second reading.
std::optional<size_t> quickSkip(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  auto space = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  auto cont = [&](const char* q, unsigned char lo, unsigned char hi) {
    return q < end && static_cast<unsigned char>(*q) >= lo && static_cast<unsigned char>(*q) <= hi;
  };
  // p at the opening quote; false for anything the reader should judge.
  auto string = [&] {
    ++p;
    for (;;) {
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i slash = _mm_set1_epi8('\\');
      const __m128i low = _mm_set1_epi8(0x20);
      while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed compare below 0x20 catches control bytes and every byte
        // from 0x80 up.
        const int mask = _mm_movemask_epi8(
            _mm_or_si128(_mm_cmplt_epi8(v, low), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash))));
        if (mask != 0) {
          p += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p += 16;
      }
#endif
      if (p >= end) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c == '\\') {
        if (end - p < 2) return false;
        const char e = p[1];
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
        p += 2;
        continue;
      }
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++p;
        continue;
      }
      // Well-formed UTF-8 only (RFC 3629), as the reader checks it.
      size_t n = 0;
      if (c >= 0xC2 && c <= 0xDF) {
        n = cont(p + 1, 0x80, 0xBF) ? 2 : 0;
      } else if (c == 0xE0) {
        n = cont(p + 1, 0xA0, 0xBF) && cont(p + 2, 0x80, 0xBF) ? 3 : 0;
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        n = cont(p + 1, 0x80, 0xBF) && cont(p + 2, 0x80, 0xBF) ? 3 : 0;
      } else if (c == 0xED) {
        n = cont(p + 1, 0x80, 0x9F) && cont(p + 2, 0x80, 0xBF) ? 3 : 0;
      } else if (c == 0xF0) {
        n = cont(p + 1, 0x90, 0xBF) && cont(p + 2, 0x80, 0xBF) && cont(p + 3, 0x80, 0xBF) ? 4 : 0;
      } else if (c >= 0xF1 && c <= 0xF3) {
        n = cont(p + 1, 0x80, 0xBF) && cont(p + 2, 0x80, 0xBF) && cont(p + 3, 0x80, 0xBF) ? 4 : 0;
      } else if (c == 0xF4) {
        n = cont(p + 1, 0x80, 0x8F) && cont(p + 2, 0x80, 0xBF) && cont(p + 3, 0x80, 0xBF) ? 4 : 0;
      }
      if (n == 0) return false;
      p += n;
    }
  };
  auto digits = [&] {
    const char* from = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return static_cast<size_t>(p - from);
  };
  // Integer and fraction only: the reader refuses some exponents and very
  // long integers as too large, and describes that itself.
  auto number = [&] {
    if (p < end && *p == '-') ++p;
    if (p < end && *p == '0') {
      ++p;
    } else if (p < end && *p >= '1' && *p <= '9') {
      if (digits() > 300) return false;
    } else {
      return false;
    }
    if (p < end && *p == '.') {
      ++p;
      if (digits() == 0) return false;
    }
    return !(p < end && (*p == 'e' || *p == 'E'));
  };
  auto word = [&](std::string_view w) {
    if (static_cast<size_t>(end - p) < w.size() || std::string_view(p, w.size()) != w) return false;
    p += w.size();
    return true;
  };
  // One bit per open container: set for an object.
  std::vector<bool> open;
  space();
  for (;;) {
    // A value.
    if (p >= end) return std::nullopt;
    bool scalar = true;
    switch (*p) {
      case '{':
        ++p;
        space();
        if (p < end && *p == '}') {
          ++p;
          break;
        }
        open.push_back(true);
        scalar = false;
        break;
      case '[':
        ++p;
        space();
        if (p < end && *p == ']') {
          ++p;
          break;
        }
        open.push_back(false);
        scalar = false;
        break;
      case '"':
        if (!string()) return std::nullopt;
        break;
      case 't':
        if (!word("true")) return std::nullopt;
        break;
      case 'f':
        if (!word("false")) return std::nullopt;
        break;
      case 'n':
        if (!word("null")) return std::nullopt;
        break;
      default:
        if (!number()) return std::nullopt;
        break;
    }
    if (!scalar) {
      // The first member's key of a new object, or the first element.
      if (open.back()) {
        if (p >= end || *p != '"' || !string()) return std::nullopt;
        space();
        if (p >= end || *p != ':') return std::nullopt;
        ++p;
      }
      space();
      continue;
    }
    // After a value: close containers, or go on to the next member.
    for (;;) {
      if (open.empty()) return static_cast<size_t>(p - begin);
      space();
      if (p >= end) return std::nullopt;
      const char closer = open.back() ? '}' : ']';
      if (*p == closer) {
        ++p;
        open.pop_back();
        continue;
      }
      if (*p != ',') return std::nullopt;
      ++p;
      space();
      if (open.back()) {
        if (p >= end || *p != '"' || !string()) return std::nullopt;
        space();
        if (p >= end || *p != ':') return std::nullopt;
        ++p;
        space();
      }
      break;
    }
  }
}

}  // namespace

failure::Result<size_t> SkipValue(std::string_view text) {
  if (auto quick = quickSkip(text)) return *quick;
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  rapidjson::MemoryStream ms(text.data(), text.size());
  Skipper skipper;
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(ms, skipper);
  if (!ok) return failure::Fail(failure::Error(Describe(text, ok.Code(), ok.Offset())));
  size_t consumed = ms.Tell();
  while (consumed > 0 && IsSpace(text[consumed - 1])) --consumed;
  return consumed;
}

namespace {

template <unsigned kFlags>
failure::Result<ParseResult> parseFirst(std::string_view text, ElementSink* sink) {
  rapidjson::MemoryStream ms(text.data(), text.size());
  Builder first(&ms, text, nullptr, sink);
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(ms, first);
  Builder* used = &first;
  // Rare: a number beyond the double range. Parse once more over a copy with
  // the numbers blanked; offsets are unchanged, so error positions and
  // `consumed` still refer to `text`.
  std::vector<std::pair<size_t, size_t>> swapped;
  std::string blanked;
  std::optional<rapidjson::MemoryStream> ms2;
  std::optional<Builder> second;
  if (!ok && ok.Code() == rapidjson::kParseErrorNumberTooBig) {
    blanked = BlankNumbers(text, swapped);
    ms2.emplace(blanked.data(), blanked.size());
    if (sink != nullptr) sink->Reset();
    second.emplace(&*ms2, text, &swapped, sink);
    ok = reader.Parse<kFlags>(*ms2, *second);
    used = &*second;
  }
  Builder& builder = *used;
  if (!ok) {
    if (builder.too_deep()) {
      return failure::Fail(failure::Errorf("nesting exceeds the limit of {} levels", kMaxDepth));
    }
    if (auto at = builder.lone_surrogate()) {
      return failure::Fail(failure::Error(Describe(text, rapidjson::kParseErrorStringUnicodeSurrogateInvalid, *at)));
    }
    return failure::Fail(failure::Error(Describe(text, ok.Code(), ok.Offset())));
  }
  ParseResult r;
  r.value = builder.Take();
  r.consumed = ms2 ? ms2->Tell() : ms.Tell();
  // The reader stops after the value's last byte, having skipped no
  // trailing white space; back up over any it did consume.
  while (r.consumed > 0 && IsSpace(text[r.consumed - 1])) --r.consumed;
  return r;
}

}  // namespace

failure::Result<ParseResult> ParseFirst(std::string_view text, ElementSink* sink) {
  constexpr unsigned kChecked = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  if (!validUTF8(text)) return parseFirst<kChecked>(text, sink);
  // Valid UTF-8 throughout: checking it again inside every string changes
  // nothing. A failure is described by the checking reader all the same.
  auto r = parseFirst<kChecked & ~rapidjson::kParseValidateEncodingFlag>(text, sink);
  if (r) return r;
  if (sink != nullptr) sink->Reset();
  return parseFirst<kChecked>(text, sink);
}

failure::Result<Value> Parse(std::string_view text) {
  auto r = ParseFirst(text);
  if (!r) return failure::Fail(r.error());
  for (size_t i = r->consumed; i < text.size(); ++i) {
    if (!IsSpace(text[i])) {
      return failure::Fail(failure::Errorf("invalid character {} after top-level value",
                                           QuoteChar(static_cast<unsigned char>(text[i]))));
    }
  }
  return std::move(r->value);
}

}  // namespace palimbra::json
