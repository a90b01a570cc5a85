#include "text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace palimbra::text {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, EscapesLikeMessageTemplates) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable non-ASCII text and emoji stay readable.
      {"héllo 日本 😀", "\"héllo 日本 😀\""},
      // A well-formed U+FFFD is an ordinary printable symbol.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteTest, EscapesEachIllFormedByte) {
  const QuoteCase cases[] = {
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated two-byte sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82x\"", R"("\xe2\x82x\"")"},            // broken sequence then ASCII
      {"ok\xa9é", "\"ok\\xa9é\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteTest, EscapesInvisibleCodePoints) {
  const QuoteCase cases[] = {
      {"\xc2\x85", R"("\u0085")"},              // NEL, a C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xe2\x80\xa9", R"("\u2029")"},          // paragraph separator
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xef\xbf\xbf", R"("\uffff")"},          // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteTest, AppendsAfterExistingText) {
  std::string out = "field ";
  AppendQuoted(out, "a\tb");
  EXPECT_EQ(out, R"(field "a\tb")");
}

TEST(QuoteMetaTest, EscapesEveryMetacharacterOnly) {
  const QuoteCase cases[] = {
      {"", ""},
      {"A.B", R"(A\.B)"},
      {R"(\.+*?()|[]{}^$)", R"(\\\.\+\*\?\(\)\|\[\]\{\}\^\$)"},
      {"a-b/c#d é", "a-b/c#d é"},
      {"\xff.", "\xff\\."},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteMeta(c.in), c.want) << c.in;
}

TEST(QuoteTest, IsPrintFollowsCategories) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint(U'é'));
  EXPECT_TRUE(IsPrint(0x0301));  // combining mark
  EXPECT_FALSE(IsPrint('\n'));
  EXPECT_FALSE(IsPrint(0x00A0));
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0x110000));
}

}  // namespace
}  // namespace palimbra::text

namespace palimbra::text {
namespace {

TEST(QuoteClippedTest, CutsLongTextsAtACharacterAndGivesTheLength) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "\"abc\""},
      {"abcd", 3, "\"abc\"... (4 bytes)"},
      {"", 0, "\"\""},
      // é is two bytes: a cut inside it backs up to its start.
      {"a\u00e9b", 2, "\"a\"... (4 bytes)"},
      {"a\u00e9b", 3, "\"a\u00e9\"... (4 bytes)"},
      // A four-byte character cut anywhere inside is left out whole.
      {"\U0001F600x", 3, "\"\"... (5 bytes)"},
      // Escapes apply to the kept part as in Quote.
      {"\n\"xyz", 2, "\"\\n\\\"\"... (5 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteClipped(c.in, c.max), c.want) << c.in;
  const std::string huge(5'000'000, 'n');
  const std::string q = QuoteClipped(huge);
  EXPECT_EQ(q, "\"" + std::string(kMaxEchoBytes, 'n') + "\"... (5000000 bytes)");
}

}  // namespace
}  // namespace palimbra::text
