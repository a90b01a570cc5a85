#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "json/reader_paths.h"

namespace palimbra::json {
namespace {

// Builds depth containers, each the sole element of the one around it, in 2 * depth bytes:
// Nested(3) is "[[[]]]". Braces would not give valid JSON this way, since an object needs keys, so
// the object cases below build their text in loops.
std::string Nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// Both fields are std::string rather than char pointers so that an input can hold NUL bytes; such
// a row must pass its length explicitly.
struct SyntaxCase {
  std::string in;
  std::string want;
};

TEST(ReaderTest, SyntaxErrorsUseTheReadersWords) {
  const SyntaxCase cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\":x}", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\\qb\"", "invalid character 'q' in string escape code"},
      {"\"\\u12x4\"", "invalid character 'x' in \\u hexadecimal character escape"},
      // The offending byte of a low surrogate's escape, not the first backslash.
      {"\"\\ud83d\\uzz00\"", "invalid character 'z' in \\u hexadecimal character escape"},
      {"[\"\\ud800\"]", "invalid \\u escape: unpaired UTF-16 surrogate at offset 2"},
      {"\"\\ud800\\u0041\"", "invalid \\u escape: unpaired UTF-16 surrogate at offset 1"},
      // A lone low half is as unpaired as a lone high one, in values and keys.
      {"[\"\\udc00\"]", "invalid \\u escape: unpaired UTF-16 surrogate at offset 2"},
      {"\"ab\\\\\\u0041\\uDFFF\"", "invalid \\u escape: unpaired UTF-16 surrogate at offset 11"},
      {"{\"k\\\"\\udc00\":1}", "invalid \\u escape: unpaired UTF-16 surrogate at offset 5"},
      {"\"\\ud83d\\ude00\\udc00\"", "invalid \\u escape: unpaired UTF-16 surrogate at offset 13"},
  };
  for (const auto& c : cases) {
    auto r = ParseFirst(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

TEST(ReaderTest, ControlCharactersAndNulInStringsAreRejected) {
  // The NUL row gives its length, 5, because a std::string built from a bare literal would end at
  // the NUL and the reader would see an unterminated string instead.
  const SyntaxCase cases[] = {
      {std::string("\"a\nb\""), "invalid character '\\n' in string literal"},
      {std::string("\"a\tb\""), "invalid character '\\t' in string literal"},
      {std::string("\"a\x1f\""), "invalid character '\\x1f' in string literal"},
      {std::string("\"a\0b\"", 5), "invalid character '\\x00' in string literal"},
  };
  for (const auto& c : cases) {
    auto r = ParseFirst(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Escaped control characters are fine.
  auto ok = Parse("\"a\\nb\\u0000c\"");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->str(), std::string("a\nb\0c", 5));
}

TEST(ReaderTest, NulOutsideStringsIsAnInvalidCharacterNotTheEnd) {
  // Each length counts the NUL, so the bytes behind it reach the reader. A reader that took NUL as
  // a terminator would answer "unexpected end of JSON input" for these rows.
  const SyntaxCase cases[] = {
      {std::string("\0{}", 3), "invalid character '\\x00' looking for beginning of value"},
      {std::string("[1,\0]", 5), "invalid character '\\x00' looking for beginning of value"},
      {std::string("{\"a\"\0:1}", 8), "invalid character '\\x00' after object key"},
  };
  for (const auto& c : cases) {
    auto r = ParseFirst(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A NUL after a complete value is trailing content, not part of the value.
  std::string trailing("{\"a\":1}\0", 8);
  auto first = ParseFirst(trailing);
  ASSERT_TRUE(first.has_value());
  // The object takes bytes 0 to 6, so consumed is 7 and the NUL at index 7 is left over.
  // ParseFirst accepts that; Parse, given the same text, does not.
  EXPECT_EQ(first->consumed, 7u);
  auto whole = Parse(trailing);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), "invalid character '\\x00' after top-level value");
}

TEST(ReaderTest, InvalidUTF8InStringsIsRejectedWithItsOffset) {
  // The offset is that of the first byte of the bad sequence, counted in the whole input and not
  // within the string. In the second row the lone lead byte follows {"k":" and so sits at 6; the
  // closing quote after it is not a continuation byte.
  const SyntaxCase cases[] = {
      {"\"ab\xff\"", "invalid UTF-8 in string at offset 3"},
      {"{\"k\":\"\xc3\"}", "invalid UTF-8 in string at offset 6"},
      {"[\"\xed\xa0\x80\"]", "invalid UTF-8 in string at offset 2"},  // encoded surrogate
      {"{\"\xc0\xaf\":1}", "invalid UTF-8 in string at offset 2"},    // overlong, in a key
  };
  for (const auto& c : cases) {
    auto r = ParseFirst(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto ok = Parse("\"h\xc3\xa9llo \xf0\x9f\x98\x80\"");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->str(), "h\xc3\xa9llo \xf0\x9f\x98\x80");
  // The two escapes are halves of one character: 0x10000 + 0x3d * 0x400 + 0x200 is U+1F600, which
  // is stored as the four UTF-8 bytes below and not as two three-byte halves.
  auto pair = Parse("\"\\ud83d\\ude00\"");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->str(), "\xf0\x9f\x98\x80");
}

TEST(ReaderTest, NumbersKeepTheirLiteral) {
  auto r = Parse("[1e999, -0, 100, 0.50, 12345678901234567890123]");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& items = r->items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].literal(), "1e999");
  // The literal survives although the conversion overflows; AsDouble yields infinity instead of
  // failing the parse.
  EXPECT_TRUE(std::isinf(items[0].AsDouble()));
  EXPECT_EQ(items[1].literal(), "-0");
  // The sign bit is tested because -0.0 == 0.0 holds, so a plain comparison would not notice a
  // lost sign.
  EXPECT_TRUE(std::signbit(items[1].AsDouble()));
  EXPECT_EQ(items[2].literal(), "100");
  EXPECT_EQ(items[2].AsDouble(), 100);
  EXPECT_EQ(items[3].literal(), "0.50");
  EXPECT_EQ(items[3].AsDouble(), 0.5);
  EXPECT_EQ(items[4].literal(), "12345678901234567890123");
  EXPECT_FALSE(items[0].IsInt());
}

TEST(ReaderTest, NumbersBeyondTheDoubleRangeAreStillJSON) {
  const std::string digits400(400, '7');
  struct Case {
    std::string in;
    std::vector<std::string> literals;  // of the numbers, in document order
    size_t consumed;
  };
  const Case cases[] = {
      {"1e999", {"1e999"}, 5},
      {"-1E+400 ", {"-1E+400"}, 7},
      {digits400, {digits400}, 400},
      {"{\"a\":1e999,\"b\":[2,-3.5e-999,0.5e400],\"c\":\"1e999\"}", {"1e999", "2", "-3.5e-999", "0.5e400"}, 49},
      {"[1e999]{}", {"1e999"}, 7},
  };
  for (const auto& c : cases) {
    auto r = ParseFirst(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->consumed, c.consumed) << c.in;
    std::vector<std::string> got;
    std::vector<const Value*> todo{&r->value};
    while (!todo.empty()) {
      const Value* v = todo.back();
      todo.pop_back();
      if (v->IsNumber()) got.push_back(v->literal());
      for (auto it = v->items().rbegin(); it != v->items().rend(); ++it) todo.push_back(&*it);
      for (auto it = v->members().rbegin(); it != v->members().rend(); ++it) todo.push_back(&it->second);
    }
    EXPECT_EQ(got, c.literals) << c.in;
  }
  auto obj = Parse("{\"a\":1e999,\"c\":\"1e999\"}");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->Find("c")->str(), "1e999");
  EXPECT_TRUE(std::isinf(obj->Find("a")->AsDouble()));
  // Syntax errors around such numbers still name the original bytes.
  const SyntaxCase errors[] = {
      {"[1e999 x]", "invalid character 'x' after array element"},
      {"{\"a\":1,1e999}", "invalid character '1' looking for beginning of object key string"},
      {"[1e999,", "unexpected end of JSON input"},
      {"[1e999,tru]", "invalid character ']' looking for beginning of value"},
      // Bytes after such a number that would extend it are refused like
      // after any other number, not read as part of a new one.
      {"{\"a\":1e999.5}", "invalid character '.' after object key:value pair"},
      {"[1e400.5]", "invalid character '.' after array element"},
      {"[-1e999e5]", "invalid character 'e' after array element"},
      {"[1e999x]", "invalid character 'x' after array element"},
  };
  for (const auto& c : errors) {
    auto r = ParseFirst(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
    auto skipped = SkipValue(c.in);
    ASSERT_FALSE(skipped.has_value()) << c.in;
    EXPECT_EQ(skipped.error().message(), c.want) << c.in;
  }
  // Skipping over them (how the service finds an envelope's members) ends
  // where reading ends.
  for (const auto& c : cases) {
    auto skipped = SkipValue(c.in);
    ASSERT_TRUE(skipped.has_value()) << c.in << ": " << skipped.error().message();
    EXPECT_EQ(*skipped, c.consumed) << c.in;
  }
}

TEST(ReaderTest, ObjectsKeepOrderAndRepeatedKeys) {
  auto r = Parse("{\"b\":1,\"a\":[true,null],\"b\":\"x\"}");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->IsObject());
  // All three entries stay, the repeated "b" included; members() shows the document as written,
  // while Find settles on one entry per key.
  ASSERT_EQ(r->members().size(), 3u);
  EXPECT_EQ(r->members()[0].first, "b");
  EXPECT_EQ(r->members()[1].first, "a");
  EXPECT_EQ(r->members()[2].first, "b");
  // Find answers with the last repeat.
  ASSERT_NE(r->Find("b"), nullptr);
  EXPECT_EQ(r->Find("b")->str(), "x");
  const Value& a = r->members()[1].second;
  ASSERT_EQ(a.items().size(), 2u);
  EXPECT_TRUE(a.items()[0].AsBool());
  EXPECT_TRUE(a.items()[1].IsNull());
}

TEST(ReaderTest, NestingUpToTheLimitIsAccepted) {
  for (auto [open, close] : {std::pair{'[', ']'}}) {
    auto r = ParseFirst(Nested(kMaxDepth, open, close));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Each level costs one opening and one closing bracket, so a fully read text consumes twice
    // the depth.
    EXPECT_EQ(r->consumed, 2 * kMaxDepth);
    const Value* v = &r->value;
    size_t depth = 0;
    while (v->IsArray()) {
      ++depth;
      // The innermost array is counted before this exit, so [[[]]] gives 3. Without the break,
      // items()[0] would index an empty list.
      if (v->items().empty()) break;
      v = &v->items()[0];
    }
    EXPECT_EQ(depth, kMaxDepth);
  }
  // Objects count the same way.
  std::string objects;
  // The loop runs kMaxDepth - 1 times and the innermost {} adds the last level. With a limit of 3
  // the text would be {"a":{"a":{}}}.
  for (size_t i = 0; i + 1 < kMaxDepth; ++i) objects += "{\"a\":";
  objects += "{}" + std::string(kMaxDepth - 1, '}');
  EXPECT_TRUE(ParseFirst(objects).has_value());
}

TEST(ReaderTest, NestingBeyondTheLimitIsRejectedWithoutCrashing) {
  const std::string want = "nesting exceeds the limit of 10000 levels";
  // The first depth is the smallest that must fail; the larger ones would exhaust the call stack
  // of a reader that recursed all the way down before checking.
  for (size_t depth : {kMaxDepth + 1, size_t{100000}, size_t{1000000}}) {
    auto r = ParseFirst(Nested(depth));
    ASSERT_FALSE(r.has_value()) << depth;
    EXPECT_EQ(r.error().message(), want) << depth;
  }
  // Unclosed deep input too: the depth is reported before the missing end.
  auto open = ParseFirst(std::string(200000, '['));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message(), want);
  // Mixed containers.
  std::string mixed;
  // The bound is inclusive, giving kMaxDepth + 1 openers that alternate between arrays and
  // objects. Neither kind passes the limit alone, so the error appears only if both share one
  // count.
  for (size_t i = 0; i <= kMaxDepth; ++i) mixed += (i % 2) ? "{\"k\":" : "[";
  auto m = ParseFirst(mixed);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), want);
}

