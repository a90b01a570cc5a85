#include "json/reader.h"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/reader_paths.h"
#include "text/quote.h"

namespace palimbra::json {
namespace {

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
  bool StartObject() {
    Value object = Value::Object();
    if (sink_ != nullptr && keys_.size() == stack_.size() && sink_->WantsMembers(keys_)) {
      object.SetSinkList(++sink_lists_);
    }
    return Open(std::move(object));
  }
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
    } else if (top.SinkList() != 0) {
      sink_->TakeMember(top.SinkList(), std::move(keys_.back()), std::move(v));
      keys_.pop_back();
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

// Whether the byte at `k` can follow a value: the end, white space, or what
// closes or separates values.
bool endsValue(std::string_view text, size_t k) {
  if (k >= text.size()) return true;
  const char c = text[k];
  return IsSpace(c) || c == ',' || c == ']' || c == '}';
}

// A copy of `text` in which every number token in value position is blanked
// to "   0" (same length, same end), with the (end, start) offsets of each;
// a token followed by a byte no value can be followed by becomes "0   ".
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
        const auto at = out.begin() + static_cast<std::ptrdiff_t>(i);
        if (endsValue(text, i + n)) {
          std::fill(at, at + static_cast<std::ptrdiff_t>(n - 1), ' ');
          out[i + n - 1] = '0';
          swapped.emplace_back(i + n, i);
        } else {
          // The byte after the token is an error in the text ("1e999.5"):
          // "   0.5" would read as a number of its own, so the zero goes
          // first and the copy fails at that byte as the text does.
          std::fill(at + 1, at + static_cast<std::ptrdiff_t>(n), ' ');
          out[i] = '0';
        }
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

}  // namespace

failure::Result<size_t> skipFull(std::string_view text) {
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  rapidjson::MemoryStream ms(text.data(), text.size());
  Skipper skipper;
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(ms, skipper);
  size_t consumed = ms.Tell();
  if (!ok && ok.Code() == rapidjson::kParseErrorNumberTooBig) {
    // Valid JSON all the same, as parseFull reads it: skipped over the copy
    // with the numbers blanked, whose offsets are the text's.
    std::vector<std::pair<size_t, size_t>> swapped;
    const std::string blanked = BlankNumbers(text, swapped);
    rapidjson::MemoryStream ms2(blanked.data(), blanked.size());
    ok = reader.Parse<kFlags>(ms2, skipper);
    consumed = ms2.Tell();
  }
  if (!ok) return failure::Fail(failure::Error(Describe(text, ok.Code(), ok.Offset())));
  while (consumed > 0 && IsSpace(text[consumed - 1])) --consumed;
  return consumed;
}

failure::Result<ParseResult> parseFull(std::string_view text, ElementSink* sink) {
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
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

namespace {

// Reads a document straight into its Values, with none of the event layer's
// copies: strings without escapes are taken from the text in one piece, an
// object's members are gathered on one shared stack and moved into a list of
// exactly their number when it closes. It takes on only what it can decide
// alone and gives up at anything else (any error, nesting past the bound),
// leaving the text to the full reader, which then finds the same document or
// describes the problem in its own words. What it accepts the full reader
// accepts alike and reads into the same document: the same grammar, UTF-8
// checked as strictly, numbers kept as their literal text, arrays of
// scalars packed and the sink's arrays handed over element by element.
// A position in a text and the lexical rules both direct readers share:
// the JSON grammar's tokens, with UTF-8 checked as strictly as the full
// reader checks it.
class Cursor {
 protected:
  explicit Cursor(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  void skipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The code unit of the \u escape whose digits start at p_.
  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexDigit(p_[i]);
      if (d < 0) return false;
      out = out * 16 + static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
  }

  // The length of the well-formed UTF-8 sequence at p_ (whose first byte is
  // 0x80 or above), or 0.
  size_t utf8Length() const {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const size_t left = static_cast<size_t>(end_ - p_);
    const unsigned char c = s[0];
    auto tail = [&](size_t i) { return i < left && (s[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (left < 2) return 0;
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      return s[1] >= lo && s[1] <= hi && tail(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (left < 2) return 0;
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      return s[1] >= lo && s[1] <= hi && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
  }

  template <class Out>
  static void appendUTF8(Out& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The rest of a string literal after its first escape or non-ASCII byte,
  // appended to `out`, up to and past the closing quote.
  template <class Out>
  bool readRest(Out& out) {
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t n = utf8Length();
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      if (c != '\\') {
        const char* run = p_;
        while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x20 && static_cast<unsigned char>(*p_) < 0x80 &&
               *p_ != '"' && *p_ != '\\')
          ++p_;
        out.append(run, p_);
        continue;
      }
      if (++p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          // An unpaired half of a surrogate pair is an error the full reader
          // names with its offset.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          appendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool digit() const { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }

  // Scans the number token at p_; false for anything the full reader must
  // judge. `exponent` says whether it had one.
  bool numberToken(bool& exponent) {
    exponent = false;
    if (*p_ == '-') ++p_;
    if (!digit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    // In a document a number ends at white space, a comma or a closing
    // bracket. Anything else, even after a whole first value, is left to
    // the full reader: it reads numbers past the double range a second time
    // with their digits blanked, and what follows such a number can then
    // read differently (1e999.5), which is the answer the program has
    // always given.
    return p_ == end_ || IsSpace(*p_) || *p_ == ',' || *p_ == ']' || *p_ == '}';
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

// Takes the decoded text of a string for a scan that keeps none.
struct Discard {
  void append(const char*, const char*) {}
  void append(const char*, size_t) {}
  void push_back(char) {}
};

class DirectReader : Cursor {
 public:
  DirectReader(std::string_view text, ElementSink* sink) : Cursor(text), sink_(sink) {}

  std::optional<ParseResult> Read() {
    skipSpace();
    for (;;) {
      // A value starts at p_: read a scalar and put it in its place, or open
      // a container and go on with its first element.
      if (p_ == end_) return std::nullopt;
      switch (*p_) {
        case '{':
          ++p_;
          if (!open(true)) return std::nullopt;
          skipSpace();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            closeObject();
            break;
          }
          if (!readKey()) return std::nullopt;
          continue;
        case '[':
          ++p_;
          if (!openArray()) return std::nullopt;
          skipSpace();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            closeArray();
            break;
          }
          continue;
        case '"': {
          std::optional<std::string> text = readString();
          if (!text) return std::nullopt;
          put(Value::String(std::move(*text)));
          break;
        }
        case 't':
          if (!word("true")) return std::nullopt;
          put(Value::Bool(true));
          break;
        case 'f':
          if (!word("false")) return std::nullopt;
          put(Value::Bool(false));
          break;
        case 'n':
          if (!word("null")) return std::nullopt;
          put(Value());
          break;
        default:
          if (!readNumber()) return std::nullopt;
      }
      // A value is complete: close the containers that end here, up to the
      // next element.
      for (;;) {
        if (frames_.empty()) {
          ParseResult r;
          r.value = std::move(root_);
          r.consumed = static_cast<size_t>(p_ - begin_);
          return r;
        }
        const bool object = frames_.back().object;
        skipSpace();
        if (p_ == end_) return std::nullopt;
        const char c = *p_++;
        if (c == ',') {
          skipSpace();
          if (object && !readKey()) return std::nullopt;
          break;
        }
        if (c != (object ? '}' : ']')) return std::nullopt;
        if (object) {
          closeObject();
        } else {
          closeArray();
        }
      }
    }
  }

 private:
  // An open container. An object's members gather on members_ from
  // `firstMember` on; an open array is the last of arrays_ that is still
  // open, so only arrays are held while they fill (packed as they grow).
  struct Frame {
    bool object;
    size_t firstMember;
    uint32_t sinkObject = 0;  // an object whose members go to the sink: its number
  };

  bool open(bool object) {
    if (frames_.size() >= kMaxDepth) return false;
    uint32_t sunk = 0;
    if (object && sink_ != nullptr && keys_.size() == frames_.size() && sink_->WantsMembers(keys_)) {
      sunk = ++sink_lists_;
    }
    frames_.push_back(Frame{object, members_.size(), sunk});
    return true;
  }

  bool openArray() {
    // As the full reader asks: only a path of object members leads to a
    // sink's array, and then every open container has its key pending.
    uint32_t list = 0;
    if (sink_ != nullptr && keys_.size() == frames_.size() && sink_->Wants(keys_)) list = ++sink_lists_;
    if (!open(false)) return false;
    arrays_.push_back(Value::Array());
    arrays_.back().SetSinkList(list);
    return true;
  }

  void closeArray() {
    frames_.pop_back();
    Value v = std::move(arrays_.back());
    arrays_.pop_back();
    put(std::move(v));
  }

  void closeObject() {
    const size_t first = frames_.back().firstMember;
    const uint32_t sunk = frames_.back().sinkObject;
    frames_.pop_back();
    Value v = Value::Object();
    v.SetSinkList(sunk);
    if (first < members_.size()) {
      auto from = members_.begin() + static_cast<std::ptrdiff_t>(first);
      v.members().assign(std::make_move_iterator(from), std::make_move_iterator(members_.end()));
      members_.erase(from, members_.end());
    }
    put(std::move(v));
  }

  // Puts a complete value in its container, or makes it the document.
  void put(Value&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    if (frames_.back().object) {
      if (const uint32_t sunk = frames_.back().sinkObject; sunk != 0) {
        sink_->TakeMember(sunk, std::move(keys_.back()), std::move(v));
      } else {
        members_.emplace_back(std::move(keys_.back()), std::move(v));
      }
      keys_.pop_back();
      return;
    }
    Value& array = arrays_.back();
    if (array.SinkList() != 0) {
      sink_->Take(array.SinkList(), std::move(v));
      array.PushCompact(Value());
      return;
    }
    array.PushCompact(std::move(v));
  }

  // A member's key and the colon after it, up to the start of its value.
  bool readKey() {
    if (p_ == end_ || *p_ != '"') return false;
    std::optional<std::string> key = readString();
    if (!key) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipSpace();
    keys_.push_back(std::move(*key));
    return true;
  }

  // The text of the string literal at p_, or nullopt. One object is
  // returned on every path, so that it is built in the caller's place.
  std::optional<std::string> readString() {
    std::optional<std::string> out;
    ++p_;
    const char* run = p_;
    // Most texts are plain ASCII: built in one piece from the literal.
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.emplace(run, p_);
        ++p_;
        return out;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    out.emplace(run, p_);
    if (!readRest(*out)) out.reset();
    return out;
  }

  bool readNumber() {
    const char* start = p_;
    bool exponent = false;
    if (!numberToken(exponent)) return false;
    // A number in a list goes in as its literal, without a value made and
    // dropped for it: lists of a million ids are the largest requests.
    if (!frames_.empty() && !frames_.back().object && arrays_.back().SinkList() == 0) {
      arrays_.back().PushCompactNumber(std::string_view(start, p_));
      return true;
    }
    put(Value::NumberLiteral(std::string(start, p_)));
    return true;
  }

  ElementSink* sink_;
  uint32_t sink_lists_ = 0;
  std::vector<Frame> frames_;
  std::vector<Value> arrays_;
  std::vector<std::string> keys_;
  std::vector<Member> members_;
  Value root_;
};

// Finds where a value ends, checking it as DirectReader does and building
// nothing: the service mode looks through every envelope this way before
// the request in it is read. It gives up where the full reader's check
// could differ from its own: on any number with an exponent or a very long
// integer part (the event reader refuses numbers past the double range
// there), on a lone low surrogate (which only the full reader's document
// builder refuses) and on nesting past kMaxDepth.
class DirectSkipper : Cursor {
 public:
  explicit DirectSkipper(std::string_view text) : Cursor(text) {}

  std::optional<size_t> Skip() {
    skipSpace();
    for (;;) {
      if (p_ == end_) return std::nullopt;
      switch (*p_) {
        case '{':
          ++p_;
          if (!open(true)) return std::nullopt;
          skipSpace();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            open_.pop_back();
            break;
          }
          if (!key()) return std::nullopt;
          continue;
        case '[':
          ++p_;
          if (!open(false)) return std::nullopt;
          skipSpace();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            open_.pop_back();
            break;
          }
          continue;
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
      }
      for (;;) {
        if (open_.empty()) return static_cast<size_t>(p_ - begin_);
        const bool object = open_.back();
        skipSpace();
        if (p_ == end_) return std::nullopt;
        const char c = *p_++;
        if (c == ',') {
          skipSpace();
          if (object && !key()) return std::nullopt;
          break;
        }
        if (c != (object ? '}' : ']')) return std::nullopt;
        open_.pop_back();
      }
    }
  }

 private:
  bool open(bool object) {
    if (open_.size() >= kMaxDepth) return false;
    open_.push_back(object);
    return true;
  }

  bool string() {
    ++p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    Discard none;
    return readRest(none);
  }

  bool key() {
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipSpace();
    return true;
  }

  bool number() {
    const char* start = p_;
    bool exponent = false;
    if (!numberToken(exponent) || exponent) return false;
    size_t digits = 0;
    for (const char* d = start + (*start == '-' ? 1 : 0); d < p_ && *d >= '0' && *d <= '9'; ++d) ++digits;
    return digits <= 300;
  }

  std::vector<bool> open_;  // the open containers, true for objects
};

}  // namespace

std::optional<ParseResult> parseDirect(std::string_view text, ElementSink* sink) {
  return DirectReader(text, sink).Read();
}

std::optional<size_t> skipDirect(std::string_view text) { return DirectSkipper(text).Skip(); }

failure::Result<size_t> SkipValue(std::string_view text) {
  if (auto n = skipDirect(text)) return *n;
  return skipFull(text);
}

failure::Result<ParseResult> ParseFirst(std::string_view text, ElementSink* sink) {
  if (auto r = parseDirect(text, sink)) return std::move(*r);
  // Anything the direct reader did not take on, the full reader reads from
  // the start: an error, described in its words, or the rare document past
  // the direct reader's reach.
  if (sink != nullptr) sink->Reset();
  return parseFull(text, sink);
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
