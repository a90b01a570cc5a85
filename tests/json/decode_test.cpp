/*
 * Tests decoding of parsed JSON into plain structs, in strict and lenient mode. A record is
 * described by a list of field names with callbacks; the decoder matches the document's keys
 * against it and the chosen callback writes through a captured reference. Nested records, lists
 * and maps repeat this with the same scheme, while the decoder tracks the path and holds on to the
 * first problem, which tests read after the walk. DecodeDoc bundles parsing, decoding and error
 * for the request-shaped document; tests on clashing names, given-up values and deep nesting drive
 * a Decoder themselves.
 */
#include "json/decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"

namespace palimbra::json {
namespace {

// A small document shaped like the request: a top-level record with a
// nested options record, a list and a free-keyed map.
struct Opts {
  int64_t timeoutMs = 0;
  // Optional members tell an absent or null key from a zero, which the plain members around them
  // cannot do.
  std::optional<int64_t> maxRepairs;
  bool flag = false;
  std::optional<std::string> note;
  std::optional<double> ratio;
};

struct Doc {
  std::string op;
  std::string name;
  Opts options;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> counts;
};

// Runs inside the callback for "options", so the path continues from the outer record, as in
// options.timeoutMs. The name "Opts" is what a mismatch reports as the wanted type when the value
// is not an object.
void DecodeOpts(Decoder& d, const Value& v, Opts& o) {
  d.Record(v, "Opts",
           {{"timeoutMs", [&](Decoder& x, const Value& f) { x.Int(f, o.timeoutMs); }},
            {"maxRepairs", [&](Decoder& x, const Value& f) { x.OptInt(f, o.maxRepairs); }},
            {"flag", [&](Decoder& x, const Value& f) { x.Bool(f, o.flag); }},
            {"note", [&](Decoder& x, const Value& f) { x.OptString(f, o.note); }},
            {"ratio", [&](Decoder& x, const Value& f) { x.OptFloat(f, o.ratio); }}});
}

// When error is set, doc may be partly filled with what was decoded before the problem.
struct Decoded {
  Doc doc;
  std::optional<failure::Error> error;
};

// Text that does not parse marks the test failed and yields an empty result with no error, so
// callers here pass well-formed JSON and look at decoding problems only.
Decoded DecodeDoc(std::string_view text, bool strict = true) {
  auto parsed = Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  Decoded out;
  if (!parsed) return out;
  Decoder d(strict);
  Doc& doc = out.doc;
  d.Record(*parsed, "Doc",
           {{"op", [&](Decoder& x, const Value& f) { x.String(f, doc.op); }},
            {"name", [&](Decoder& x, const Value& f) { x.String(f, doc.name); }},
            {"options", [&](Decoder& x, const Value& f) { DecodeOpts(x, f, doc.options); }},
            {"tags", [&](Decoder& x, const Value& f) { x.StringList(f, doc.tags); }},
            {"counts", [&](Decoder& x, const Value& f) {
               // The inner callback is run per entry and receives a reference to the number to
               // fill in, so the map's value type can be anything a callback can decode.
               x.Map(f, doc.counts, [](Decoder& y, const Value& item, int64_t& n) { y.Int(item, n); });
             }}});
  out.error = d.error();
  return out;
}

TEST(DecodeTest, UnknownKeysFailStrictAndAreIgnoredLeniently) {
  // The third case has two unknown keys that differ in case: the first in the document is the one
  // reported, spelled as written.
  const char* cases[][2] = {
      {"{\"op\":\"a\",\"bogus\":1}", "json: unknown field \"bogus\""},
      {"{\"options\":{\"timeoutMs\":1,\"extra\":{}}}", "json: unknown field \"extra\""},
      {"{\"Bogus\":1,\"bogus\":2}", "json: unknown field \"Bogus\""},
  };
  for (const auto& c : cases) {
    auto strict = DecodeDoc(c[0], true);
    ASSERT_TRUE(strict.error.has_value()) << c[0];
    EXPECT_EQ(strict.error->message(), c[1]);
    // An unknown key is a different kind of error from a wrong type, so callers can tell them
    // apart by As.
    EXPECT_EQ(strict.error->As<TypeMismatch>(), nullptr);

    auto lenient = DecodeDoc(c[0], false);
    EXPECT_FALSE(lenient.error.has_value()) << c[0];
  }
  // Unknown keys come before known ones at both levels here, which shows that skipping one, even
  // with a list as its value, does not stop the rest from being decoded.
  auto lenient = DecodeDoc("{\"zzz\":[1,2],\"op\":\"a\",\"options\":{\"x\":1,\"timeoutMs\":7}}", false);
  ASSERT_FALSE(lenient.error.has_value());
  EXPECT_EQ(lenient.doc.op, "a");
  EXPECT_EQ(lenient.doc.options.timeoutMs, 7);
}

// Case is ignored inside nested records too, and for plain and optional members alike.
TEST(DecodeTest, KeysMatchWithoutRegardToCase) {
  auto r = DecodeDoc("{\"OP\":\"version\",\"Options\":{\"TIMEOUTMS\":5,\"maxrepairs\":2}}");
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  EXPECT_EQ(r.doc.op, "version");
  EXPECT_EQ(r.doc.options.timeoutMs, 5);
  EXPECT_EQ(r.doc.options.maxRepairs, 2);
}

TEST(DecodeTest, ExactCaseFieldIsPreferredOverAFoldedOne) {
  // Two fields whose names differ only in case: each exact key reaches its
  // own field, a key matching neither exactly reaches the first that folds.
  struct Case {
    const char* json;
    std::string lower, upper;
  };
  // In the last case "Name" hits its own field exactly and sets upper to b; "NAME" matches neither
  // exactly, so it goes to lower as c. The first two cases swap the key order to show that the
  // result does not depend on it.
  const Case cases[] = {
      {"{\"name\":\"a\",\"Name\":\"b\"}", "a", "b"},
      {"{\"Name\":\"b\",\"name\":\"a\"}", "a", "b"},
      {"{\"NAME\":\"c\"}", "c", ""},
      {"{\"Name\":\"b\",\"NAME\":\"c\"}", "c", "b"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.json);
    ASSERT_TRUE(parsed.has_value());
    std::string lower, upper;
    Decoder d(true);
    // List order matters for the fallback: "name" stands first, so it is the one that receives
    // "NAME".
    d.Record(*parsed, "Pair",
             {{"name", [&](Decoder& x, const Value& f) { x.String(f, lower); }},
              {"Name", [&](Decoder& x, const Value& f) { x.String(f, upper); }}});
    ASSERT_TRUE(d.ok()) << c.json;
    EXPECT_EQ(lower, c.lower) << c.json;
    EXPECT_EQ(upper, c.upper) << c.json;
  }
}

TEST(DecodeTest, LastRepeatWinsAcrossSpellings) {
  // `op` and `OP` both name the one field; they are repeats of it.
  EXPECT_EQ(DecodeDoc("{\"op\":\"a\",\"op\":\"b\"}").doc.op, "b");
  // If the two spellings were treated as separate keys with the exact one preferred, this would
  // give a instead of b.
  EXPECT_EQ(DecodeDoc("{\"op\":\"a\",\"OP\":\"b\"}").doc.op, "b");
  EXPECT_EQ(DecodeDoc("{\"OP\":\"b\",\"op\":\"a\"}").doc.op, "a");
  // A repeated record decodes over the earlier one: members merge.
  auto r = DecodeDoc("{\"options\":{\"timeoutMs\":1,\"flag\":true},\"options\":{\"maxRepairs\":2,\"flag\":false}}");
  ASSERT_FALSE(r.error.has_value());
  // The second options object does not mention timeoutMs, so the 1 can only have survived from the
  // first.
  EXPECT_EQ(r.doc.options.timeoutMs, 1);
  EXPECT_EQ(r.doc.options.maxRepairs, 2);
  EXPECT_FALSE(r.doc.options.flag);
  // A repeated list replaces the earlier one.
  EXPECT_EQ(DecodeDoc("{\"tags\":[\"a\",\"b\"],\"tags\":[\"c\"]}").doc.tags, std::vector<std::string>{"c"});
  // A repeated map key keeps the last value.
  auto m = DecodeDoc("{\"counts\":{\"k\":1,\"j\":3,\"k\":2}}");
  ASSERT_FALSE(m.error.has_value());
  EXPECT_EQ(m.doc.counts, (std::map<std::string, int64_t>{{"j", 3}, {"k", 2}}));
}

TEST(DecodeTest, NullMakesOptionalsAbsentAndLeavesTheRestAlone) {
  // Each key is given a real value first and null afterwards, so the test can see whether null
  // resets the member or leaves it; null alone would not differ from the default.
  auto r = DecodeDoc(
      "{\"name\":\"keep\",\"name\":null,\"options\":{\"timeoutMs\":5,\"timeoutMs\":null,"
      "\"maxRepairs\":3,\"maxRepairs\":null,\"note\":\"n\",\"note\":null,\"ratio\":0.5,\"ratio\":null}}");
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  EXPECT_EQ(r.doc.name, "keep");
  EXPECT_EQ(r.doc.options.timeoutMs, 5);
  EXPECT_FALSE(r.doc.options.maxRepairs.has_value());
  EXPECT_FALSE(r.doc.options.note.has_value());
  EXPECT_FALSE(r.doc.options.ratio.has_value());

  // The counterpart: zero and the empty string are values, so the optionals have to be present.
  auto present = DecodeDoc("{\"options\":{\"maxRepairs\":0,\"ratio\":0,\"note\":\"\"}}");
  ASSERT_FALSE(present.error.has_value());
  EXPECT_EQ(present.doc.options.maxRepairs, 0);
  EXPECT_EQ(present.doc.options.ratio, 0.0);
  EXPECT_EQ(present.doc.options.note, "");

  // Null treats the two kinds differently: a record keeps what was decoded earlier, timeoutMs
  // staying 9, while a list is emptied.
  auto null_record = DecodeDoc("{\"options\":{\"timeoutMs\":9},\"options\":null,\"tags\":[\"a\"],\"tags\":null}");
  ASSERT_FALSE(null_record.error.has_value());
  EXPECT_EQ(null_record.doc.options.timeoutMs, 9);
  EXPECT_TRUE(null_record.doc.tags.empty());
}

TEST(DecodeTest, IntegerFieldsNeedIntegralLiteralsThatFitInt64) {
  struct Case {
    const char* literal;
    std::optional<int64_t> want;  // nullopt: rejected
  };
  // The accepted values reach exactly to both ends of int64, and the rejected ones start one step
  // beyond each end.
  const Case cases[] = {
      {"5", 5},
      {"-0", 0},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1.5", std::nullopt},
      {"-0.5", std::nullopt},
      // Only integer literals are integers: exponent and fraction forms are
      // refused even when their value is whole.
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const auto& c : cases) {
    // The two keys take the same literal through Int and OptInt, which must agree on what they
    // accept.
    for (const char* key : {"timeoutMs", "maxRepairs"}) {
      // Doubled braces are fmt's escape for single ones: key timeoutMs and literal 5 give
      // {"options":{"timeoutMs":5}}.
      std::string doc = fmt::format("{{\"options\":{{\"{}\":{}}}}}", key, c.literal);
      auto r = DecodeDoc(doc);
      if (c.want) {
        ASSERT_FALSE(r.error.has_value()) << doc << ": " << r.error->message();
        // The optional is dereferenced only when the key is maxRepairs, the case in which it was
        // set.
        int64_t got = std::string_view(key) == "timeoutMs" ? r.doc.options.timeoutMs : *r.doc.options.maxRepairs;
        EXPECT_EQ(got, *c.want) << doc;
        continue;
      }
      ASSERT_TRUE(r.error.has_value()) << doc;
      const auto* tm = r.error->As<TypeMismatch>();
      ASSERT_NE(tm, nullptr) << doc;
      EXPECT_EQ(tm->path, std::string("options.") + key);
      EXPECT_EQ(tm->want, "int64");
      // The literal is reported as it was written, so 1.5 gives "number 1.5". The kind alone would
      // not explain why a number was refused for a numeric field.
      EXPECT_EQ(tm->got, std::string("number ") + c.literal);
      // A refused literal must not leave a rounded or clamped value behind.
      EXPECT_FALSE(r.doc.options.maxRepairs.has_value()) << doc;
    }
  }
}

TEST(DecodeTest, TypeMismatchNamesPathWantedTypeAndFoundKind) {
  struct Case {
    const char* json;
    const char* path;
    const char* want;
    const char* got;
  };
  // A wrong list element is reported under the list's own path, without an index, whereas a map
  // entry adds its key, as in counts.k. The wanted type is then that of the element, not of the
  // container. For 1e999 the kind is right but the value does not fit a double, so the literal is
  // shown with it.
  const Case cases[] = {
      {"{\"options\":{\"timeoutMs\":\"5\"}}", "options.timeoutMs", "int64", "string"},
      {"{\"options\":{\"flag\":1}}", "options.flag", "bool", "number"},
      {"{\"options\":{\"note\":{}}}", "options.note", "string", "object"},
      {"{\"options\":{\"ratio\":true}}", "options.ratio", "float64", "bool"},
      {"{\"options\":{\"ratio\":1e999}}", "options.ratio", "float64", "number 1e999"},
      {"{\"options\":[]}", "options", "Opts", "array"},
      {"{\"name\":false}", "name", "string", "bool"},
      {"{\"tags\":\"a\"}", "tags", "array", "string"},
      {"{\"tags\":[\"a\",2]}", "tags", "string", "number"},
      {"{\"counts\":[]}", "counts", "object", "array"},
      {"{\"counts\":{\"k\":\"x\"}}", "counts.k", "int64", "string"},
      // The path uses the field names, not the keys as written.
      {"{\"OPTIONS\":{\"TIMEOUTMS\":[]}}", "options.timeoutMs", "int64", "array"},
  };
  for (const auto& c : cases) {
    auto r = DecodeDoc(c.json);
    ASSERT_TRUE(r.error.has_value()) << c.json;
    const auto* tm = r.error->As<TypeMismatch>();
    // As gives null for another kind of error, so this check has to come before the members are
    // read.
    ASSERT_NE(tm, nullptr) << c.json << ": " << r.error->message();
    EXPECT_EQ(tm->path, c.path) << c.json;
    EXPECT_EQ(tm->want, c.want) << c.json;
    EXPECT_EQ(tm->got, c.got) << c.json;
  }
  // Pins the full wording once; the cases above compare the parts it is built from.
  auto r = DecodeDoc("{\"options\":{\"timeoutMs\":\"5\"}}");
  EXPECT_EQ(r.error->message(), "json: cannot unmarshal string into field options.timeoutMs of type int64");
}

// Later problems must not replace an earlier one, and unknown keys and wrong types compete on
// equal terms.
TEST(DecodeTest, TheFirstProblemInDocumentOrderIsReported) {
  struct Case {
    const char* json;
    const char* want;  // message of the reported problem
  };
  // In the third case flag is reported although timeoutMs is listed first in DecodeOpts, so the
  // order is that of the document, not of the field list. The fifth puts a problem in a nested
  // record ahead of one at the top level.
  const Case cases[] = {
      {"{\"options\":{\"timeoutMs\":\"x\"},\"bogus\":1}",
       "json: cannot unmarshal string into field options.timeoutMs of type int64"},
      {"{\"bogus\":1,\"options\":{\"timeoutMs\":\"x\"}}", "json: unknown field \"bogus\""},
      {"{\"options\":{\"flag\":2,\"timeoutMs\":\"x\"}}",
       "json: cannot unmarshal number into field options.flag of type bool"},
      {"{\"name\":1,\"options\":{\"zzz\":1}}", "json: cannot unmarshal number into field name of type string"},
      {"{\"options\":{\"zzz\":1},\"name\":1}", "json: unknown field \"zzz\""},
      {"{\"tags\":[1,true],\"name\":[]}", "json: cannot unmarshal number into field tags of type string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeDoc(c.json);
    ASSERT_TRUE(r.error.has_value()) << c.json;
    EXPECT_EQ(r.error->message(), c.want) << c.json;
  }
}

struct Texts {
  std::string name, inner;
  std::vector<std::string> tags;
  std::map<std::string, std::string> map;
  // Lets the read and given-up results be compared as a whole, so a member decoded differently in
  // one of them cannot be missed.
  friend bool operator==(const Texts&, const Texts&) = default;
};

// `V` is const Value to read the document, Value to give it up.
template <class V>
Texts DecodeTexts(Decoder& d, V& v) {
  Texts t;
  // One field list serves both ways of decoding, since the callbacks take V& throughout. The
  // "empty" record lists no fields, so in strict mode a key inside it would be an error.
  d.Record(
      v, "Texts",
      {{"name", [&](Decoder& x, V& f) { x.String(f, t.name); }},
       {"tags", [&](Decoder& x, V& f) { x.StringList(f, t.tags); }},
       {"nested",
        [&](Decoder& x, V& f) {
          x.Record(f, "Nested", {{"k", [&](Decoder& y, V& g) { y.String(g, t.inner); }}});
        }},
       {"map", [&](Decoder& x, V& f) { x.Map(f, t.map, [](Decoder& y, V& g, std::string& s) { y.String(g, s); }); }},
       {"empty", [&](Decoder& x, V& f) { x.Record(f, "Empty", {}); }}});
  return t;
}

// A document given up decodes to what reading it gives, with its strings
// moved out (a long one shared by no other copy too) rather than copied; a
// packed list is read without being unpacked.
TEST(DecodeTest, AGivenUpDocumentDecodesAsAReadOneAndLosesItsStrings) {
  std::string tags;
  // Produces "t0","t1" and so on, with a comma before each element but the first. The count goes
  // past kPackAfter so that the parsed list is packed, which the last check relies on.
  for (size_t i = 0; i < Value::kPackAfter + 5; ++i) tags += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  // One character past kShareFrom, so the name counts as a long string; the nested and map strings
  // are short ones, and both sorts must be given up.
  const std::string long_name(Value::kShareFrom + 1, 'n');
  const std::string text = R"({"name":")" + long_name + R"(","tags":[)" + tags +
                           R"(],"nested":{"k":"v"},"map":{"a":"x","b":"y"},"empty":{}})";
  // The const here selects V = const Value in DecodeTexts. The text is parsed twice so that the
  // two documents hold separate strings; a shared one could not simply be moved out.
  const auto read_doc = Parse(text);
  auto given_doc = Parse(text);
  ASSERT_TRUE(read_doc.has_value() && given_doc.has_value());
  Decoder rd(true), gd(true);
  const Texts read = DecodeTexts(rd, *read_doc);
  // The buffer's address has to be noted before decoding, because afterwards the document's string
  // is empty.
  const char* held = given_doc->Find("name")->str().data();
  const Texts given = DecodeTexts(gd, *given_doc);
  ASSERT_TRUE(rd.ok() && gd.ok());
  EXPECT_EQ(read, given);
  EXPECT_EQ(read.name, long_name);
  EXPECT_EQ(read.tags.size(), Value::kPackAfter + 5);
  // Reading must leave its document unchanged, so it still equals a fresh parse.
  EXPECT_EQ(*read_doc, *Parse(text));

  EXPECT_EQ(given.name.data(), held);  // moved, not copied
  EXPECT_TRUE(given_doc->Find("name")->str().empty());
  EXPECT_TRUE(given_doc->Find("nested")->Find("k")->str().empty());
  EXPECT_TRUE(given_doc->Find("map")->Find("b")->str().empty());
  // The list is still in its packed form after decoding, so its strings were taken without
  // unpacking it.
  EXPECT_TRUE(given_doc->Find("tags")->packed());
}

TEST(DecodeTest, IntegralValueOfBuiltNumbers) {
  EXPECT_EQ(IntegralValue(Value::Int(-7)), -7);
  EXPECT_EQ(IntegralValue(Value::Number(3.0)), 3);
  // The double for -2^63 is exact and equals INT64_MIN, so the lower end is included.
  EXPECT_EQ(IntegralValue(Value::Number(-9223372036854775808.0)), INT64_MIN);
  // 2^63 is one past INT64_MAX. As a double, INT64_MAX itself rounds up to 2^63, so a bound
  // written as "not greater than INT64_MAX" would let this value through to an overflowing
  // conversion.
  EXPECT_FALSE(IntegralValue(Value::Number(9223372036854775808.0)).has_value());
  EXPECT_FALSE(IntegralValue(Value::Number(3.5)).has_value());
  EXPECT_FALSE(IntegralValue(Value::Number(std::numeric_limits<double>::infinity())).has_value());
  EXPECT_FALSE(IntegralValue(Value::Number(std::nan(""))).has_value());
  // Text is not converted, even when it spells a number.
  EXPECT_FALSE(IntegralValue(Value::String("3")).has_value());
}

// A record nested in itself, `depth` levels below the root, whose keys are
// "in" for the nested record and "n" for an integer.
struct Nest {
  int64_t n = 0;
};

// Passes the same out down to each level, so the n decoded last wins whatever its depth. It is the
// path, not the stored number, that the test below looks at.
void DecodeNest(Decoder& d, const Value& v, Nest& out) {
  d.Record(v, "Nest",
           {{"in", [&](Decoder& x, const Value& f) { DecodeNest(x, f, out); }},
            {"n", [&](Decoder& x, const Value& f) { x.Int(f, out.n); }}});
}

TEST(DecodeTest, PathsNameEveryLevelAtAnyDepthAndShrinkBack) {
  // Wraps the leaf depth times: depth 2 gives {"in":{"in":leaf}}.
  auto nested = [](size_t depth, const std::string& leaf) {
    std::string doc;
    for (size_t i = 0; i < depth; ++i) doc += R"({"in":)";
    doc += leaf + std::string(depth, '}');
    return doc;
  };
  for (size_t depth : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{20}}) {
    auto parsed = Parse(nested(depth, R"({"n":"x"})"));
    ASSERT_TRUE(parsed.has_value());
    Decoder d;
    Nest out;
    DecodeNest(d, *parsed, out);
    ASSERT_TRUE(d.error().has_value());
    std::string want;
    // Expects one "in." per level before the final n, so depth 1 gives in.n and depth 20 has
    // twenty of them.
    for (size_t i = 0; i < depth; ++i) want += "in.";
    want += "n";
    const auto* tm = d.error()->As<TypeMismatch>();
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->path, want) << depth;
    EXPECT_EQ(d.error()->message(), "json: cannot unmarshal string into field " + want + " of type int64");
  }
  // A deep excursion that decodes cleanly leaves the path as it was.
  auto parsed = Parse(R"({"in":)" + nested(20, R"({"n":1})") + R"(,"n":true})");
  ASSERT_TRUE(parsed.has_value());
  Decoder d;
  Nest out;
  DecodeNest(d, *parsed, out);
  ASSERT_TRUE(d.error().has_value());
  EXPECT_EQ(d.error()->As<TypeMismatch>()->path, "n");
  // The path held in the error is independent of the decoder's current one, which is empty again
  // once the root record is done.
  EXPECT_EQ(d.path(), "");
  // And a second deep descent after it names its own keys only.
  auto again = Parse(R"({"in":)" + nested(20, R"({"n":1})") + R"(,"in":)" + nested(11, R"({"n":"x"})") + "}");
  ASSERT_TRUE(again.has_value());
  Decoder d2;
  DecodeNest(d2, *again, out);
  ASSERT_TRUE(d2.error().has_value());
  std::string want;
  // Twelve is the outer "in" plus the eleven added by nested.
  for (size_t i = 0; i < 12; ++i) want += "in.";
  EXPECT_EQ(d2.error()->As<TypeMismatch>()->path, want + "n");
}

}  // namespace
}  // namespace palimbra::json