TEST(ReaderTest, ConsumedMarksTheEndOfTheFirstValue) {
  struct Case {
    std::string in;
    size_t consumed;
  };
  // White space before the value counts, white space after it does not: "  {} " consumes 4 of its
  // 5 bytes. What follows the value is not judged, so a stray x or bracket is no error here.
  const Case cases[] = {
      {"{\"a\":1}", 7}, {"{\"a\":1}   \n", 7}, {"  {} ", 4},     {"{\"a\":1}x", 7}, {"{\"a\":1}{\"b\":2}", 7},
      {"[1] ]", 3},     {"123 ", 3},           {"\"s\"\n\n", 3}, {"null}", 4},
  };
  for (const auto& c : cases) {
    auto r = ParseFirst(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->consumed, c.consumed) << c.in;
  }
}

TEST(ReaderTest, ParseRejectsTrailingContentButNotWhiteSpace) {
  EXPECT_TRUE(Parse(" {\"a\":1} \t\r\n").has_value());
  const SyntaxCase cases[] = {
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}}", "invalid character '}' after top-level value"},
      {"[] []", "invalid character '[' after top-level value"},
  };
  // The same kinds of leftovers that ParseFirst tolerates are errors for Parse, and the message
  // names the first byte that is not white space.
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Records what reaches it: the key paths it was asked about and each
// element taken, as JSON text tagged with its list number.
class RecordingSink : public ElementSink {
 public:
  bool Wants(std::span<const std::string> keys) override {
    std::string path;
    for (const std::string& k : keys) path += "/" + k;
    asked.push_back(path);
    return !keys.empty() && keys.back() == "take";
  }
  void Take(uint32_t list, Value&& element) override {
    taken.push_back(std::to_string(list) + ":" +
                    (element.IsString() ? element.str() : std::string(KindName(element.kind()))));
  }
  void Reset() override {
    asked.clear();
    taken.clear();
    ++resets;
  }
  std::vector<std::string> asked;
  std::vector<std::string> taken;
  int resets = 0;
};

