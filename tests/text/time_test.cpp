/*
 * Tests conversions between instants, calendar fields and text: RFC 3339 in both directions,
 * zoneless and date-only input, HTTP dates, and log times in the local zone. Most checks parse a
 * text or build an instant from fields, then format the result as UTC and compare strings, so a
 * failure may lie in either half. FromCivil and AddCalendar carry overflowing fields into the next
 * larger one, while the parsers refuse such fields. The log time tests depend on the process-wide
 * TZ variable, which their fixture saves and restores around each test.
 */
#include "text/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace palimbra::text {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Returns the epoch after recording a failure, because ADD_FAILURE does not stop the test and a
// fatal assertion cannot be used in a function that returns a value. A bad literal therefore shows
// up as this failure, usually followed by a mismatch against 1970.
Instant At(std::string_view rfc3339) {
  std::optional<Instant> t = ParseRFC3339(rfc3339);
  if (!t) {
    ADD_FAILURE() << "does not parse: " << rfc3339;
    return Instant{};
  }
  return *t;
}

// Maps a missing result to a text that no timestamp can equal, so one string comparison checks
// both presence and value without dereferencing an empty optional.
std::string Show(const std::optional<Instant>& t) { return t ? FormatRFC3339Nano(*t) : std::string("(none)"); }

TEST(TimeFormatTest, RFC3339NanoTrimsTheFraction) {
  const Instant epoch{};
  EXPECT_EQ(FormatRFC3339Nano(epoch), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(epoch + nanoseconds(1)), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(epoch + nanoseconds(100)), "1970-01-01T00:00:00.0000001Z");
  EXPECT_EQ(FormatRFC3339Nano(epoch + nanoseconds(123456789)), "1970-01-01T00:00:00.123456789Z");
  // Before 1970 the split into seconds and fraction has to round down: -1 ns is second -1 plus
  // 999999999 ns. Rounding toward zero would give second 0 with a negative fraction.
  EXPECT_EQ(FormatRFC3339Nano(epoch - nanoseconds(1)), "1969-12-31T23:59:59.999999999Z");
  const Instant t = At("2024-03-01T09:15:30.5Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-03-01T09:15:30.5Z");
  EXPECT_EQ(FormatRFC3339(t), "2024-03-01T09:15:30Z");
  // Whole-second form shows the second the instant lies in, also before 1970.
  EXPECT_EQ(FormatRFC3339(epoch - nanoseconds(1)), "1969-12-31T23:59:59Z");
}

