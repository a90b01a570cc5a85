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

// Full mappings: what text cased by an application looks like when stored.
TEST(CaseTest, FullLower) {
  // Greek: capital sigma \u03a3, small sigma \u03c3, final sigma \u03c2;
  // alpha \u0391/\u03b1, omicron \u039f/\u03bf.
  const MapCase cases[] = {
      {"", ""},
      {"HeLLo 42", "hello 42"},
      {"\u0130STANBUL", "i\u0307stanbul"},                           // no Turkish rule: dotted I keeps its dot
      {"\u039f\u03a3", "\u03bf\u03c2"},                              // a word's last letter
      {"\u039f\u03a3 \u039f\u03a3.", "\u03bf\u03c2 \u03bf\u03c2."},  // before a space and a full stop
      {"\u03a3\u0391", "\u03c3\u03b1"},                              // a word's first letter
      {"\u03a3", "\u03c3"},                                          // alone: nothing cased before it
      {"\u0391\u03a3'\u0391", "\u03b1\u03c3'\u03b1"},                // case-ignorable, then a letter
      {"\u0391'\u03a3", "\u03b1'\u03c2"},                            // letter, then case-ignorable
      {"\u0391\u03a3\u0301", "\u03b1\u03c2\u0301"},                  // a combining accent after it
      {"1\u03a3", "1\u03c3"},                                        // digits are not cased
      {"a\u03a3", "a\u03c2"},                                        // ASCII letters are
      {"\u03a3\u03a3", "\u03c3\u03c2"},
      {"\u01c4", "\u01c6"},
      // U+0345 is both cased and case-ignorable; it counts as ignorable.
      {"\u03a3\u03a3\u0345", "\u03c3\u03c2\u0345"},
      {"\u0345\u03a3", "\u0345\u03c3"},
      // An ill-formed byte is neither cased nor case-ignorable.
      {"a\xff\u03a3", "a\xef\xbf\xbd\u03c3"},
  };
  for (const auto& c : cases) EXPECT_EQ(FullLower(c.in), c.want) << c.in;
}

TEST(CaseTest, FullUpper) {
  const MapCase cases[] = {
      {"", ""},
      {"straße", "STRASSE"},
      {"\ufb01le", "FILE"},  // ligature fi
      {"\ufb03", "FFI"},     // ligature ffi: three characters from one
      {"ŉ", "\u02bcN"},
      {"ΐ", "\u0399\u0308\u0301"},
      {"\u1fb3", "\u0391\u0399"},  // iota subscript becomes a capital iota
      {"ǆ", "Ǆ"},
      {"ÿ", "Ÿ"},
      {"i", "I"},  // no Turkish rule
      {"\xfe"
       "x",
       "\xef\xbf\xbd"
       "X"},
  };
  for (const auto& c : cases) EXPECT_EQ(FullUpper(c.in), c.want) << c.in;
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