TEST(ReaderTest, SinkTakesTheElementsOfArraysItWants) {
  RecordingSink sink;
  auto r = ParseFirst(
      R"({"a":{"take":["x",{"take":[1]},[2]],"keep":["y"]},"take":[],"l":[{"take":["z"]}],"take":["w"]})", &sink);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Arrays inside arrays are never asked about; every object path is.
  EXPECT_EQ(sink.asked, (std::vector<std::string>{"/a/take", "/a/keep", "/take", "/l", "/take"}));
  EXPECT_EQ(sink.taken, (std::vector<std::string>{"1:x", "1:object", "1:array", "3:w"}));
  const Value* taken = r->value.Find("a")->Find("take");
  EXPECT_EQ(taken->SinkList(), 1u);
  EXPECT_EQ(*taken, *Parse("[null,null,null]"));
  EXPECT_EQ(r->value.Find("a")->Find("keep")->SinkList(), 0u);
  EXPECT_EQ(*r->value.Find("a")->Find("keep"), *Parse(R"(["y"])"));
  EXPECT_EQ(sink.resets, 0);

  // A number beyond the double range makes the full reader go over the
  // text again: the sink forgets the first reading.
  RecordingSink again;
  r = parseFull(R"({"take":["x","y"],"n":1e400})", &again);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(again.resets, 1);
  EXPECT_EQ(again.taken, (std::vector<std::string>{"1:x", "1:y"}));
  EXPECT_EQ(r->value.Find("n")->literal(), "1e400");
  // A text the direct reader gives up on is read again from the start.
  RecordingSink bad;
  EXPECT_FALSE(ParseFirst(R"({"take":["x","y"],"n":})", &bad).has_value());
  EXPECT_EQ(bad.resets, 1);
}

