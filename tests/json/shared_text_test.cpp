// A long text is held once however many values copy it; nothing a caller
// can observe may differ from a short text's handling.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace palimbra::json {
namespace {

std::string Text(size_t n) {
  std::string s;
  while (s.size() < n) s += "ab\"c\\\xc3\xa9\n";
  s.resize(n);
  return s;
}

TEST(SharedTextTest, CopiesShareLongTextsOnly) {
  for (size_t n : {size_t{0}, size_t{5}, Value::kShareFrom - 1, Value::kShareFrom, size_t{100'000}}) {
    const std::string s = Text(n);
    Value v = Value::String(s);
    Value copy = v;
    Value nested = Value::Array({Value::Object()});
    nested.items()[0].Add("k", v);
    Value nestedCopy = nested;
    EXPECT_EQ(v.str(), s);
    EXPECT_EQ(copy.str(), s);
    EXPECT_EQ(nestedCopy.items()[0].Find("k")->str(), s);
    EXPECT_EQ(copy, v);
    const bool shared = copy.str().data() == v.str().data();
    EXPECT_EQ(shared, n >= Value::kShareFrom) << n;
    EXPECT_EQ(nestedCopy.items()[0].Find("k")->str().data() == v.str().data(), n >= Value::kShareFrom) << n;
    // A string is never a container, whatever holds its text.
    EXPECT_EQ(v.size(), 0u);
    EXPECT_FALSE(v.packed());
    EXPECT_TRUE(v.IsString());
  }
}

TEST(SharedTextTest, TakingMovesASoleTextAndCopiesAShared) {
  const std::string s = Text(Value::kShareFrom + 7);
  Value a = Value::String(s);
  Value b = a;
  std::string taken = a.TakeString();
  EXPECT_EQ(taken, s);
  EXPECT_EQ(b.str(), s);  // the other copy keeps its text
  EXPECT_TRUE(a.str().empty());

  const char* held = b.str().data();
  std::string sole = b.TakeString();
  EXPECT_EQ(sole, s);
  EXPECT_EQ(sole.data(), held);  // moved, not copied
  EXPECT_TRUE(b.str().empty());
}

TEST(SharedTextTest, WrittenAndReadLikeShortTexts) {
  for (size_t n : {Value::kShareFrom - 1, Value::kShareFrom, size_t{70'000}}) {
    const std::string s = Text(n);
    Value doc = Value::Object();
    doc.Add("a", Value::String(s));
    doc.Add("b", doc.members()[0].second);
    auto text = Encode(doc, false);
    ASSERT_TRUE(text.has_value());
    auto one = Encode(Value::String(s), false);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*text, "{\"a\":" + *one + ",\"b\":" + *one + "}");
    auto back = Parse(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Find("a")->str(), s);
    EXPECT_EQ(*back, doc);
    // Packed among other scalars, the text reads back whole.
    std::string list = "[";
    for (size_t i = 0; i < Value::kPackAfter + 2; ++i) list += (i ? "," : "") + *one;
    list += "]";
    auto packed = Parse(list);
    ASSERT_TRUE(packed.has_value());
    ASSERT_TRUE(packed->packed());
    size_t seen = 0;
    packed->ForEachItem([&](const Value& item) {
      EXPECT_EQ(item.str(), s);
      ++seen;
      return true;
    });
    EXPECT_EQ(seen, Value::kPackAfter + 2);
  }
}

}  // namespace
}  // namespace palimbra::json
