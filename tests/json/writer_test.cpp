#include "json/writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "json/reader.h"

namespace palimbra::json {
namespace {

// Uses AppendString's default escaping, which also escapes markup. The result includes the
// surrounding quotes.
std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// A failed encoding is recorded as a test failure and an empty string is returned, so the caller
// continues to its own comparison. The error is read only when the expectation fails, since the
// streamed part is not evaluated otherwise.
std::string Enc(const Value& v, bool pretty = false) {
  auto r = Encode(v, pretty);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("");
}

TEST(WriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The literals holding U+2028 and U+2029 are split because a hex escape takes every hex digit
  // after it: "\xa8b" would be read as a single escape and not as a byte followed by b. DEL, 0x7f,
  // is written raw, unlike the control characters below 0x20.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"<b>&amp;</b>", "\"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "\"a\\u2028b\\u2029c\""},
      {"\xe2\x80\xaa\xe2\x80\xa7", "\"\xe2\x80\xaa\xe2\x80\xa7\""},  // neighbours stay as they are
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"h\xc3\xa9 \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
}

// Plain escaping writes markup and line separators as they are and still
// escapes everything JSON itself requires.
// Plain bytes are found sixteen at a time; a byte that needs escaping at
// any offset of a block, in either escaping, must still be escaped. Random
// texts from a small alphabet of plain, special and multi-byte characters
// read back as written, and HTML-safe output holds no raw < > &.
TEST(WriterTest, EveryPositionOfALongRunIsChecked) {
  const std::vector<std::string> alphabet = {"a",  "b",  "~",        "\x7f",         "\"",
                                             "\\", "\n", "\x01",     "\x1f",         "<",
                                             ">",  "&",  "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80"};
  // The fixed seed makes every run produce the same texts, so a failure can be repeated. Unsigned
  // overflow wraps by definition, and the shift drops the low bits, which repeat with short
  // periods in this kind of generator.
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // This counts picks and not bytes: up to 79 of them, each adding one to four bytes. Zero is
    // possible, so the empty string is tested too.
    const size_t len = next() % 80;
    // Mostly plain, so that long runs end at every offset of a block.
    for (size_t k = 0; k < len; ++k)
      text += next() % 4 ? std::string(1, static_cast<char>('c' + next() % 20)) : alphabet[next() % alphabet.size()];
    for (Escaping esc : {Escaping::HTMLSafe, Escaping::Plain}) {
      std::string out;
      AppendString(out, text, esc);
      // Starting from an empty out, the appended string is a complete JSON document, which lets
      // Parse act as the check on the escaping.
      auto back = Parse(out);
      ASSERT_TRUE(back.has_value()) << out;
      ASSERT_TRUE(back->IsString());
      EXPECT_EQ(back->str(), text) << out;
      if (esc == Escaping::HTMLSafe) {
        EXPECT_EQ(out.find_first_of("<>&"), std::string::npos) << out;
        // Only the bytes of U+2028 are searched for because U+2029 is not in the alphabet; the
        // fixed cases above cover it.
        EXPECT_EQ(out.find("\xe2\x80\xa8"), std::string::npos) << out;
      }
    }
  }
}

TEST(WriterTest, ALongTextLeavesRoomForWhatFollows) {
  // A response writes a few bytes after a long value before it hands the
  // text on; doubling a buffer of the value's size for them would hold it
  // three times over.
  for (const std::string& text : {std::string(100000, 'a'), std::string(100000, '<')}) {
    std::string out;
    AppendString(out, text);
    const char* at = out.data();
    out += ",\"next\":1}";
    EXPECT_EQ(out.data(), at) << text.substr(0, 1);
  }
}

TEST(WriterTest, PlainEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<b>&amp;</b>", "\"<b>&amp;</b>\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "\"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {std::string("\n\0\x1f", 3), "\"\\n\\u0000\\u001f\""},
      {"\xff", "\"\\ufffd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in, Escaping::Plain);
    EXPECT_EQ(out, c.want) << c.in;
  }
  // Object keys must follow the chosen escaping just as values do, so the markup is placed in
  // both.
  Value obj = Value::Object();
  obj.Add("<k>", Value::String(">"));
  Value doc = Value::Array({Value::String("R&D"), std::move(obj)});
  EXPECT_EQ(Encode(doc, false, Escaping::Plain).value_or(""), "[\"R&D\",{\"<k>\":\">\"}]");
}