// Whether two documents are the same down to how they are held: literals,
// packed lists, sink tags, member order.
::testing::AssertionResult Identical(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind() != y->kind() || x->IsMap() != y->IsMap() || x->IsInt() != y->IsInt() ||
        x->SinkList() != y->SinkList() || x->packed() != y->packed() || x->size() != y->size()) {
      return ::testing::AssertionFailure() << "shape differs at a " << KindName(x->kind());
    }
    if (x->IsBool() && x->AsBool() != y->AsBool()) return ::testing::AssertionFailure() << "bool differs";
    if (x->IsNumber() && x->literal() != y->literal()) {
      return ::testing::AssertionFailure() << x->literal() << " vs " << y->literal();
    }
    if (x->IsString() && x->str() != y->str()) return ::testing::AssertionFailure() << x->str() << " vs " << y->str();
    if (x->packed()) {
      // Packed items are decoded into the cursors; compare them here.
      ItemCursor cx(*x), cy(*y);
      while (const Value* ix = cx.Next()) {
        const Value* iy = cy.Next();
        if (ix->kind() != iy->kind() || ix->str() != iy->str() || ix->literal() != iy->literal() ||
            (ix->IsBool() && ix->AsBool() != iy->AsBool())) {
          return ::testing::AssertionFailure() << "packed item differs";
        }
      }
      continue;
    }
    if (x->IsArray()) {
      for (size_t i = 0; i < x->items().size(); ++i) todo.emplace_back(&x->items()[i], &y->items()[i]);
    }
    for (size_t i = 0; i < x->members().size(); ++i) {
      if (x->members()[i].first != y->members()[i].first) {
        return ::testing::AssertionFailure() << "key " << x->members()[i].first << " vs " << y->members()[i].first;
      }
      todo.emplace_back(&x->members()[i].second, &y->members()[i].second);
    }
  }
  return ::testing::AssertionSuccess();
}

