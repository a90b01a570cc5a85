// Reads the first JSON value of a text into a Value.
#pragma once

#include <cstddef>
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

// Parses the first JSON value in `text`. Strings must be valid UTF-8.
// Numbers keep their literal text. The error text describes the problem in
// the reader's own words, e.g. "invalid character 'x' looking for beginning
// of value" or "unexpected end of JSON input".
failure::Result<ParseResult> ParseFirst(std::string_view text);

// Parses `text`, which must hold exactly one value (white space around it
// is allowed).
failure::Result<Value> Parse(std::string_view text);

// True for the four JSON white-space bytes.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace palimbra::json