TEST(WriterTest, InvalidUTF8BecomesReplacementEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each byte that cannot be decoded gives one escape, not each sequence: the four bytes f4 90 80
  // 80 give four. Decoding resumes at the very next byte, so the bracket after a lone c3 is kept.
  // Raw bad bytes would make the reader reject the output.
  const Case cases[] = {
      {"\xff", "\"\\ufffd\""},
      {"a\xc3", "\"a\\ufffd\""},
      {"\xc3(", "\"\\ufffd(\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},                        // truncated sequence: each byte
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // encoded surrogate
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},             // overlong, three bytes
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // beyond U+10FFFF
      {"ok\x80ok", "\"ok\\ufffdok\""},
  };
  for (const auto& c : cases) {
    std::string got = Str(c.in);
    EXPECT_EQ(got, c.want);
    // Whatever the input, the output reads back as a valid JSON string.
    EXPECT_TRUE(Parse(got).has_value()) << got;
  }
}

// A string written in pieces is the string written whole, wherever the
// pieces are cut: inside a multi-byte character, an invalid or truncated
// sequence, an escape or a line separator, and with empty pieces between.
TEST(WriterTest, StringPiecesJoinToTheWholeString) {
  const std::string texts[] = {
      "plain text",
      "h\xc3\xa9 \xf0\x9f\x98\x80!",
      "a\xe2\x80\xa8"
      "b<&>\"\\\n",
      "\xff\xc3(\xe2\x82",
      "x\xe2\x82",
      "\xed\xa0\x80\xc0\xaf\xe0\x80\xaf\xf4\x90\x80\x80",
      "\xf0\x9f\x98",
      "\xc3",
      std::string("\0\x1f\x7f", 3),
  };
  for (const std::string& t : texts) {
    for (Escaping esc : {Escaping::HTMLSafe, Escaping::Plain}) {
      std::string whole;
      AppendString(whole, t, esc);
      // Every cut into three pieces, the middle one possibly empty.
      for (size_t a = 0; a <= t.size(); ++a) {
        for (size_t b = a; b <= t.size(); ++b) {
          std::string out;
          Writer w(out, false, esc);
          w.BeginString();
          w.StringPiece(std::string_view(t).substr(0, a));
          w.StringPiece(std::string_view(t).substr(a, b - a));
          w.StringPiece("");
          w.StringPiece(std::string_view(t).substr(b));
          w.EndString();
          EXPECT_EQ(out, whole) << t << " cut at " << a << " and " << b;
        }
      }
      // One byte at a time.
      std::string out;
      Writer w(out, false, esc);
      w.BeginString();
      for (char c : t) w.StringPiece(std::string_view(&c, 1));
      w.EndString();
      EXPECT_EQ(out, whole) << t;
    }
  }
  // Inside a document it takes its place like any value.
  std::string out;
  Writer w(out, true);
  w.BeginArray();
  w.BeginString();
  w.StringPiece("a\xc3");
  w.StringPiece("\xa9");
  w.EndString();
  w.String("b");
  w.EndArray();
  EXPECT_EQ(out, Enc(Value::Array({Value::String("a\xc3\xa9"), Value::String("b")}), true));
}