// The direct scan must find the full scan's end, or give up.
void ExpectSameSkip(const std::string& in) {
  auto direct = skipDirect(in);
  auto full = skipFull(in);
  if (!direct) return;
  ASSERT_TRUE(full.has_value()) << "the direct scan accepts what the full one refuses: " << in;
  EXPECT_EQ(*direct, *full) << in;
}

// The direct reader must find exactly the full reader's document, with the
// same end and the same elements handed to a sink, or give up.
void ExpectSameReading(const std::string& in, bool direct_expected) {
  ExpectSameSkip(in);
  RecordingSink direct_sink, full_sink;
  auto direct = parseDirect(in, &direct_sink);
  auto full = parseFull(in, &full_sink);
  if (!full) {
    EXPECT_FALSE(direct.has_value()) << "the direct reader accepts what the full one refuses: " << in;
    return;
  }
  if (!direct) {
    EXPECT_FALSE(direct_expected) << "the direct reader gives up on: " << in.substr(0, 200);
    return;
  }
  EXPECT_EQ(direct->consumed, full->consumed) << in;
  EXPECT_TRUE(Identical(direct->value, full->value)) << in.substr(0, 200);
  EXPECT_EQ(direct_sink.asked, full_sink.asked) << in;
  EXPECT_EQ(direct_sink.taken, full_sink.taken) << in;
}