TEST(TimeFormatTest, YearsOutsideFourDigits) {
  const Instant far = *FromCivil(12024, 5, 1, 0, 0, 0, 0);
  const Instant before = *FromCivil(-1, 12, 31, 23, 59, 59, 0);
  const Instant last = *FromCivil(9999, 12, 31, 23, 59, 59, 999999999);
  EXPECT_EQ(FormatRFC3339Nano(far), "12024-05-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(before), "-0001-12-31T23:59:59Z");
  std::string out = "unchanged";
  // The checked form takes only years 0 to 9999. On refusal it leaves the output as it was, and on
  // success it replaces the old content instead of appending to it.
  EXPECT_FALSE(FormatRFC3339NanoChecked(far, out));
  EXPECT_FALSE(FormatRFC3339NanoChecked(before, out));
  EXPECT_EQ(out, "unchanged");
  EXPECT_TRUE(FormatRFC3339NanoChecked(last, out));
  EXPECT_EQ(out, "9999-12-31T23:59:59.999999999Z");
  EXPECT_TRUE(FormatRFC3339NanoChecked(*FromCivil(0, 1, 1, 0, 0, 0, 0), out));
  EXPECT_EQ(out, "0000-01-01T00:00:00Z");
}

TEST(TimeParseTest, RFC3339Accepts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The offset is subtracted to reach UTC, which can move the date: 20:30 at -05:30 is 26:00, so
  // 02:00 on the next day, here in the next year. A comma may start the fraction, and digits past
  // the ninth are cut, not rounded.
  const Case cases[] = {
      {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00+02:00", "2024-03-01T08:00:00Z"},
      {"2024-03-01T01:00:00+02:00", "2024-02-29T23:00:00Z"},
      {"2024-12-31T20:30:00-05:30", "2025-01-01T02:00:00Z"},
      {"2024-03-01T10:00:00-00:00", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00+23:59", "2024-02-29T10:01:00Z"},
      {"2024-03-01T10:00:00.25Z", "2024-03-01T10:00:00.25Z"},
      {"2024-03-01T10:00:00,5Z", "2024-03-01T10:00:00.5Z"},
      {"2024-03-01T10:00:00.000000001Z", "2024-03-01T10:00:00.000000001Z"},
      {"2024-03-01T10:00:00.1234567899Z", "2024-03-01T10:00:00.123456789Z"},
      {"2024-03-01T10:00:00.000Z", "2024-03-01T10:00:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"0000-02-29T00:00:00Z", "0000-02-29T00:00:00Z"},
      {"9999-12-31T23:59:59+00:00", "9999-12-31T23:59:59Z"},
      {"1900-01-01T00:00:00Z", "1900-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ParseRFC3339(c.in)), c.want) << c.in;
}

TEST(TimeParseTest, RFC3339Rejects) {
  // Held as string_view so that the case with an embedded NUL keeps its full 21 bytes; as a C
  // string it would end after the seconds. Out-of-range fields are refused here, even second 60,
  // which FromCivil would carry into the next minute.
  const std::string_view cases[] = {
      "",
      "2024-03-01",
      "2024-03-01T10:00:00",  // zone required
      "2024-03-01T10:00Z",
      "2024-3-01T10:00:00Z",
      "2024-03-1T10:00:00Z",
      "2024-03-01T1:00:00Z",
      "24-03-01T10:00:00Z",
      "2024-03-01 10:00:00Z",
      "2024-03-01t10:00:00Z",
      "2024-03-01T10:00:00z",
      "2024-03-01T10:00:00Z ",
      " 2024-03-01T10:00:00Z",
      "2024-03-01T10:00:00.Z",
      "2024-03-01T10:00:00.5",
      "2024-03-01T10:00:00+0200",
      "2024-03-01T10:00:00+2:00",
      "2024-03-01T10:00:00+24:00",
      "2024-03-01T10:00:00+02:60",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-13-10T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "2024-03-01T24:00:00Z",
      "2024-03-01T23:60:00Z",
      "2024-03-01T23:59:60Z",
      "+2024-03-01T10:00:00Z",
      "2024-03-01T10:00:00ZZ",
      std::string_view("2024-03-01T10:00:00\0Z", 21),
  };
  for (std::string_view c : cases) EXPECT_EQ(ParseRFC3339(c), std::nullopt) << c;
}

TEST(TimeParseTest, LocalDateTimeAndDateOnly) {
  // With no zone in the text the fields are taken as UTC, and a text that does name a zone is
  // refused.
  EXPECT_EQ(Show(ParseLocalDateTime("2024-03-01T10:00:00.25")), "2024-03-01T10:00:00.25Z");
  EXPECT_EQ(Show(ParseLocalDateTime("2024-03-01T10:00:00")), "2024-03-01T10:00:00Z");
  EXPECT_EQ(ParseLocalDateTime("2024-03-01T10:00:00Z"), std::nullopt);
  EXPECT_EQ(ParseLocalDateTime("2024-03-01T10:00:00+02:00"), std::nullopt);
  EXPECT_EQ(ParseLocalDateTime("2023-02-29T10:00:00"), std::nullopt);
  EXPECT_EQ(ParseLocalDateTime("2024-03-01"), std::nullopt);

  EXPECT_EQ(Show(ParseDateOnly("2024-03-01")), "2024-03-01T00:00:00Z");
  EXPECT_EQ(Show(ParseDateOnly("2024-02-29")), "2024-02-29T00:00:00Z");
  EXPECT_EQ(ParseDateOnly("2023-02-29"), std::nullopt);
  EXPECT_EQ(ParseDateOnly("2024-03-01T00:00:00Z"), std::nullopt);
  EXPECT_EQ(ParseDateOnly("03/01/2024"), std::nullopt);
  EXPECT_EQ(ParseDateOnly("2024-03-1"), std::nullopt);
}

TEST(TimeParseTest, FormatAndParseRoundTrip) {
  // The 2262 text ending in 808 is one nanosecond past what a signed 64-bit nanosecond count from
  // 1970 can hold, and the 1677 text is one below its minimum. Instants must stay wider than that
  // for these to survive.
  const char* texts[] = {"1970-01-01T00:00:00Z",           "1969-07-20T20:17:40.000000001Z",
                         "2262-04-11T23:47:16.854775808Z", "2262-04-12T00:00:00Z",
                         "1677-09-21T00:12:43.145224191Z", "0001-01-01T00:00:00Z",
                         "9999-12-31T23:59:59.999999999Z"};
  for (const char* text : texts) EXPECT_EQ(FormatRFC3339Nano(At(text)), text);
}

TEST(CivilTest, AgreesWithTheStandardCalendar) {
  using namespace std::chrono;
  // Years -32767..32767 are what std::chrono can check; cover them densely.
  const int64_t lo = sys_days{year{-32767} / 1 / 1}.time_since_epoch().count();
  const int64_t hi = sys_days{year{32767} / 12 / 31}.time_since_epoch().count();
  // Steps of 7919 days, a little under 22 years, make the samples fall on changing months and days
  // on both sides of 1970.
  for (int64_t d = lo; d <= hi; d += 7919) {
    const year_month_day ymd{sys_days{days{d}}};
    const Instant t = Instant(sys_days{days{d}}) + hours(13) + minutes(5) + seconds(7);
    const CivilTime c = ToCivil(t);
    ASSERT_EQ(c.year, static_cast<int>(ymd.year())) << d;
    ASSERT_EQ(c.month, static_cast<int>(static_cast<unsigned>(ymd.month()))) << d;
    ASSERT_EQ(c.day, static_cast<int>(static_cast<unsigned>(ymd.day()))) << d;
    // 13:05:07 is 47107 seconds into the day. For days before 1970 the count is negative, so this
    // also checks that the time of day comes out as a positive remainder.
    ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second, 13 * 3600 + 5 * 60 + 7);
    ASSERT_EQ(FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, 0), t) << d;
  }
}

// Month 0 is December of the year before and day 0 the last day of the month before. Month -23 of
// 2024 counts back from there: -11 is January 2023, so -23 is January 2022.
TEST(CivilTest, FromCivilCarriesOverflowingFields) {
  EXPECT_EQ(Show(FromCivil(2024, 13, 1, 0, 0, 0, 0)), "2025-01-01T00:00:00Z");
  EXPECT_EQ(Show(FromCivil(2024, 0, 1, 0, 0, 0, 0)), "2023-12-01T00:00:00Z");
  EXPECT_EQ(Show(FromCivil(2024, 3, 0, 0, 0, 0, 0)), "2024-02-29T00:00:00Z");
  EXPECT_EQ(Show(FromCivil(2024, 2, 30, 0, 0, 0, 0)), "2024-03-01T00:00:00Z");
  EXPECT_EQ(Show(FromCivil(2024, 12, 31, 23, 59, 60, 0)), "2025-01-01T00:00:00Z");
  EXPECT_EQ(Show(FromCivil(2024, 1, 1, 0, 0, 0, -1)), "2023-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Show(FromCivil(2024, -23, 1, 0, 0, 0, 0)), "2022-01-01T00:00:00Z");
  const int64_t big = std::numeric_limits<int64_t>::max();
  // These amounts overflow 64 bits once scaled to days or seconds, so the arithmetic has to detect
  // that and return nothing instead of wrapping to a plausible date.
  EXPECT_EQ(FromCivil(big, 1, 1, 0, 0, 0, 0), std::nullopt);
  EXPECT_EQ(FromCivil(2024, 1, big, 0, 0, 0, 0), std::nullopt);
  EXPECT_EQ(FromCivil(2024, 1, 1, -big, 0, 0, 0), std::nullopt);
  // The smallest whole second itself is still in range.
  EXPECT_NE(FromCivil(1970, 1, 1, 0, 0, std::numeric_limits<int64_t>::min(), 0), std::nullopt);
}

// Years and months move first with the day number kept, and a day the month lacks then runs over
// instead of being clamped. January 31 plus one month is February 31, which is March 2 in 2024
// with its 29-day February and March 3 in 2023.
TEST(CivilTest, AddCalendarCarriesTheDayOfMonthForward) {
  struct Case {
    const char* from;
    int64_t years, months, days;
    const char* want;
  };
  const Case cases[] = {
      {"2024-01-31T08:00:00Z", 0, 1, 0, "2024-03-02T08:00:00Z"},
      {"2023-01-31T08:00:00Z", 0, 1, 0, "2023-03-03T08:00:00Z"},
      {"2024-02-29T12:00:00Z", 1, 0, 0, "2025-03-01T12:00:00Z"},
      {"2024-03-31T00:00:00Z", 0, -1, 0, "2024-03-02T00:00:00Z"},
      {"2024-03-01T10:00:00Z", 0, 0, -3, "2024-02-27T10:00:00Z"},
      {"2024-03-01T10:00:00Z", 0, 0, 14, "2024-03-15T10:00:00Z"},
      {"2024-12-15T10:00:00.123Z", 0, 1, 0, "2025-01-15T10:00:00.123Z"},
      {"2024-01-15T00:00:00Z", 0, -13, 0, "2022-12-15T00:00:00Z"},
      {"2024-01-15T00:00:00Z", 1, -12, 0, "2024-01-15T00:00:00Z"},
      // The largest relative amounts still resolve.
      {"2024-03-01T10:00:00Z", 1000000, 0, 0, "1002024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00Z", -1000000, 0, 0, "-997976-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00Z", 0, 1000000, 0, "85357-07-01T10:00:00Z"},
      {"2024-03-01T10:00:00Z", 0, 0, 7000000, "21189-07-07T10:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(AddCalendar(At(c.from), c.years, c.months, c.days)), c.want)
        << c.from << " + " << c.years << "y " << c.months << "m " << c.days << "d";
  }
}

TEST(CivilTest, AddCalendarRefusesResultsOutOfRange) {
  const Instant t = At("2024-03-01T10:00:00Z");
  const int64_t big = std::numeric_limits<int64_t>::max();
  const int64_t small = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(AddCalendar(t, big, 0, 0), std::nullopt);
  EXPECT_EQ(AddCalendar(t, small, 0, 0), std::nullopt);
  EXPECT_EQ(AddCalendar(t, 0, big, 0), std::nullopt);
  EXPECT_EQ(AddCalendar(t, 0, 0, small), std::nullopt);
  EXPECT_EQ(AddCalendar(t, big, big, big), std::nullopt);
  // Hundreds of millions of years are still fine.
  EXPECT_EQ(Show(AddCalendar(t, 200000000000, 0, 0)), "200000002024-03-01T10:00:00Z");
}

TEST(CivilTest, ClampsInstantsBeyondTheRange) {
  // The cast must come before the shift, since shifting a plain int by 120 is undefined. The
  // result is about 1.3e27 seconds, far beyond a 64-bit count of seconds.
  const Instant huge{WideNanoseconds(static_cast<__int128>(1) << 120)};
  const CivilTime c = ToCivil(huge);
  EXPECT_GT(c.year, 292000000000);
  // Clamping goes to the last nanosecond of the range, not to the start of its last second.
  EXPECT_EQ(c.nanosecond, 999999999);
  std::string out;
  EXPECT_FALSE(FormatRFC3339NanoChecked(huge, out));
  // Unlike ToCivil, AddCalendar does not clamp: a start beyond the range gives no result.
  EXPECT_EQ(AddCalendar(huge, 0, 0, 1), std::nullopt);
}

TEST(HTTPDateTest, ReadsTheThreeForms) {
  // The same instant in each accepted layout. Names match in any case, the single-digit day of the
  // comma-less form may have one or two spaces before it, and UTC is taken as well as GMT.
  const char* forms[] = {
      "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 UTC",
      "Sun Nov  6 08:49:37 1994",      "Sun Nov 6 08:49:37 1994",        "sun, 06 NOV 1994 08:49:37 GMT",
  };
  for (const char* f : forms) {
    EXPECT_EQ(Show(ParseHTTPDate(f)), "1994-11-06T08:49:37Z") << f;
  }
  EXPECT_EQ(Show(ParseHTTPDate("Thu Nov 16 08:49:37 2023")), "2023-11-16T08:49:37Z");
  // Two-digit years split between 68 and 69: 68 becomes 2068 and 69 becomes 1969.
  EXPECT_EQ(Show(ParseHTTPDate("Thursday, 01-Mar-68 00:00:00 GMT")), "2068-03-01T00:00:00Z");
  EXPECT_EQ(Show(ParseHTTPDate("Saturday, 01-Mar-69 00:00:00 GMT")), "1969-03-01T00:00:00Z");
}

TEST(HTTPDateTest, RejectsOtherTexts) {
  // The weekday style is tied to the layout: a short name does not go with the dashed date, nor a
  // full name with the spaced one. Impossible dates such as 31 Feb are refused, not carried into
  // March.
  const char* cases[] = {
      "",
      "120",
      "2024-03-01T10:00:00Z",
      "Sun, 06 Nov 1994 08:49:37 PST",
      "Sun, 06 Nov 1994 08:49:37",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Fun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nox 1994 08:49:37 GMT",
      "Sun, 31 Feb 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT extra",
      "Sun, 06-Nov-94 08:49:37 GMT",
      "Sunday, 06 Nov 1994 08:49:37 GMT",
      "Sun Nov 106 08:49:37 1994",
      "Sun Nov  6 08:49:37 94",
  };
  for (const char* c : cases) EXPECT_EQ(ParseHTTPDate(c), std::nullopt) << c;
}

class LocalLogTimeTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied into a string because later setenv calls may invalidate the pointer that getenv
    // returned.
    if (had_tz_) saved_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it last read from TZ, so it must be told to read the restored
    // value; otherwise later tests could run in this test's zone.
    tzset();
  }
  static void UseZone(const char* posix_tz) {
    setenv("TZ", posix_tz, 1);
    tzset();
  }

 private:
  // Kept apart from the saved text because an unset TZ and an empty one are different settings,
  // and TearDown has to bring back the right one.
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(LocalLogTimeTest, WritesMillisecondsAndTheZoneOffset) {
  using namespace std::chrono;
  // 2024-03-01T10:00:00.9999Z: the milliseconds are cut, not rounded.
  const system_clock::time_point t = sys_days{year{2024} / 3 / 1} + hours(10) + microseconds(999900);
  UseZone("UTC0");
  EXPECT_EQ(FormatLocalLogTime(t), "2024-03-01T10:00:00.999Z");
  UseZone("ABC-2:30");  // POSIX sign: east of Greenwich
  EXPECT_EQ(FormatLocalLogTime(t), "2024-03-01T12:30:00.999+02:30");
  // A positive POSIX offset lies west of Greenwich, so 10:00 UTC less 11 hours is 23:00 on the day
  // before, the leap day.
  UseZone("XYZ11");
  EXPECT_EQ(FormatLocalLogTime(t), "2024-02-29T23:00:00.999-11:00");
  // Milliseconds keep their three digits even when zero, unlike the trimmed fraction of
  // FormatRFC3339Nano.
  EXPECT_EQ(FormatLocalLogTime(t - microseconds(999900)), "2024-02-29T23:00:00.000-11:00");
}

}  // namespace
}  // namespace palimbra::text
