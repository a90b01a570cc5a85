#include "text/casefold.h"

#include <gtest/gtest.h>

#include <string>

namespace palimbra::text {
namespace {

struct MapCase {
  std::string in;
  std::string want;
};

TEST(CaseTest, ToLower) {
  const MapCase cases[] = {
      {"", ""},
      {"HeLLo, World 42", "hello, world 42"},
      {"ÀÉÎ", "àéî"},
      {"ΣΑΣ", "σασ"},  // simple mapping: no final-sigma rule
      {"İ", "i"},      // dotted capital I maps to plain i
      {"Ǆ", "ǆ"},
      {"ẞ", "ß"},
      {"ÅNGSTRÖM😀", "ångström😀"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // one per bad byte
      {"\xc3", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(CaseTest, ToUpper) {
  const MapCase cases[] = {
      {"hello, world 42", "HELLO, WORLD 42"},
      {"àéî", "ÀÉÎ"},
      {"straße", "STRAßE"},  // no one-to-one upper case for ß
      {"ǆ", "Ǆ"},
      {"ÿ", "Ÿ"},  // U+00FF maps outside Latin-1, to U+0178
      {"\xfe"
       "x",
       "\xef\xbf\xbd"
       "X"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUpper(c.in), c.want) << c.in;
}

TEST(CaseTest, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"go", "gopher", false},
      {"ÀB", "àb", true},
      {"\xe2\x84\xaa", "k", true},  // Kelvin sign
      {"ſ", "S", true},             // long s
      {"straße", "STRASSE", false},
      {"straße", "STRAẞE", true},
      {"é", "e", false},
      {"\xff", "\xfe", true},  // both read as U+FFFD
      {"\xff", "\xef\xbf\xbd", true},
      {"a", "a\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

TEST(CaseTest, ValidUTF8) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("ascii"));
  EXPECT_TRUE(ValidUTF8("日本😀é"));
  EXPECT_TRUE(ValidUTF8("\xef\xbf\xbd"));
  EXPECT_TRUE(ValidUTF8("\xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(ValidUTF8("\xff"));
  EXPECT_FALSE(ValidUTF8("ab\xc3"));
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));
  EXPECT_FALSE(ValidUTF8("\xe0\x80\xaf"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));
  EXPECT_FALSE(ValidUTF8("\x80"));
}

}  // namespace
}  // namespace palimbra::text