TEST(ReaderTest, TheDirectReaderReadsWhatTheFullReaderReads) {
  std::string scalars64 = "[";
  for (int i = 0; i < 70; ++i) scalars64 += (i ? "," : "") + std::string(i % 3 ? "\"s\"" : "1.5e3");
  const std::string lists[] = {scalars64 + "]", scalars64 + ",[]]", scalars64 + ",{\"a\":1},2]"};
  const std::string cases[] = {
      "{}",
      "[]",
      "{ }",
      "[ ]",
      " \t\r\n{\"a\" : [ 1 , 2 ] } ",
      "null",
      "true",
      "false",
      "0",
      "-0",
      "-12.5e+3",
      "1E-2",
      "0.5",
      "123456789012345678901234567890",
      "1e400",
      "\"\"",
      R"("esc \" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20ac \ud83d\ude00 \u0000 end")",
      "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xee\x80\x80 \xf4\x8f\xbf\xbf\x7f\"",
      R"({"b":1,"a":[true,null],"b":"x","":{"":[]}})",
      R"({"take":["x",{"take":[1]},[2]],"keep":["y"],"take":[]})",
      R"([{"take":["z"]},{"a":{"take":[{"n":1}]}}])",
      "[[[[[]]]]]",
      "{\"k\\u00e9\":\"v\"}",
      "\"" + std::string(5000, 'x') + "\"",
      "[\"" + std::string(5000, 'y') + "\\n\"]",
      lists[0],
      lists[1],
      lists[2],
      "{\"a\":1}trailing",
      "[1] ]",
      "123 ",
      "\"s\"\n\n",
      "nullx",
  };
  for (const auto& c : cases) ExpectSameReading(c, true);
  ExpectSameReading(Nested(kMaxDepth), true);
  ExpectSameReading(Nested(kMaxDepth + 1), false);
  // A number followed by anything but white space, a comma or a bracket is
  // the full reader's to read. Past the double range it reads the text twice,
  // the second time over a copy with the number blanked, where the bytes
  // after it once joined a number of their own (found by the request fuzz
  // target; the copy now keeps them apart).
  const std::string after_number[] = {
      "1e999.5", "1e999e5",  "123x", "01",
      "0.5.5",   "-1e400E2", "7\"",  "99999999999999999990000000000000000408e99999000000000000000000408e9650035136 9",
  };
  for (const auto& c : after_number) {
    EXPECT_FALSE(parseDirect(c, nullptr).has_value()) << c;
    ExpectSameReading(c, false);
    auto first = ParseFirst(c);
    auto full = parseFull(c, nullptr);
    ASSERT_EQ(first.has_value(), full.has_value()) << c;
    if (first) {
      EXPECT_EQ(first->consumed, full->consumed) << c;
    }
  }
}

TEST(ReaderTest, TheDirectReaderGivesUpOnEveryError) {
  const std::string cases[] = {
      "",
      "  ",
      "x",
      "{\"a\":x}",
      "[1,]",
      "{\"a\":",
      "[1,2",
      "\"abc",
      "tru",
      "nul",
      "fals",
      "{1:2}",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "[1 2]",
      "1.x",
      "1.",
      "1e",
      "1e+",
      "-",
      "-x",
      "+1",
      ".5",
      "[01]",
      "\"a\\qb\"",
      "\"\\u12x4\"",
      "\"\\ud83d\\uzz00\"",
      "[\"\\ud800\"]",
      "\"\\ud800\\u0041\"",
      "[\"\\udc00\"]",
      "{\"k\\\"\\udc00\":1}",
      "\"\\ud83d\\ude00\\udc00\"",
      "\"\\ud83d\\ud83d\"",
      "\"a\nb\"",
      std::string("\"a\0b\"", 5),
      std::string("\0{}", 3),
      "\"ab\xff\"",
      "{\"k\":\"\xc3\"}",
      "[\"\xed\xa0\x80\"]",
      "{\"\xc0\xaf\":1}",
      "\"\xe0\x80\x80\"",
      "\"\xf0\x80\x80\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xc2\"",
      "\"\xe2\x82\"",
      "[1e999,",
      "{\"a\":1,}",
      "[,1]",
      "{,}",
      "\xef\xbb\xbf{}",
      "// x\n{}",
      "NaN",
      "Infinity",
      "[-Infinity]",
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parseDirect(c, nullptr).has_value()) << c;
    EXPECT_FALSE(parseFull(c, nullptr).has_value()) << c;
    ExpectSameSkip(c);
  }
}

