// How every generator turns the value of a comparison into something it can
// put in its output: the conversion by scalar type, the elements of list
// operands, timestamps in UTC, relative dates, case folding and the escaping
// of pattern texts. The back ends differ in how they write a value, never in
// what the value is, so these rules live here once.
#pragma once

#include <cstddef>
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

// What becomes of a date text with a zone offset: moved to UTC (UTCDateText)
// for a back end that would drop the offset, or left as written for one that
// reads it. Where the offset is read, moving to UTC is wrong: against a
// calendar-date column "2024-02-01T00:00:00+01:00" names February 1st, its
// UTC form January 31st.
enum class DateTexts { UTC, AsWritten };

// The value of a comparison converted by its scalar type (`type`, see
// CondScalarType): relative dates resolved against `now` to a UTC
// timestamp, date texts moved to UTC, strings and enums in the field's value
// case, numbers finite, booleans as they are. `word` begins every message.
failure::Result<Converted> ConvertValue(std::string_view word, const std::optional<ast::Value>& v,
                                        std::string_view type, std::string_view valueCase, text::Instant now,
                                        DateTexts dates = DateTexts::UTC);

// The elements of a list operand (see sliceValue for `count`): only texts,
// finite numbers and booleans; date texts moved to UTC when `type` is date;
// the value case applied to texts.
failure::Result<std::vector<json::Value>> ListElements(std::string_view word, std::string_view op,
                                                       const std::optional<ast::Value>& v, size_t count,
                                                       std::string_view valueCase, std::string_view type,
                                                       DateTexts dates = DateTexts::UTC);

// A text value in lower case for a case-insensitive comparison; any other
// value unchanged. Lower case here is one code point at a time, unlike the
// full mapping of a field's value case: the other side of the comparison is
// the database's LOWER(), which folds that way, so "İ" must become "i" and a
// word-final "Σ" plain "σ", or the value matches nothing.
json::Value FoldCase(json::Value v);

// prefix + text + suffix as a LIKE pattern. The text's own wildcards and
// backslashes keep their meaning; a lone backslash at the very end is
// doubled, since it would escape nothing (one server rejects the statement
// for it, another reads it as a literal backslash).
std::string LikePattern(std::string_view prefix, std::string_view text, std::string_view suffix);

}  // namespace palimbra::gen
