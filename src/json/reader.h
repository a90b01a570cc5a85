// Reads the first JSON value of a text into a Value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "failure/error.h"
#include "json/value.h"

namespace palimbra::json {

// Nesting bound for every document the program reads. Deeper input is
// rejected before any tree exists, which keeps every recursive walk over
// decoded documents far from the end of the stack.
inline constexpr size_t kMaxDepth = 10000;

struct ParseResult {
  Value value;
  // Bytes consumed by the first value (trailing white space not included).
  size_t consumed = 0;
};

// Takes the elements of chosen arrays as each one is read, so that a long
// list of records can be turned into the caller's own form without the
// document ever holding all of them at once: a document value costs several
// times the text it came from.
class ElementSink {
 public:
  virtual ~ElementSink() = default;
  // Whether the elements of the array under `keys` go to the sink. `keys`
  // are the member keys leading to it from the root, as written; arrays on
  // the way are never asked about.
  virtual bool Wants(std::span<const std::string> keys) = 0;
  // One element of the wanted array numbered `list` (1, 2, ... in document
  // order). The array keeps a null in its place and `list` as its
  // Value::SinkList().
  virtual void Take(uint32_t list, Value&& element) = 0;
  // The same for the members of an object: whether those of the object
  // under `keys` go to the sink, each as it is complete. The object, numbered
  // like the arrays, is left empty, with its number as its SinkList().
  virtual bool WantsMembers(std::span<const std::string> /*keys*/) { return false; }
  virtual void TakeMember(uint32_t /*object*/, std::string&& /*key*/, Value&& /*value*/) {}
  // Forgets every element and member taken: the text is about to be read
  // again.
  virtual void Reset() = 0;
};

// Parses the first JSON value in `text`. Strings must be valid UTF-8.
// Numbers keep their literal text. The error text describes the problem in
// the reader's own words, e.g. "invalid character 'x' looking for beginning
// of value" or "unexpected end of JSON input".
failure::Result<ParseResult> ParseFirst(std::string_view text, ElementSink* sink = nullptr);

// The length of the JSON value at the start of `text` (trailing white space
// not included), checked for grammar and UTF-8 as ParseFirst checks them
// and failing with the same descriptions, but building nothing: for finding
// where a value ends in a large text without holding its tree. Nesting depth
// and what \u escapes name are left to the reader that later decodes it.
failure::Result<size_t> SkipValue(std::string_view text);

// Parses `text`, which must hold exactly one value (white space around it
// is allowed).
failure::Result<Value> Parse(std::string_view text);

// True for the four JSON white-space bytes.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace palimbra::json
