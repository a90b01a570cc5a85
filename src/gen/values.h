// Internal to the gen subsystem: only its own files and its tests include it.
// How every generator turns the value of a comparison into something it can
// put in its output: the conversion by scalar type, the elements of list
// operands, timestamps in UTC, relative dates, case folding and the escaping
// of pattern texts. The back ends differ in how they write a value, never in
// what the value is, so these rules live here once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "failure/error.h"
#include "json/value.h"
#include "text/time.h"

namespace palimbra::gen {

// A value ready to write. Timestamps are texts too, but are never
// case-folded.
struct Converted {
  json::Value V;
  bool Timestamp = false;
};

// A date text with a numeric zone offset, rewritten as the same instant in
// UTC; texts in UTC (Z), local date-times, dates alone and texts that do not
// parse stay as written.
std::string UTCDateText(std::string s);

// A date text in any layout of the one date reader, as the whole-second UTC
// RFC 3339 text of its instant (2024-01-15 becomes 2024-01-15T00:00:00Z);
// texts that are no date, or whose instant has no four-digit year, as
// written. Search servers read this one form under every date mapping.
std::string WholeSecondUTCText(std::string s);

// A relative-date value resolved against `now` and written as a UTC
// timestamp, with its fraction of a second or (wholeSeconds) without.
// Failures of the resolution are wrapped behind `word`.
failure::Result<std::string> RelativeDateText(std::string_view word, const ast::Value& v, text::Instant now,
                                              bool wholeSeconds = false);

// A date text read by ast::ParseDate, as the UTC timestamp text that document
// back ends write (a date alone becomes its midnight); a text that is no date
// comes back unchanged, flagged as not a timestamp.
failure::Result<Converted> DateTimestamp(std::string_view word, std::string s);

// The form a back end gives the date texts it writes.
//   AsWritten: as the caller wrote them, for a server that reads a zone
//     offset itself. Moving such a text to UTC is wrong there: against a
//     calendar-date column "2024-02-01T00:00:00+01:00" names February 1st,
//     its UTC form January 31st.
//   UTC: texts with a zone offset moved to UTC (UTCDateText), for a server
//     that would drop the offset.
//   Timestamp: every date form as a full UTC timestamp (DateTimestamp).
//   WholeSecondUTC: every date form as a whole-second UTC timestamp
//     (WholeSecondUTCText); relative dates lose their fraction too.
enum class DateTexts { AsWritten, UTC, Timestamp, WholeSecondUTC };

// How one back end converts the values it writes: the words its messages
// begin with and the form of its date texts. What a value means is the same
// for every back end; only these differ.
struct ValueRules {
  std::string_view Word;          // begins the messages about one value
  std::string_view ListWord;      // begins the messages about a list operand
  std::string_view MissingValue;  // the message, after Word, for a comparison without a value
  DateTexts Dates = DateTexts::UTC;
};

// The value of a comparison converted by its scalar type (`type`, see
// CondScalarType): relative dates resolved against `now` to a UTC
// timestamp, date texts in the rules' form, strings and enums in the
// field's value case, numbers finite, booleans as they are.
failure::Result<Converted> ConvertValue(const ValueRules& rules, const ast::Value* v, std::string_view type,
                                        std::string_view valueCase, text::Instant now);
// The same for a value as a tree node holds it.
inline failure::Result<Converted> ConvertValue(const ValueRules& rules, const std::optional<ast::Value>& v,
                                               std::string_view type, std::string_view valueCase, text::Instant now) {
  return ConvertValue(rules, v ? &*v : nullptr, type, valueCase, now);
}

// The array held by a list operand, checked as sliceValue checks it (see
// there for `count`), without copying its elements out.
failure::Result<const json::Value*> listOperand(std::string_view word, std::string_view op, const ast::Value* value,
                                                size_t count);

// The array of a list operand whose elements are bound as they are, checked
// as ForEachListElement checks them, element by element without a copy.
failure::Result<const json::Value*> CheckedList(const ValueRules& rules, std::string_view op, const ast::Value* v,
                                                size_t count);

// The elements of a list operand (see sliceValue for `count`): only texts,
// finite numbers and booleans; date texts in the rules' form when `type` is
// date; the value case applied to texts.
failure::Result<std::vector<json::Value>> ListElements(const ValueRules& rules, std::string_view op,
                                                       const ast::Value* v, size_t count, std::string_view valueCase,
                                                       std::string_view type);
inline failure::Result<std::vector<json::Value>> ListElements(const ValueRules& rules, std::string_view op,
                                                              const std::optional<ast::Value>& v, size_t count,
                                                              std::string_view valueCase, std::string_view type) {
  return ListElements(rules, op, v ? &*v : nullptr, count, valueCase, type);
}
// The same elements handed to `each` one at a time, in order, once every
// element has passed the checks: a list of a million values is then never
// held as a million values. When the list fails, the elements before the
// failure may have been handed on already: the caller drops what it made of
// them.
failure::Status ForEachListElement(const ValueRules& rules, std::string_view op, const ast::Value* v, size_t count,
                                   std::string_view valueCase, std::string_view type,
                                   const std::function<void(json::Value&&)>& each);

// The text operand of a text operator (contains, startsWith, endsWith,
// regex), which must be a string.
failure::Result<std::string> TextOperand(const ValueRules& rules, std::string_view op, const ast::Value* v);

// A text value in lower case for a case-insensitive comparison; any other
// value unchanged. Lower case here is one code point at a time, unlike the
// full mapping of a field's value case: the other side of the comparison is
// the database's LOWER(), which folds that way, so "İ" must become "i" and a
// word-final "Σ" plain "σ", or the value matches nothing.
json::Value FoldCase(json::Value v);

// The escape character of every LIKE pattern, named in the statement with
// ESCAPE. Not the backslash: under MariaDB's NO_BACKSLASH_ESCAPES mode the
// literal '\\' is two characters and the statement is refused, while '!'
// reads the same under every server mode.
inline constexpr char kLikeEscape = '!';

// prefix + text + suffix as a LIKE pattern that matches the text literally:
// its own "%", "_" and escape characters are escaped with kLikeEscape.
std::string LikePattern(std::string_view prefix, std::string_view text, std::string_view suffix);

}  // namespace palimbra::gen
