#include "json/reader.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "text/quote.h"

namespace palimbra::json {
namespace {

// Builds the Value tree from SAX events. The stack holds the open containers;
// a pending key sits beside its object until the member's value arrives.
class Builder {
 public:
  bool Null() { return Put(Value()); }
  bool Bool(bool b) { return Put(Value::Bool(b)); }
  bool Int(int) { return false; }  // numbers arrive as RawNumber
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Put(Value::NumberLiteral(std::string(s, n)));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Put(Value::String(std::string(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    keys_.emplace_back(s, n);
    return true;
  }
  bool StartObject() { return Open(Value::Object()); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Value::Array()); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool too_deep() const { return too_deep_; }
  Value Take() { return std::move(root_); }

 private:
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
    if (top.is_array()) {
      top.Push(std::move(v));
    } else {
      top.Add(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  bool too_deep_ = false;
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
  if (offset >= text.size()) return "unexpected end of JSON input";
  unsigned char c = static_cast<unsigned char>(text[offset]);
  // The message names the offending byte; for a multi-byte character show the
  // whole character when it is valid UTF-8.
  std::string ch = QuoteChar(c);
  bool in_string = code == kParseErrorStringEscapeInvalid || code == kParseErrorStringMissQuotationMark ||
                   code == kParseErrorStringInvalidEncoding || code == kParseErrorStringUnicodeEscapeInvalidHex ||
                   code == kParseErrorStringUnicodeSurrogateInvalid;
  if (in_string && c < 0x20) {
    return fmt::format("invalid character {} in string literal", ch);
  }
  switch (code) {
    case kParseErrorDocumentEmpty:
    case kParseErrorValueInvalid:
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      if (code == kParseErrorNumberMissFraction) return fmt::format("invalid character {} after decimal point in numeric literal", ch);
      if (code == kParseErrorNumberMissExponent) return fmt::format("invalid character {} in exponent of numeric literal", ch);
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
    case kParseErrorStringUnicodeSurrogateInvalid:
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

}  // namespace

failure::Result<ParseResult> ParseFirst(std::string_view text) {
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  rapidjson::MemoryStream ms(text.data(), text.size());
  Builder builder;
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(ms, builder);
  if (!ok) {
    if (builder.too_deep()) {
      return failure::Fail(failure::Errorf("nesting exceeds the limit of {} levels", kMaxDepth));
    }
    return failure::Fail(failure::Error(Describe(text, ok.Code(), ok.Offset())));
  }
  ParseResult r;
  r.value = builder.Take();
  r.consumed = ms.Tell();
  // The reader stops after the value's last byte, having skipped no
  // trailing white space; back up over any it did consume.
  while (r.consumed > 0 && IsSpace(text[r.consumed - 1])) --r.consumed;
  return r;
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