TEST(WriterTest, CompactAndPrettyForms) {
  // Built from the inside out, because each container is moved into its parent and must be
  // complete by then.
  Value inner = Value::Object();
  inner.Add("c", Value::Bool(true));
  Value arr = Value::Array();
  arr.Push(Value::Int(1));
  arr.Push(std::move(inner));
  Value doc = Value::Object();
  doc.Add("a", Value::String("x<y"));
  doc.Add("b", std::move(arr));
  doc.Add("e", Value::Object());
  doc.Add("f", Value::Array());
  doc.Add("g", Value());

  EXPECT_EQ(Enc(doc), "{\"a\":\"x\\u003cy\",\"b\":[1,{\"c\":true}],\"e\":{},\"f\":[],\"g\":null}");
  // Two spaces are added per level and one follows each colon. Empty containers stay on one line,
  // and no line break follows the last brace.
  EXPECT_EQ(Enc(doc, true),
            "{\n"
            "  \"a\": \"x\\u003cy\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": true\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": [],\n"
            "  \"g\": null\n"
            "}");
  EXPECT_EQ(Enc(Value::Array(), true), "[]");
  EXPECT_EQ(Enc(Value::String("s"), true), "\"s\"");
}

TEST(WriterTest, StreamingWriterMatchesDocumentWriter) {
  for (bool pretty : {false, true}) {
    std::string out;
    Writer w(out, pretty);
    w.BeginObject();
    w.Key("n");
    // Number returns a result because a double may be NaN or infinite, which JSON cannot express.
    // The writer itself puts in the commas, so the calls give just keys, values and container
    // bounds.
    ASSERT_TRUE(w.Number(2.5).has_value());
    w.Key("list");
    w.BeginArray();
    w.String("a");
    w.Int(-3);
    w.Null();
    w.EndArray();
    w.Key("empty");
    w.BeginObject();
    w.EndObject();
    w.EndObject();

    // The same content in the same order as the calls above; members of an Object are written in
    // insertion order, so a different order here would break the comparison.
    Value doc = Value::Object();
    doc.Add("n", Value::Number(2.5));
    doc.Add("list", Value::Array({Value::String("a"), Value::Int(-3), Value()}));
    doc.Add("empty", Value::Object());
    EXPECT_EQ(out, Enc(doc, pretty)) << pretty;
  }
}

TEST(WriterTest, MapsAreSortedByKeyBytesAndKeepTheLastRepeat) {
  Value m = Value::Map();
  m.Add("b", Value::Int(1));
  m.Add("a", Value::Int(2));
  m.Add("\xc3\xa9", Value::Int(3));  // non-ASCII sorts after every ASCII byte
  m.Add("B", Value::Int(4));
  m.Add("a", Value::Int(5));
  m.Add("", Value::Int(6));
  m.Add("a1", Value::Int(7));
  m.Add("a", Value::Int(8));
  EXPECT_EQ(Enc(m), "{\"\":6,\"B\":4,\"a\":8,\"a1\":7,\"b\":1,\"\xc3\xa9\":3}");

  // Records keep their order, also around and inside maps.
  Value rec = Value::Object();
  rec.Add("z", Value::Int(1));
  Value inner = Value::Map();
  inner.Add("y", Value::Int(1));
  inner.Add("x", Value::Int(2));
  rec.Add("m", std::move(inner));
  rec.Add("a", Value::Int(3));
  EXPECT_EQ(Enc(rec), "{\"z\":1,\"m\":{\"x\":2,\"y\":1},\"a\":3}");

  // Equality treats maps as maps.
  Value m1 = Value::Map();
  m1.Add("a", Value::Int(1));
  m1.Add("b", Value::Int(2));
  Value m2 = Value::Map();
  m2.Add("b", Value::Int(2));
  m2.Add("a", Value::Int(0));
  m2.Add("a", Value::Int(1));
  EXPECT_EQ(m1, m2);
  m2.Add("a", Value::Int(9));
  EXPECT_NE(m1, m2);

  // Small maps are sorted one way and large ones another: both keep the
  // last repeat and byte order, at the sizes around the switch.
  for (int n : {2, 15, 16, 17, 40}) {
    Value big = Value::Map();
    std::map<std::string, int> want;
    for (int i = 0; i < n; ++i) {
      std::string key = "k" + std::to_string((i * 7) % (n / 2 + 1));  // repeats, out of order
      big.Add(key, Value::Int(i));
      want[key] = i;
    }
    std::string text = "{";
    for (const auto& [k, v] : want) text += (text.size() > 1 ? ",\"" : "\"") + k + "\":" + std::to_string(v);
    EXPECT_EQ(Enc(big), text + "}") << n;
  }
}

