// Identifier paths: the one shape rule for physical table and column names
// that reach SQL text unbound (table sources, field mappings, scope keys), and
// their per-dialect quoting.
#pragma once

#include <string>
#include <string_view>

namespace palimbra::ast {

// One or more "."-separated segments, each non-empty, made of ASCII letters,
// digits and "_", and not starting with a digit. Empty text is invalid.
bool ValidIdentPath(std::string_view path);

// Whether the lower-cased segment is one of the reserved words that are
// always quoted.
bool IsReservedWord(std::string_view segment);

// Whether the segment, in any letter case, names a built-in function that
// one of the SQL dialects calls when the name stands bare (utc_date,
// current_schema); such segments are quoted like reserved words.
bool IsBareFunctionName(std::string_view segment);

// The opening and closing quote of one SQL dialect.
struct IdentQuoter {
  std::string_view open;
  std::string_view close;
  // Quote every segment, needed or not: a bare name is folded to one case
  // by the server, a quoted one is matched as written.
  bool always = false;

  // Whether a segment must be quoted: always when `always` is set; else empty, a reserved word or bare function
  // name in any letter case, any byte other than an ASCII letter, digit or "_", or a leading
  // digit.
  bool NeedsQuoting(std::string_view segment) const;
  // The segment in quotes, closing quotes inside doubled, when it needs
  // quoting; otherwise unchanged.
  std::string quote(std::string_view segment) const;
};

// Double quotes (PostgreSQL syntax) and backticks (MySQL).
inline constexpr IdentQuoter kDoubleQuoter{"\"", "\""};
inline constexpr IdentQuoter kBacktickQuoter{"`", "`"};

// Each "."-separated segment of `path` passed through q.quote and joined with
// "."; a path without "." is quoted as one segment.
std::string QuoteIdentPath(std::string_view path, const IdentQuoter& q);

}  // namespace palimbra::ast
