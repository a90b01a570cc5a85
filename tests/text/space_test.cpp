#include "text/space.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace palimbra::text {
namespace {

// Every rune read front to back: the plain definition the trimming must
// agree with.
std::string_view TrimByEveryRune(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!IsSpaceRune(d.rune)) {
      if (begin == s.size()) begin = i;
      end = i + d.width;
    }
    i += d.width;
  }
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

TEST(SpaceTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\xA0 x \xE3\x80\x80", "x"},
      {"\xE2\x80\x8A"
       "a b"
       "\xE2\x80\xA9",
       "a b"},
      {"\xC2\x85", ""},
      {"a\xE2\x80", "a\xE2\x80"},  // a cut-off sequence is not white space
      {"\x80 ", "\x80"},           // nor is a stray continuation byte
      {"\xF0\xE2\x80\x80", "\xF0"},
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // zero-width space is not white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << c.in;
  }
}

// Random bytes drawn mostly from white space, lead and continuation bytes:
// trimming from the ends must find the same text as reading every rune.
TEST(SpaceTest, AgreesWithReadingEveryRune) {
  const std::string pieces[] = {" ",    "\t",   "\xC2", "\x85", "\xA0", "\xE2", "\x80", "\x8A", "\xA8", "\xE3",
                                "\xE1", "\x9A", "\xF0", "\x9F", "a",    "\xFF", "\xC0", "\xAF", "\x81"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (int n = length(rng); n > 0; --n) s += pieces[piece(rng)];
    ASSERT_EQ(TrimSpace(s), TrimByEveryRune(s)) << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace palimbra::text