TEST(WriterTest, NumbersUseTheECMAScriptForm) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain digits are used below 1e21 and down to 0.000001; beyond either end the exponent form
  // takes over, with a plus sign for large values. Negative zero loses its sign. The last input is
  // 2^53 + 1, which a double cannot hold, so it has already become 9007199254740992 before it is
  // written.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {100, "100"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(Value::Number(c.in)), c.want) << c.want;
  EXPECT_EQ(Enc(Value::Int(INT64_MIN)), "-9223372036854775808");
  // Int values must not pass through a double, which would round this one up to 2^63 and change
  // its last digits.
  EXPECT_EQ(Enc(Value::Int(INT64_MAX)), "9223372036854775807");
  // Numbers read from text are written by value, not by literal.
  auto read = Parse("[1.50,1E2,2e-7,10000000000000000000000,-0,-0.0e5]");
  // So 1.50 loses its trailing zero, 1E2 becomes 100, and a one with 22 zeros crosses the 1e21
  // boundary into exponent form.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(Enc(*read), "[1.5,100,2e-7,1e+22,0,0]");
}

TEST(WriterTest, NonFiniteNumbersFailTheEncoding) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    auto top = Encode(Value::Number(c.in));
    ASSERT_FALSE(top.has_value());
    EXPECT_EQ(top.error().message(), c.want);

    Value m = Value::Map();
    m.Add("ok", Value::Int(1));
    // The bad number sits behind valid members, so the failure occurs after part of the text has
    // been produced. Encode must still return the error and not the partial output.
    m.Add("bad", Value::Array({Value::Int(1), Value::Number(c.in)}));
    auto nested = Encode(m, true);
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().message(), c.want);

    std::string out;
    Writer w(out);
    EXPECT_FALSE(w.Number(c.in).has_value());
  }
  // A literal too large for a double cannot be written either.
  auto huge = Parse("{\"n\":1e999}");
  ASSERT_TRUE(huge.has_value());
  // Reading keeps the literal 1e999, but writing goes by value, and that value is infinity. A
  // document can therefore parse and still fail to encode.
  auto enc = Encode(*huge);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().message(), "json: unsupported value: +Inf");
}

TEST(ValueTest, DeepDocumentsCopyCompareAndReleaseWithoutRecursion) {
  // Far deeper than the reader allows, as documents built in code may be.
  const size_t levels = 300000;
  Value doc = Value::String("leaf");
  // Wraps the leaf from the inside outwards: even steps give [i, child], odd steps {"k": child}.
  // Moving doc in and back out keeps each step cheap; copying would duplicate the whole chain
  // every time.
  for (size_t i = 0; i < levels; ++i) {
    Value wrap = (i % 2 == 0) ? Value::Array() : Value::Object();
    if (wrap.IsArray()) {
      // The number takes index 0 and the nested value index 1, which is why the walk to the bottom
      // follows items()[1].
      wrap.Push(Value::Int(static_cast<int64_t>(i)));
      wrap.Push(std::move(doc));
    } else {
      wrap.Add("k", std::move(doc));
    }
    doc = std::move(wrap);
  }
  Value copy = doc;
  EXPECT_TRUE(copy == doc);
  // A difference at the bottom is still seen.
  Value* bottom = &copy;
  while (!bottom->IsString()) bottom = bottom->IsArray() ? &bottom->items()[1] : &bottom->members()[0].second;
  *bottom = Value::String("other");
  EXPECT_FALSE(copy == doc);
  Value assigned;
  // Assignment to an existing value is checked apart from the copy construction above. All three
  // documents are then destroyed at the end of the test, which exercises release at this depth.
  assigned = copy;
  EXPECT_TRUE(assigned == copy);
}

TEST(WriterTest, DeepDocumentsRoundTrip) {
  std::string text = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value());
  // At the deepest level the reader accepts, the compact form must give back the input byte for
  // byte.
  EXPECT_EQ(Enc(*v), text);
}

}  // namespace
}  // namespace palimbra::json