TEST(ReaderTest, TheDirectScanFindsTheEndsTheFullScanFinds) {
  // What the service mode looks through: envelopes and their members.
  const std::string request =
      R"({"op":"generate","config":{"entity":"t","fields":[{"name":"a","type":"string"}]},)"
      R"("ast":{"version":"1.0","entity":"t","filter":{"type":"comparison","field":"a","operator":"in",)"
      R"("value":{"kind":"array","v":["x\u00e9\ud83d\ude00",-1.5,0,7,true,null]}},"limit":25}})";
  for (const std::string& c : {request, "{\"id\":7,\"request\":" + request + "}  \n", std::string("\"k\\\"\" : 1"),
                               std::string("[1] x"), std::string("7,")}) {
    ASSERT_TRUE(skipDirect(c).has_value()) << c;
    ExpectSameSkip(c);
    EXPECT_EQ(*SkipValue(c), *skipFull(c)) << c;
  }
  // What it leaves to the full scan, which decides as it always did.
  for (const std::string& c : {std::string("[1e5]"), std::string("1E400"), std::string(400, '9'),
                               std::string("[\"\\udc00\"]"), Nested(kMaxDepth + 1), std::string("0x")}) {
    EXPECT_FALSE(skipDirect(c).has_value()) << c.substr(0, 40);
    auto skipped = SkipValue(c);
    auto full = skipFull(c);
    ASSERT_EQ(skipped.has_value(), full.has_value()) << c.substr(0, 40);
    if (skipped) {
      EXPECT_EQ(*skipped, *full);
    } else {
      EXPECT_EQ(skipped.error().message(), full.error().message());
    }
  }
}

TEST(ReaderTest, TheDirectReaderAgreesOnMangledDocuments) {
  // Every single-byte change of a document that uses each construct, and
  // every cut of it: whatever the full reader accepts the direct reader
  // reads alike, and whatever it refuses the direct reader gives up on.
  const std::string seed =
      R"({"op":"generate","n":[-1.5e+3,0,7],"s":"a\"\u00e9\ud83d\ude00\n","t":true,"f":false,"z":null,)"
      "\"u\":\"\xc3\xa9\xe2\x82\xac\",\"take\":[{\"k\":[]},\"x\"],\"o\":{\"\":{}}}";
  const char replacements[] = {'"', '\\', '{', '}', '[', ']',    ':',    ',',    ' ',    '0',    '9',    '-',   '.',
                               'e', 'u',  'n', 't', 'x', '\x00', '\x1f', '\x7f', '\x80', '\xc3', '\xed', '\xff'};
  for (size_t i = 0; i < seed.size(); ++i) {
    for (char r : replacements) {
      std::string in = seed;
      in[i] = r;
      // A number in place of the first brace is followed by the rest.
      ExpectSameReading(in, !(i == 0 && (r == '0' || r == '9' || r == '-')));
    }
    ExpectSameReading(seed.substr(0, i), true);
  }
}

