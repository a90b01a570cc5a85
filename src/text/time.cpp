/*
 * Converts between a 128-bit count of nanoseconds and UTC calendar fields, and reads and writes
 * date-time texts on top of that. Output goes from SplitInstant through ToCivil to the Append
 * functions. Input goes through a Reader, which checks the syntax and field ranges, then through
 * Make into FromCivilWide, where fields are summed and the range is checked. AddCalendar joins
 * both directions: it breaks an instant down, adds to the fields and lets FromCivilWide carry the
 * excess. Division rounds down throughout the calendar conversions, so instants before 1970 still
 * get clock fields that are not negative.
 */
#include "text/time.h"

#include <ctime>
#include <limits>

namespace palimbra::text {

namespace {

using i128 = __int128;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// Years beyond this cannot have an in-range instant; bounding them first
// keeps the day arithmetic below comfortably inside 64 bits.
constexpr i128 kYearLimit = 1'000'000'000'000;

// Rounds towards negative infinity where C++ division rounds towards zero. For a = -1 and b =
// 86400 the plain quotient is 0 with a remainder, and the signs differ, so the result is -1: one
// second before the epoch belongs to the previous day.
template <typename T>
constexpr T FloorDiv(T a, T b) {
  T q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// With a positive b the result lies in 0..b-1 even for a negative a: FloorMod(-1, 12) is 11, which
// FromCivilWide relies on to turn month 0 into December.
template <typename T>
constexpr T FloorMod(T a, T b) {
  return a - FloorDiv(a, b) * b;
}

constexpr bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1..12, since it indexes the table; ValidDate tests the month first for this
// reason.
constexpr int DaysIn(int month, int64_t year) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm, valid for any year whose day count fits in 64 bits).
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so that a leap day falls at the end of its year and does not
  // shift the months after it. January and February therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The day within the March-based year. The fraction reproduces the uneven month lengths: March
  // gives 2 / 5 = 0 and April (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day count from 0000-03-01 to
  // 1970-01-01. For 1970-01-01, era 4 gives 584388 and doe is 135080, which add up to 719468, so
  // the result is 0.
  return era * 146097 + doe - 719468;
}

struct Date {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil. For z = 11017 the shifted count is 730485, exactly five eras, so
// doe, yoe and doy are all 0 and the date is March 1 of year 2000.
constexpr Date CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections remove the leap days from doe before dividing by 365; without them the last
  // days of a cycle would be counted into the following year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Moves January and February back into the civil year that starts with them.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Compile-time checks of both directions, at the epoch and at the start of an era.
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(2000, 3, 1) == 11017);
static_assert(CivilFromDays(11017).year == 2000 && CivilFromDays(11017).month == 3);

// Whole seconds (clamped to 64 bits) and the nanoseconds within them.
struct Split {
  int64_t sec;
  int32_t nsec;
};

// Rounds the seconds down, so nsec stays in 0..999999999 for negative instants too: -1 ns becomes
// sec = -1 and nsec = 999999999.
Split SplitInstant(Instant t) {
  const i128 ns = t.time_since_epoch().count();
  constexpr i128 kMin = std::numeric_limits<int64_t>::min();
  constexpr i128 kMax = std::numeric_limits<int64_t>::max();
  if (ns >= kMin && ns <= kMax) {
    // The common case stays in 64-bit arithmetic.
    const auto n = static_cast<int64_t>(ns);
    const int64_t sec = FloorDiv<int64_t>(n, kNanosPerSecond);
    return {sec, static_cast<int32_t>(n - sec * kNanosPerSecond)};
  }
  const i128 sec = FloorDiv<i128>(ns, kNanosPerSecond);
  // Clamps to the very first or last nanosecond that 64-bit seconds can express, so clamped
  // instants keep their order relative to the ones in range.
  if (sec < kMin) return {std::numeric_limits<int64_t>::min(), 0};
  if (sec > kMax) return {std::numeric_limits<int64_t>::max(), kNanosPerSecond - 1};
  return {static_cast<int64_t>(sec), static_cast<int32_t>(ns - sec * kNanosPerSecond)};
}

// Shared by the parsers, FromCivil and AddCalendar. Only the month is normalised up front, because
// months differ in length; days and smaller units have a fixed length and are simply added up as
// seconds. The parameters are 128 bits wide so that callers can add to or subtract from 64-bit
// fields first without overflow.
std::optional<Instant> FromCivilWide(i128 year, i128 month, i128 day, i128 hour, i128 minute, i128 second,
                                     i128 nanosecond) {
  // Zero-based months make the carry a plain division: month 13 gives m0 = 12, so one year is
  // added and m becomes 1. Month 0 gives -1, so one year is taken off and m becomes 12.
  const i128 m0 = month - 1;
  year += FloorDiv<i128>(m0, 12);
  if (year < -kYearLimit || year > kYearLimit) return std::nullopt;
  const int m = static_cast<int>(FloorMod<i128>(m0, 12)) + 1;
  // Counts from the first of the month and adds the day as an offset, which is how an oversized
  // day spills over: February 31 of 2023 is February 1 plus 30 days, which is March 3.
  const i128 days = DaysFromCivil(static_cast<int64_t>(year), m, 1) + (day - 1);
  // Each term is far below 2^127 for 64-bit inputs, so the sum cannot wrap.
  const i128 sec =
      days * kSecondsPerDay + hour * 3600 + minute * 60 + second + FloorDiv<i128>(nanosecond, kNanosPerSecond);
  if (sec < std::numeric_limits<int64_t>::min() || sec > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  // The floor of the nanoseconds already went into sec, so only the non-negative rest is added
  // here. A nanosecond of -1 takes one second off and leaves 999999999.
  const i128 ns = sec * kNanosPerSecond + FloorMod<i128>(nanosecond, kNanosPerSecond);
  return Instant(WideNanoseconds(ns));
}

// Pads with zeros up to width but does not cut longer numbers: 6 with width 2 gives "06", and
// 12024 with width 4 stays "12024". Zero still yields a digit because the loop body runs before
// its test.
void AppendDigits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Four-digit years as usual; others keep their sign and every digit.
void AppendYear(std::string& out, int64_t year) {
  if (year < 0) {
    // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose positive
    // counterpart does not fit in the signed type.
    out.push_back('-');
    AppendDigits(out, 0 - static_cast<uint64_t>(year), 4);
  } else {
    AppendDigits(out, static_cast<uint64_t>(year), 4);
  }
}

void AppendDateTime(std::string& out, const CivilTime& c) {
  AppendYear(out, c.year);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
}

void AppendNano(std::string& out, const CivilTime& c) {
  AppendDateTime(out, c);
  // Fills all nine places from the right, then drops trailing zeros: 120000000 becomes ".12".
  // Since the value is not zero, the trimming loop meets a non-zero digit before running out.
  if (c.nanosecond != 0) {
    char frac[9];
    int v = c.nanosecond;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (frac[n - 1] == '0') --n;
    out.push_back('.');
    out.append(frac, n);
  }
  out.push_back('Z');
}

// A forward-only reader over a date-time text; every method either consumes
// what it was asked for or reports false.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }

  bool Lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // pos_ stays at or below the size, which substr requires. Near the end substr returns a shorter
  // piece, which then compares unequal.
  bool Lit(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  bool Digit(int& d) {
    if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      d = s_[pos_++] - '0';
      return true;
    }
    return false;
  }

  // Exactly n decimal digits.
  bool Fixed(int n, int& v) {
    v = 0;
    for (int i = 0; i < n; ++i) {
      int d;
      if (!Digit(d)) return false;
      v = v * 10 + d;
    }
    return true;
  }

  // One or two decimal digits.
  bool UpToTwo(int& v) {
    if (!Digit(v)) return false;
    int d;
    if (Digit(d)) v = v * 10 + d;
    return true;
  }

  // Index of the name in names that the text continues with, compared
  // without regard to ASCII case; -1 when none matches.
  template <size_t N>
  int Name(const std::string_view (&names)[N]) {
    for (size_t i = 0; i < N; ++i) {
      const std::string_view name = names[i];
      // Keeps the comparison below within the text when fewer characters are left than the name
      // has.
      if (s_.size() - pos_ < name.size()) continue;
      bool match = true;
      for (size_t k = 0; k < name.size() && match; ++k) {
        // Setting bit 0x20 maps an ASCII capital to its small letter; the names consist of
        // letters, so no other character can match one.
        match = (s_[pos_ + k] | 0x20) == (name[k] | 0x20);
      }
      if (match) {
        pos_ += name.size();
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // hh:mm:ss with an optional fraction after '.' or ','.
  bool Clock(int& hour, int& minute, int& second, int& nanos) {
    if (!Fixed(2, hour) || !Lit(':') || !Fixed(2, minute) || !Lit(':') || !Fixed(2, second)) {
      return false;
    }
    if (hour > 23 || minute > 59 || second > 59) return false;
    nanos = 0;
    // A separator with no digit behind it is left unread, so the caller's next check rejects a
    // text such as "08:49:37.Z".
    if (pos_ + 1 < s_.size() && (s_[pos_] == '.' || s_[pos_] == ',') && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      ++pos_;
      int digits = 0;
      int d;
      while (Digit(d)) {
        // Digits past the ninth are consumed without being stored, which truncates and keeps nanos
        // within int. Shorter fractions are scaled up afterwards: ".5" reads 5 and is multiplied
        // by ten eight times, giving 500000000.
        if (digits < 9) nanos = nanos * 10 + d;
        ++digits;
      }
      for (; digits < 9; ++digits) nanos *= 10;
    }
    return true;
  }

  // YYYY-MM-DD naming a day that exists.
  bool DateISO(int& year, int& month, int& day) {
    if (!Fixed(4, year) || !Lit('-') || !Fixed(2, month) || !Lit('-') || !Fixed(2, day)) {
      return false;
    }
    return ValidDate(year, month, day);
  }

  static bool ValidDate(int year, int month, int day) {
    return month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(month, year);
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// The offset is subtracted because local time equals UTC plus offset. The seconds may thus become
// negative or exceed a minute; FromCivilWide carries that across the hour, day or year.
std::optional<Instant> Make(int year, int month, int day, int hour, int minute, int second, int nanos,
                            int offset_seconds) {
  return FromCivilWide(year, month, day, hour, minute, static_cast<i128>(second) - offset_seconds, nanos);
}

std::optional<Instant> ParseDateTime(std::string_view s, bool with_zone) {
  Reader r(s);
  int year, month, day, hour, minute, second, nanos;
  if (!r.DateISO(year, month, day) || !r.Lit('T') || !r.Clock(hour, minute, second, nanos)) {
    return std::nullopt;
  }
  // Without a zone the offset stays 0 and the AtEnd check below rejects a trailing Z or offset.
  int offset = 0;
  if (with_zone && !r.Lit('Z')) {
    int sign;
    if (r.Lit('+')) {
      sign = 1;
    } else if (r.Lit('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    int oh, om;
    if (!r.Fixed(2, oh) || !r.Lit(':') || !r.Fixed(2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // For "10:00:00+02:00" the offset is 7200, and Make then yields 08:00:00 UTC.
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!r.AtEnd()) return std::nullopt;
  return Make(year, month, day, hour, minute, second, nanos, offset);
}

constexpr std::string_view kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<Instant> ParseIMFFixdate(std::string_view s) {
  Reader r(s);
  int day, year, hour, minute, second, nanos;
  if (r.Name(kShortDays) < 0 || !r.Lit(", ") || !r.Fixed(2, day) || !r.Lit(' ')) {
    return std::nullopt;
  }
  // Name returns -1 when nothing matches, so 0 after the addition means failure and 1..12 is a
  // real month.
  const int month = r.Name(kMonths) + 1;
  if (month == 0 || !r.Lit(' ') || !r.Fixed(4, year) || !r.Lit(' ') || !r.Clock(hour, minute, second, nanos) ||
      !r.Lit(" GMT") || !r.AtEnd() || !Reader::ValidDate(year, month, day)) {
    return std::nullopt;
  }
  return Make(year, month, day, hour, minute, second, nanos, 0);
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<Instant> ParseRFC850(std::string_view s) {
  Reader r(s);
  int day, yy, hour, minute, second, nanos;
  if (r.Name(kLongDays) < 0 || !r.Lit(", ") || !r.Fixed(2, day) || !r.Lit('-')) {
    return std::nullopt;
  }
  const int month = r.Name(kMonths) + 1;
  if (month == 0 || !r.Lit('-') || !r.Fixed(2, yy) || !r.Lit(' ') || !r.Clock(hour, minute, second, nanos) ||
      !r.Lit(' ') || !(r.Lit("GMT") || r.Lit("UTC")) || !r.AtEnd()) {
    return std::nullopt;
  }
  // The year needs widening before the date check, because whether February 29 exists depends on
  // the century: 69 becomes 1969 and 68 becomes 2068.
  const int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  if (!Reader::ValidDate(year, month, day)) return std::nullopt;
  return Make(year, month, day, hour, minute, second, nanos, 0);
}

// Sun Nov  6 08:49:37 1994 (the day padded with a blank, or not)
std::optional<Instant> ParseAsctime(std::string_view s) {
  Reader r(s);
  int day, year, hour, minute, second, nanos;
  if (r.Name(kShortDays) < 0 || !r.Lit(' ')) return std::nullopt;
  const int month = r.Name(kMonths) + 1;
  if (month == 0 || !r.Lit(' ')) return std::nullopt;
  // The result is ignored on purpose: this takes the padding blank before a one-digit day if there
  // is one.
  r.Lit(' ');
  if (!r.UpToTwo(day) || !r.Lit(' ') || !r.Clock(hour, minute, second, nanos) || !r.Lit(' ') || !r.Fixed(4, year) ||
      !r.AtEnd() || !Reader::ValidDate(year, month, day)) {
    return std::nullopt;
  }
  return Make(year, month, day, hour, minute, second, nanos, 0);
}

}  // namespace

CivilTime ToCivil(Instant t) {
  // One second before the epoch gives sp.sec = -1, so days = -1 and tod = 86399, which is
  // 1969-12-31 23:59:59.
  const Split sp = SplitInstant(t);
  const int64_t days = FloorDiv<int64_t>(sp.sec, kSecondsPerDay);
  const auto tod = static_cast<int>(sp.sec - days * kSecondsPerDay);
  const Date d = CivilFromDays(days);
  return {d.year, d.month, d.day, tod / 3600, tod / 60 % 60, tod % 60, sp.nsec};
}

std::optional<Instant> FromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                                 int64_t nanosecond) {
  return FromCivilWide(year, month, day, hour, minute, second, nanosecond);
}

// All three amounts are applied in one step, so an overlong day carries just once, after years and
// months are settled: 2024-02-29 plus one year is February 1, 2025 plus 28 days, which is March 1.
std::optional<Instant> AddCalendar(Instant t, int64_t years, int64_t months, int64_t days) {
  const CivilTime c = ToCivil(t);
  return FromCivilWide(static_cast<i128>(c.year) + years, static_cast<i128>(c.month) + months,
                       static_cast<i128>(c.day) + days, c.hour, c.minute, c.second, c.nanosecond);
}

void AppendRFC3339Nano(std::string& out, Instant t) { AppendNano(out, ToCivil(t)); }

std::string FormatRFC3339Nano(Instant t) {
  std::string out;
  out.reserve(30);
  AppendRFC3339Nano(out, t);
  return out;
}

bool FormatRFC3339NanoChecked(Instant t, std::string& out) {
  const CivilTime c = ToCivil(t);
  // Tested before out is cleared, so a refusal leaves the caller's text alone. On success the text
  // is replaced, not appended to.
  if (c.year < 0 || c.year > 9999) return false;
  out.clear();
  AppendNano(out, c);
  return true;
}

void AppendRFC3339(std::string& out, Instant t) {
  AppendDateTime(out, ToCivil(t));
  out.push_back('Z');
}

std::string FormatRFC3339(Instant t) {
  std::string out;
  out.reserve(20);
  AppendRFC3339(out, t);
  return out;
}

std::optional<Instant> ParseRFC3339(std::string_view s) { return ParseDateTime(s, /*with_zone=*/true); }

std::optional<Instant> ParseLocalDateTime(std::string_view s) { return ParseDateTime(s, /*with_zone=*/false); }

std::optional<Instant> ParseDateOnly(std::string_view s) {
  Reader r(s);
  int year, month, day;
  if (!r.DateISO(year, month, day) || !r.AtEnd()) return std::nullopt;
  return Make(year, month, day, 0, 0, 0, 0, 0);
}

// Each form starts a new Reader at the front of the text. A full weekday name fails the first
// form, since "Sun" matches but ", " does not follow, and then gets its turn in the second.
std::optional<Instant> ParseHTTPDate(std::string_view s) {
  if (auto t = ParseIMFFixdate(s)) return t;
  if (auto t = ParseRFC850(s)) return t;
  return ParseAsctime(s);
}

std::string FormatLocalLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, unlike duration_cast, rounds down before 1970 as well, so millis is in 0..999 and its
  // unsigned conversion below keeps the value.
  const auto secs = floor<seconds>(t);
  const auto millis = duration_cast<milliseconds>(t - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  std::string out;
  out.reserve(29);
  std::tm local{};
  CivilTime c;
  long offset = 0;
  if (localtime_r(&tt, &local) != nullptr) {
    c = {static_cast<int64_t>(local.tm_year) + 1900,
         local.tm_mon + 1,
         local.tm_mday,
         local.tm_hour,
         local.tm_min,
         local.tm_sec,
         0};
    offset = local.tm_gmtoff;
  } else {
    // Only for instants the C library cannot break down; UTC is still right.
    c = ToCivil(Instant(t));
  }
  AppendDateTime(out, c);
  out.push_back('.');
  AppendDigits(out, static_cast<uint64_t>(millis), 3);
  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    // The sign is written separately and the division uses the magnitude, so an offset of -1800
    // seconds prints as -00:30. For 19800 the hours are 5 and the minutes 330 % 60 = 30.
    const long abs = offset < 0 ? -offset : offset;
    AppendDigits(out, static_cast<uint64_t>(abs / 3600), 2);
    out.push_back(':');
    AppendDigits(out, static_cast<uint64_t>(abs / 60 % 60), 2);
  }
  return out;
}

}  // namespace palimbra::text
