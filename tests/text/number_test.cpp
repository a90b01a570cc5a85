/*
 * Pins down the text two number formatters give for doubles: one with a narrow plain range and
 * padded exponents, one for JSON with a wide plain range. Tables fix the expected text at each
 * switch between plain and exponent form. A sweep of whole numbers then compares both with
 * std::to_chars, and a last test parses the text back. The tests share only the row type, so they
 * can run in any order.
 */
#include "text/number.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace palimbra::text {
namespace {

struct NumberCase {
  double in;
  const char* want;
};

TEST(FormatGTest, SwitchesToExponentBelowTenThousandthAndFromAMillion) {
  // Digits are the shortest that read back to the same double, not six as with printf's %g:
  // 1234567 gives 1.234567e+06. Exponents have at least two digits, and negative zero keeps its
  // sign.
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {-2, "-2"},
      {0.5, "0.5"},
      {3.14, "3.14"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {12345.678, "12345.678"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {2.5e-05, "2.5e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.5e300, "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.25e-10, "-1.25e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.in), c.want) << c.want;
}

TEST(FormatGTest, NonFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(FormatG(inf), "+Inf");
  EXPECT_EQ(FormatG(-inf), "-Inf");
  EXPECT_EQ(FormatG(std::nan("")), "NaN");
  // The sign bit of a NaN must not reach the text, unlike the sign of an infinity.
  EXPECT_EQ(FormatG(-std::nan("")), "NaN");
}

TEST(JSONNumberTest, PlainBetweenOneMillionthAndTenToTheTwentyOne) {
  // Unlike FormatG, negative zero loses its sign and exponents are not padded: 1e-7, not 1e-07.
  // Large plain values end in zeros after the shortest digits.
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {100, "100"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {1000000, "1000000"},
      {0.000001, "0.000001"},
      {-0.0000015, "-0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.23e-18, "1.23e-18"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJSONNumber(c.in), c.want) << c.want;
}

// Whole numbers take a shorter path; their text must be the shortest
// round-trip fixed form all the same, on both sides of every switch: the
// exponent form from a million (messages) and the end of exact integers.
TEST(JSONNumberTest, WholeNumbersAsTheShortestFixedForm) {
  // Without a precision, to_chars writes the shortest digits that round-trip. It adds no
  // terminator, so the string ends at res.ptr.
  auto fixed = [](double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
  };
  std::vector<double> whole = {1,
                               -1,
                               7,
                               10,
                               100,
                               123,
                               999999,
                               1e6,
                               -999999,
                               -1e6,
                               1e15,
                               -1e15,
                               4503599627370497.0,
                               9007199254740991.0,
                               9007199254740992.0,
                               -9007199254740992.0,
                               9007199254740994.0,
                               1e20};
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Drawing the digit count first keeps short numbers common. At most 15 digits stays below
    // 2^53, so each value is an exact integer.
    const int digits = 1 + static_cast<int>(rng() % 15);
    double v = static_cast<double>(rng() % static_cast<uint64_t>(std::pow(10.0, digits)));
    whole.push_back(i % 2 ? v : -v);
  }
  for (double v : whole) {
    // A draw of 0 may be negated to -0.0, which to_chars writes as "-0" but JSON as "0"; both
    // zeros are checked below.
    if (v == 0) continue;
    EXPECT_EQ(FormatJSONNumber(v), fixed(v)) << v;
    if (std::fabs(v) < 1e6) EXPECT_EQ(FormatG(v), fixed(v)) << v;
  }
  EXPECT_EQ(FormatG(1e6), "1e+06");
  EXPECT_EQ(FormatG(-1e6), "-1e+06");
  EXPECT_EQ(FormatG(-0.0), "-0");
  EXPECT_EQ(FormatJSONNumber(-0.0), "0");
  EXPECT_EQ(FormatJSONNumber(12.5), "12.5");
}

TEST(JSONNumberTest, NonFiniteIsRejectedByCheckAndNeverBreaksTheDocument) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(IsFiniteNumber(inf));
  EXPECT_FALSE(IsFiniteNumber(std::nan("")));
  EXPECT_TRUE(IsFiniteNumber(1.7976931348623157e308));
  // The infinity becomes null and the text already in the string is kept, so the array can go on.
  std::string out = "[";
  AppendJSONNumber(out, inf);
  out += ",";
  AppendJSONNumber(out, 2.5);
  EXPECT_EQ(out, "[null,2.5");
}

TEST(JSONNumberTest, RoundTripsThroughStrtod) {
  // Equality is exact, with no tolerance. 4.9e-324 reads as the smallest subnormal, the same
  // double as 5e-324.
  const double values[] = {0.1, 1.0 / 3, 2.0 / 3e-10, 6.02214076e23, 4.9e-324, 123456789.125, 1e-6, 9.999999e-7};
  for (double v : values) {
    EXPECT_EQ(std::strtod(FormatJSONNumber(v).c_str(), nullptr), v);
    EXPECT_EQ(std::strtod(FormatG(v).c_str(), nullptr), v);
  }
}

}  // namespace
}  // namespace palimbra::text
