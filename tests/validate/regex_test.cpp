// The regex shape scanner, its excerpt, and the policy findings for regex
// comparisons.

#include "validate/regex.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "validate/test_util.h"

namespace palimbra::validate {
namespace {

// Feeds the scanner tables of patterns and offsets, then checks what is built on it: the message
// text, the policy findings and the running time on multi-megabyte input. The path under test is
// that UnsafeRegexShape quotes the offending group, describeUnsafeRegex wraps a cut excerpt of it
// in a message, and checkRegexPolicy reports that message as a finding. The message and policy
// tests share kTail, so a change of wording shows up in both. An empty expected shape in the first
// table means the pattern must be accepted.
struct ShapeRow {
  std::string pattern;
  std::string shape;  // empty: safe
};

// A group is flagged when it is repeated without an upper bound and something inside it is too. So
// "(a{1,20})+" passes because the inside is bounded, "(a+){2,5}" passes because the outside is,
// and "((a+){2,5})+" fails since a+ still counts through the bounded group between. The quoted
// shape includes a trailing lazy or possessive mark. Escaped brackets, class members and malformed
// braces such as "{,5}" are literals, and of nested candidates the one that closes first is
// quoted.
TEST(UnsafeRegexShapeTest, AcceptAndRejectTable) {
  const std::vector<ShapeRow> rows = {
      {"(a+)+", "(a+)+"},
      {"(a*)*b", "(a*)*"},
      {"x(a+)*?y", "(a+)*?"},
      {"x(a+)++y", "(a+)++"},
      {"((ab)*c)+", "((ab)*c)+"},
      {"(a{1,})+", "(a{1,})+"},
      {"(a{1,20})+", ""},
      {"(a+){2,5}", ""},
      {"((a+){2,5})+", "((a+){2,5})+"},
      {"((a+))+", "((a+))+"},
      {"(a+){2,}", "(a+){2,}"},
      {"(a+){2,}?", "(a+){2,}?"},
      {"(?:a+)+", "(?:a+)+"},
      {"(a|b)*", ""},
      {"a+b*", ""},
      {"[(a+)]+", ""},
      {"[]a+(]+", ""},
      {"[^](a+)+]", ""},
      {"[\\](a+)+]", ""},
      {"\\(a+\\)+", ""},
      {"(a\\+)+", ""},
      {"{,5}", ""},
      {"a{x}", ""},
      {"(a{,5})+", ""},
      {"(a{1)+", ""},
      {"(a{1,x})+", ""},
      {"(a{})+", ""},
      {"))(a+)+", "(a+)+"},
      {"(a+)+)", "(a+)+"},
      {"(((", ""},
      {"(a+", ""},
      {"[unterminated(a+)+", ""},
      {"trailing\\", ""},
      {"(a?)+", ""},
      {"(a+)?", ""},
      {"(a+)", ""},
      {"(x(a+))*", "(x(a+))*"},
      {"(b)(a+)+", "(a+)+"},
      // The quoted group starts where its own "(" stands, whatever opened
      // and closed before it.
      {"((a)(b+)+)", "(b+)+"},
      {"(x)((a+))+", "((a+))+"},
      {"(\\()(a+)+", "(a+)+"},
      {"([(]a+)+", "([(]a+)+"},
      {"(a)+(b+)+", "(b+)+"},
      {"((a+)b)+c", "((a+)b)+"},
      {"))((a+)+)", "(a+)+"},
      {"(a{1,2})((c)(d+))*", "((c)(d+))*"},
      {"", ""},
  };
  for (const ShapeRow& r : rows) {
    auto got = UnsafeRegexShape(r.pattern);
    if (r.shape.empty()) {
      EXPECT_FALSE(got.has_value()) << r.pattern << " flagged " << std::string(got.value_or(""));
    } else {
      // The assertion must come before the dereference below; a failure here ends the test, so
      // later rows go unchecked.
      ASSERT_TRUE(got.has_value()) << r.pattern;
      EXPECT_EQ(*got, r.shape) << r.pattern;
    }
  }
}

// The end is one past the quantifier, including a lazy or possessive suffix: in "a{3,}+" the brace
// opens at 1 and closes at 4, the plus is at 5, so the end is 6. With no quantifier the end equals
// the start, even for a start beyond the text.
TEST(QuantifierAtTest, Forms) {
  struct Row {
    std::string pattern;
    size_t at;
    QuantifierKind kind;
    size_t end;
  };
  const std::vector<Row> rows = {
      {"a*", 1, QuantifierKind::kUnbounded, 2},     {"a+?", 1, QuantifierKind::kUnbounded, 3},
      {"a?", 1, QuantifierKind::kBounded, 2},       {"a??", 1, QuantifierKind::kBounded, 3},
      {"a{3}", 1, QuantifierKind::kBounded, 4},     {"a{3,}", 1, QuantifierKind::kUnbounded, 5},
      {"a{3,}+", 1, QuantifierKind::kUnbounded, 6}, {"a{3,10}x", 1, QuantifierKind::kBounded, 7},
      {"a{,3}", 1, QuantifierKind::kNone, 1},       {"a{3", 1, QuantifierKind::kNone, 1},
      {"a{3,", 1, QuantifierKind::kNone, 1},        {"a{3,4", 1, QuantifierKind::kNone, 1},
      {"a{3x}", 1, QuantifierKind::kNone, 1},       {"ab", 1, QuantifierKind::kNone, 1},
      {"a", 1, QuantifierKind::kNone, 1},           {"a", 7, QuantifierKind::kNone, 7},
  };
  for (const Row& r : rows) {
    const Quantifier q = quantifierAt(r.pattern, r.at);
    EXPECT_EQ(q.kind, r.kind) << r.pattern;
    EXPECT_EQ(q.end, r.end) << r.pattern;
  }
}

// The result is the offset just past the closing bracket. A "]" directly after "[" or "[^" is a
// member, so "[]a]d" closes at 3 and gives 4.
TEST(EndOfCharClassTest, Members) {
  EXPECT_EQ(endOfCharClass("[abc]d", 0), 5u);
  EXPECT_EQ(endOfCharClass("[]a]d", 0), 4u);
  EXPECT_EQ(endOfCharClass("[^]a]d", 0), 5u);
  EXPECT_EQ(endOfCharClass("[a\\]b]d", 0), 6u);
  EXPECT_EQ(endOfCharClass("[abc", 0), 4u);
  // A backslash as the last byte has nothing to escape; the result must stay at the length, 3, and
  // not step past it.
  EXPECT_EQ(endOfCharClass("[a\\", 0), 3u);
}

const std::string kTail =
    " nests an unbounded quantifier inside a quantified group, which can take exponential time "
    "to evaluate; rewrite it with a bounded repetition such as {1,20}";

TEST(DescribeUnsafeRegexTest, Excerpt) {
  EXPECT_EQ(describeUnsafeRegex("(a+)+"), "regex pattern (a+)+" + kTail);
  const std::string forty = "(" + std::string(36, 'a') + "+)+";  // 40 bytes
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(describeUnsafeRegex(forty), "regex pattern " + forty + kTail);
  const std::string fortyOne = "(" + std::string(37, 'a') + "+)+";
  // One byte over the limit (1 + 37 + 3 = 41): the final "+" is dropped and the ellipsis stands in
  // for it.
  EXPECT_EQ(describeUnsafeRegex(fortyOne), "regex pattern " + fortyOne.substr(0, 40) + "\u2026" + kTail);
  // A two-byte character across the cut is left out whole rather than split.
  const std::string split = "(" + std::string(38, 'a') + "\u00e9+)+";  // é at bytes 39-40
  // Cutting at 40 would keep byte 39 and lose byte 40 of the same character, so the excerpt ends
  // at 39 bytes: the bracket and 38 letters.
  EXPECT_EQ(describeUnsafeRegex(split), "regex pattern (" + std::string(38, 'a') + "\u2026" + kTail);
  // A character that ends exactly at the cut is kept.
  const std::string fits = "(" + std::string(37, 'a') + "\u00e9+)+";  // é at bytes 38-39
  EXPECT_EQ(describeUnsafeRegex(fits), "regex pattern (" + std::string(37, 'a') + "\u00e9\u2026" + kTail);
  // Stray continuation bytes are not a character to protect: cut at 40.
  const std::string stray = "(" + std::string(38, 'a') + "\x80\x80\x80+)+";
  // Backing up from the cut meets only continuation bytes and then a plain letter, with no lead
  // byte, so the cut is not moved.
  EXPECT_EQ(describeUnsafeRegex(stray), "regex pattern " + stray.substr(0, 40) + "\u2026" + kTail);
}

TEST(DescribeUnsafeRegexTest, FoundShapeIsCut) {
  const std::string pattern = "^(" + std::string(60, 'x') + "+)*$";
  auto shape = UnsafeRegexShape(pattern);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->size(), 64u);
  EXPECT_EQ(describeUnsafeRegex(*shape), "regex pattern (" + std::string(39, 'x') + "\u2026" + kTail);
}

// Runs the regex policy check alone on a hand-built comparison, so the pattern needs no JSON
// escaping. The policy text is spliced in as members of the "policy" object and may be empty. Both
// fields list regex as an operator, which leaves the policy as the only source of findings.
std::vector<std::string> Policy(std::string_view policy, std::string_view field, const std::string& pattern) {
  auto cfg =
      testutil::Cfg(fmt::format(R"({{"entity":"e","fields":[{{"name":"name","type":"string","operators":["regex"]}},)"
                                R"({{"name":"code","type":"string","operators":["regex"]}}],"policy":{{{}}}}})",
                                policy));
  auto node = std::make_shared<ast::Condition>();
  node->Type = "comparison";
  node->Field = std::string(field);
  node->Operator = "regex";
  node->Value = ast::Value{"string", json::Value::String(pattern), "", 0};
  std::vector<std::string> out;
  for (const ValidationError& e : checkRegexPolicy(*cfg, "filter.children[0]", *node)) {
    out.push_back(fmt::format("{}|{}|{}|{}", Word(e.Code), e.Path, e.Field, e.Message));
  }
  return out;
}

TEST(CheckRegexPolicyTest, Rules) {
  EXPECT_TRUE(Policy("", "name", "^ab+c$").empty());
  // Deny wins over allow: a name on both lists yields the denial and nothing about the allow list.
  EXPECT_EQ(
      Policy(R"("denyRegexOn":["name"],"allowRegexOn":["name"])", "name", "abc"),
      std::vector<std::string>{R"(regex_denied|filter.children[0]|name|regex is denied on field "name" by policy)"});
  EXPECT_EQ(
      Policy(R"("allowRegexOn":["code","other"])", "name", "abc"),
      std::vector<std::string>{
          R"(regex_not_allowed|filter.children[0]|name|regex is not enabled on field "name" (policy.allowRegexOn lists: code, other))"});
  EXPECT_TRUE(Policy(R"("allowRegexOn":["code","name"])", "name", "abc").empty());
  // Denied and too long: both, in that order.
  EXPECT_EQ(
      Policy(R"("denyRegexOn":["name"],"maxRegexLength":10)", "name", "(a+)+bbbbbb"),
      (std::vector<std::string>{R"(regex_denied|filter.children[0]|name|regex is denied on field "name" by policy)",
                                "regex_pattern_long|filter.children[0]|name|regex pattern is 11 characters, above "
                                "the limit of 10"}));
  // The limit is inclusive. The 11-byte pattern above also contains (a+)+ but draws no shape
  // finding, because an over-long pattern is not examined further.
  EXPECT_TRUE(Policy(R"("maxRegexLength":10)", "name", "abcdefghij").empty());
  // The default limit is 256 bytes; -1 lifts it, and then the shape is examined.
  EXPECT_TRUE(Policy("", "name", std::string(256, 'a')).empty());
  EXPECT_EQ(Policy("", "name", std::string(257, 'a')).size(), 1u);
  EXPECT_EQ(Policy(R"("maxRegexLength":-1)", "name", std::string(5000, 'a') + "(a+)+"),
            std::vector<std::string>{"regex_unsafe|filter.children[0]|name|regex pattern (a+)+" + kTail});
}

TEST(CheckRegexPolicyTest, NonTextPayloadIsLeftToValueChecks) {
  auto cfg = testutil::Cfg(R"({"entity":"e","fields":[{"name":"name","type":"string","operators":["regex"]}],)"
                           R"("policy":{"denyRegexOn":["name"]}})");
  auto node = std::make_shared<ast::Condition>();
  node->Type = "comparison";
  node->Field = "name";
  node->Operator = "regex";
  node->Value = ast::Value{"number", json::Value::Number(3), "", 0};
  const auto errs = checkRegexPolicy(*cfg, "filter", *node);
  // Denial depends on the field alone, so it is reported even for a number; length and shape
  // checks have no text to work on and add nothing.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Code, Finding::RegexDenied);
}

// Patterns built to make a naive scanner rescan: each must finish in time
// proportional to its length.
TEST(UnsafeRegexShapeTest, HostilePatternsStayLinear) {
  const size_t n = 4 << 20;
  std::vector<std::string> patterns;
  patterns.push_back(std::string(n, '('));
  patterns.push_back(std::string(n, ')'));
  std::string braces;
  while (braces.size() < n) braces += "{1111111111";
  patterns.push_back(braces);
  std::string groups;
  while (groups.size() < n) groups += "(a{1,9})";
  patterns.push_back(groups);
  std::string classes;
  while (classes.size() < n) classes += "[(";
  // The first "[" opens a class that is not closed, so the rest of the text belongs to it and no
  // group is seen.
  patterns.push_back(classes);
  std::string nested(n / 2, '(');
  nested += std::string(n / 2, ')');
  // About two million levels deep, so a scanner that used call stack for each level would risk
  // exhausting it.
  patterns.push_back(nested);
  std::string digits = "(a+){" + std::string(n, '1');
  // The group does contain an unbounded quantifier, but the count after it has no closing brace,
  // so nothing repeats the group and the pattern is accepted.
  patterns.push_back(digits);
  for (const std::string& p : patterns) {
    const auto start = std::chrono::steady_clock::now();
    auto shape = UnsafeRegexShape(p);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_FALSE(shape.has_value()) << p.substr(0, 20);
    // Generous even under sanitizers; a quadratic scan would take hours.
    EXPECT_LT(ms.count(), 5000) << p.substr(0, 20);
  }
  // Deep nesting with the danger at the innermost level is found.
  std::string deep = std::string(100000, '(') + "a+)+" + std::string(99999, ')');
  auto shape = UnsafeRegexShape(deep);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(*shape, "(a+)+");
  // ... and at the outermost, or halfway down, quoted from its own "(".
  std::string outer = std::string(100000, '(') + "a+" + std::string(100000, ')') + "+";
  shape = UnsafeRegexShape(outer);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(*shape, outer);
  std::string middle =
      "(x)" + std::string(100000, '(') + "a+" + std::string(50000, ')') + "+" + std::string(50000, ')');
  shape = UnsafeRegexShape(middle);
  ASSERT_TRUE(shape.has_value());
  // Skips "(x)" and the 50,000 outer brackets that close later; the length is 50,000 opening
  // brackets, "a+", 50,000 closing ones and the final "+".
  EXPECT_EQ(*shape, middle.substr(3 + 50000, 50000 + 2 + 50000 + 1));
}

}  // namespace
}  // namespace palimbra::validate