// SkipValue answers like ParseFirst: the same end of the first value, or
// the same description of the same first problem. Texts are drawn from the
// bytes and tokens where the two could part: escapes, control bytes, every
// kind of UTF-8 sequence, numbers with fractions and exponents, words cut
// short, misplaced punctuation. (\u escapes and nesting depth are left to
// the decoding reader by design, and exponents stay small enough for both.)
TEST(ReaderTest, SkipValueEndsAndFailsWhereTheReaderDoes) {
  const std::vector<std::string> pieces = {"{",
                                           "}",
                                           "[",
                                           "]",
                                           ":",
                                           ",",
                                           "\"",
                                           "\"k\":",
                                           "\"text\"",
                                           " ",
                                           "\t",
                                           "\n",
                                           "\r",
                                           "0",
                                           "7",
                                           "-",
                                           ".",
                                           "e",
                                           "E",
                                           "+",
                                           "12",
                                           "true",
                                           "fals",
                                           "false",
                                           "null",
                                           "nul",
                                           "\\",
                                           "\\n",
                                           "\\\"",
                                           "\\/",
                                           "\\x",
                                           "\x01",
                                           std::string(1, '\0'),
                                           "\x7f",
                                           "\xc3\xa9",
                                           "\xc3",
                                           "\xc0\xaf",
                                           "\xe0\xa0\x80",
                                           "\xe0\x80\x80",
                                           "\xed\x9f\xbf",
                                           "\xed\xa0\x80",
                                           "\xef\xbf\xbd",
                                           "\xf0\x90\x80\x80",
                                           "\xf0\x8f\xbf\xbf",
                                           "\xf4\x8f\xbf\xbf",
                                           "\xf4\x90\x80\x80",
                                           "\xf5\x80\x80\x80",
                                           "\x80",
                                           "\xbf",
                                           "\xff",
                                           std::string(20, 'a'),
                                           "x"};
  const std::vector<std::string> seeds = {R"({"a":[1,-2.5,3e2,"x",true,false,null,{}],"b":{"c":[[]]}})",
                                          R"(["\"\\\/\b\f\n\r\t"])", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
                                          "  -0.125  ", "[" + std::string(40, 'z') + "]"};
  std::mt19937 rng(28);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int i = 0; i < 40000; ++i) {
    std::string text;
    if (i % 2 == 0) {
      for (size_t n = 1 + pick(12); n > 0; --n) text += pieces[pick(pieces.size())];
    } else {
      text = seeds[pick(seeds.size())];
      for (size_t n = 1 + pick(3); n > 0; --n) {
        const size_t at = pick(text.size() + 1);
        if (pick(3) == 0 && at < text.size()) {
          text.erase(at, 1 + pick(3));
        } else {
          text.insert(at, pieces[pick(pieces.size())]);
        }
      }
    }
    auto skipped = SkipValue(text);
    auto parsed = ParseFirst(text);
    ASSERT_EQ(skipped.has_value(), parsed.has_value()) << testing::PrintToString(text);
    if (parsed) {
      EXPECT_EQ(*skipped, parsed->consumed) << testing::PrintToString(text);
    } else {
      EXPECT_EQ(skipped.error().message(), parsed.error().message()) << testing::PrintToString(text);
    }
  }
}

// Long plain runs of a string are copied sixteen bytes at a time: an
// escape, a multi-byte character or the closing quote at every position
// around those steps still reads back as written.
TEST(ReaderTest, StringsReadBackWhateverStandsAtTheirSixteenByteSteps) {
  struct Piece {
    std::string raw;   // as written in the JSON text
    std::string text;  // as read
  };
  const Piece pieces[] = {{"\\n", "\n"},
                          {"\\\"", "\""},
                          {"\\u00e9", "\xc3\xa9"},
                          {"\xc3\xa9", "\xc3\xa9"},
                          {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                          {"", ""}};
  for (const Piece& piece : pieces) {
    for (size_t before = 0; before < 40; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}}) {
        const std::string raw = std::string(before, 'a') + piece.raw + std::string(after, 'b');
        auto v = Parse("[\"" + raw + "\",\"" + raw + "\"]");
        ASSERT_TRUE(v) << raw;
        const std::string want = std::string(before, 'a') + piece.text + std::string(after, 'b');
        EXPECT_EQ(v->items()[0].str(), want) << raw;
        EXPECT_EQ(v->items()[1].str(), want) << raw;
      }
    }
  }
}

}  // namespace
}  // namespace palimbra::json
