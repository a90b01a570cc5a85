// Instants, the UTC calendar, and the date-time texts the system reads and
// writes (RFC 3339, the HTTP-date forms, the diagnostics time stamp).
//
// An Instant counts nanoseconds since 1970-01-01T00:00:00Z in a 128-bit
// integer. 64 bits of nanoseconds would only reach the years 1677 to 2262,
// but relative dates may move a million years or a million weeks away from
// now and must still resolve; the wide count holds every second that fits in
// 64 bits (about 292 billion years either way) at full nanosecond precision.
// Instants convert implicitly from std::chrono::system_clock::now() and
// combine with every std::chrono duration.
//
// All calendar work is proleptic Gregorian in UTC, so every day has 86400
// seconds and there are no leap seconds.

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palimbra::text {

using WideNanoseconds = std::chrono::duration<__int128, std::nano>;
using Instant = std::chrono::sys_time<WideNanoseconds>;

// An instant broken down into UTC calendar fields. year may be zero or
// negative (year 0 is 1 BC) and may have more than four digits.
struct CivilTime {
  int64_t year;
  int month;       // 1..12
  int day;         // 1..31
  int hour;        // 0..23
  int minute;      // 0..59
  int second;      // 0..59
  int nanosecond;  // 0..999999999
};

// Breaks t down in UTC. Instants whose whole seconds do not fit in 64 bits
// are clamped to the nearest one that does; no operation here produces them.
CivilTime ToCivil(Instant t);

// The instant of the given UTC calendar fields. Like a calendar read
// leniently, out-of-range fields carry into the next larger one: month 13 is
// January of the next year, day 0 is the last day of the previous month,
// second 60 is the next minute, negative values borrow. Empty when the result
// lies outside the range described above.
std::optional<Instant> FromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                                 int64_t nanosecond);

// Adds calendar years, months and days in UTC, keeping the clock time. A day
// of month that the target month lacks carries forward: January 31 plus one
// month is March 3 (March 2 in a leap year), February 29 plus one year is
// March 1. Empty when the result is out of range.
std::optional<Instant> AddCalendar(Instant t, int64_t years, int64_t months, int64_t days);

// YYYY-MM-DDThh:mm:ss[.fffffffff]Z in UTC: the fraction has up to nine
// digits with trailing zeros dropped and is left out when zero. Years outside
// 0000..9999 are written with a minus sign and/or more digits (-0001,
// 12024), which no RFC 3339 reader accepts; use the Checked form where that
// must be refused.
std::string FormatRFC3339Nano(Instant t);
void AppendRFC3339Nano(std::string& out, Instant t);
// Like FormatRFC3339Nano, but returns false and leaves out unchanged when the
// year lies outside 0000..9999.
bool FormatRFC3339NanoChecked(Instant t, std::string& out);

// YYYY-MM-DDThh:mm:ssZ: whole seconds in UTC, any fraction cut off (the
// instant's second, not a rounded one). Years as for FormatRFC3339Nano.
std::string FormatRFC3339(Instant t);
void AppendRFC3339(std::string& out, Instant t);

// YYYY-MM-DDThh:mm:ss[.fraction] followed by Z or +hh:mm / -hh:mm, converted
// to UTC. Every field has exactly its digit count; the date must exist (no
// 2023-02-29), hours 00-23, minutes and seconds 00-59, offsets up to 23:59.
// 'T' and 'Z' must be upper case. The fraction, after '.' or ',', has at
// least one digit; digits past the ninth are ignored.
std::optional<Instant> ParseRFC3339(std::string_view s);

// YYYY-MM-DDThh:mm:ss[.fraction] without a zone, taken as UTC. Same rules.
std::optional<Instant> ParseLocalDateTime(std::string_view s);

// YYYY-MM-DD, taken as midnight UTC.
std::optional<Instant> ParseDateOnly(std::string_view s);

// The three HTTP-date forms, tried in turn:
//   IMF-fixdate  Sun, 06 Nov 1994 08:49:37 GMT
//   RFC 850      Sunday, 06-Nov-94 08:49:37 GMT   (69..99 -> 19xx, else 20xx)
//   asctime      Sun Nov  6 08:49:37 1994
// Day and month names match without regard to case; the weekday must be a
// weekday name but is not checked against the date. The RFC 850 zone may be
// GMT or UTC.
std::optional<Instant> ParseHTTPDate(std::string_view s);

// The diagnostics time stamp: YYYY-MM-DDThh:mm:ss.mmm and the machine's
// local zone offset as +hh:mm / -hh:mm, or Z when the offset is zero.
// Milliseconds are always three digits, truncated rather than rounded.
std::string FormatLocalLogTime(std::chrono::system_clock::time_point t);

}  // namespace palimbra::text
