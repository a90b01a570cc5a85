// Long runs of scalars read from text are held packed; everything a caller
// can observe of them must match an array built item by item.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "mem/page_allocator.h"

namespace palimbra::json {
namespace {

// One item of each shape the packing has to carry: numbers on the fast and
// the strtod path, strings around the one-byte and two-byte length forms,
// escapes, and the three literals.
std::vector<std::pair<std::string, Value>> Shapes() {
  return {
      {"1", Value::NumberLiteral("1")},
      {"-0", Value::NumberLiteral("-0")},
      {"-12", Value::NumberLiteral("-12")},
      {"1.5e3", Value::NumberLiteral("1.5e3")},
      {"123456789012345678", Value::NumberLiteral("123456789012345678")},
      {"1e400", Value::NumberLiteral("1e400")},
      {"\"\"", Value::String("")},
      {"\"a\"", Value::String("a")},
      {"\"" + std::string(30, 'x') + "\"", Value::String(std::string(30, 'x'))},
      {"\"" + std::string(31, 'y') + "\"", Value::String(std::string(31, 'y'))},
      {"\"" + std::string(200, 'z') + "\"", Value::String(std::string(200, 'z'))},
      {"\"" + std::string(20000, 'w') + "\"", Value::String(std::string(20000, 'w'))},
      {R"("q\"b\\n\n\u00e9")", Value::String("q\"b\\n\n\xc3\xa9")},
      {"true", Value::Bool(true)},
      {"false", Value::Bool(false)},
      {"null", Value()},
  };
}

void ExpectSameItem(const Value& got, const Value& want, size_t i) {
  ASSERT_EQ(got.kind(), want.kind()) << i;
  EXPECT_EQ(got.str(), want.str()) << i;
  EXPECT_EQ(got.AsBool(), want.AsBool()) << i;
  if (got.IsNumber()) {
    EXPECT_EQ(got.AsDouble(), want.AsDouble()) << i;
    EXPECT_EQ(std::signbit(got.AsDouble()), std::signbit(want.AsDouble())) << i;
  }
}

TEST(PackedArrayTest, LongScalarRunsReadBackAsBuilt) {
  const auto shapes = Shapes();
  for (size_t n : {size_t{1}, Value::kPackAfter - 1, Value::kPackAfter, Value::kPackAfter + 1, size_t{1000}}) {
    std::string text = "[";
    Value built = Value::Array();
    for (size_t i = 0; i < n; ++i) {
      const auto& [literal, value] = shapes[i % shapes.size()];
      text += (i ? "," : "") + literal;
      built.Push(value);
    }
    text += "]";
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->packed(), n >= Value::kPackAfter) << n;
    EXPECT_EQ(parsed->size(), n);

    size_t i = 0;
    parsed->ForEachItem([&](const Value& item) {
      ExpectSameItem(item, built.items()[i], i);
      ++i;
      return true;
    });
    EXPECT_EQ(i, n);
    ItemCursor cursor(*parsed);
    Value copied;
    for (i = 0; cursor.CopyNext(copied); ++i) ExpectSameItem(copied, built.items()[i], i);
    EXPECT_EQ(i, n);
    // Stopping early visits no more items.
    size_t seen = 0;
    EXPECT_EQ(parsed->ForEachItem([&](const Value&) { return ++seen < 3; }), n < 3);
    EXPECT_EQ(seen, std::min<size_t>(n, 3));

    // Copies, comparison and the writer see the same list. 1e400 cannot be
    // written, so the writer is checked without it.
    const Value copy = *parsed;
    EXPECT_EQ(copy.packed(), parsed->packed());
    EXPECT_TRUE(copy == built);

    // Unpacking on first use of items() keeps every item.
    Value unpacked = *parsed;
    ASSERT_EQ(unpacked.items().size(), n);
    EXPECT_FALSE(unpacked.packed());
    for (size_t k = 0; k < n; ++k) ExpectSameItem(unpacked.items()[k], built.items()[k], k);
  }
}

TEST(PackedArrayTest, WrittenLikeTheUnpackedForm) {
  std::string text = "[";
  for (int i = 0; i < 500; ++i) text += (i ? "," : "") + std::string(i % 3 ? "\"s\\u00e9\"" : "-0.250");
  text += ",[true,null]]";  // a container at the end unpacks the array
  auto mixed = Parse(text);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_FALSE(mixed->packed());
  ASSERT_EQ(mixed->size(), 501u);
  EXPECT_TRUE(mixed->items()[500].IsArray());

  const std::string scalars = text.substr(0, text.size() - std::string(",[true,null]]").size()) + "]";
  auto packed = Parse(scalars);
  ASSERT_TRUE(packed.has_value());
  ASSERT_TRUE(packed->packed());
  Value plain = *packed;
  plain.items();  // unpacks
  ASSERT_FALSE(plain.packed());
  auto a = Encode(*packed);
  auto b = Encode(plain);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->substr(0, 19), "[-0.25,\"s\xc3\xa9\",\"s\xc3\xa9\",");
  // A packed list inside a document is written in place.
  auto doc = Parse(R"({"k":)" + scalars + "}");
  ASSERT_TRUE(doc.has_value());
  auto d = Encode(*doc);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, R"({"k":)" + *b + "}");
}

// Numbers of a packed list are written from their literal when it is the
// text the value is written as, and formatted otherwise; either way as the
// unpacked list writes them. Views of the items say what the items are.
TEST(PackedArrayTest, NumbersWrittenLikeTheirValues) {
  const std::vector<std::string> literals = {
      "0",
      "1",
      "-0",
      "-12",
      "10",
      "100",
      "999999999999999",
      "-999999999999999",
      "1000000000000000",
      "123456789012345678",
      "1.5e3",
      "2E2",
      "-0.0",
      "0.5",
      "1e21",
      "-7",
      "25",
      "1000000",
  };
  std::string text = "[";
  for (size_t i = 0; i < 200; ++i) text += (i ? "," : "") + literals[i % literals.size()];
  text += "]";
  auto packed = Parse(text);
  ASSERT_TRUE(packed.has_value());
  ASSERT_TRUE(packed->packed());
  Value plain = *packed;
  plain.items();
  auto a = Encode(*packed);
  auto b = Encode(plain);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->substr(0, 40), "[0,1,0,-12,10,100,999999999999999,-99999");

  for (const Value* list : {&*packed, &plain}) {
    ItemCursor views(*list);
    ItemCursor values(*list);
    ItemView view;
    Value want;
    size_t n = 0;
    while (views.NextView(view)) {
      ASSERT_TRUE(values.CopyNext(want));
      ASSERT_EQ(view.kind, Kind::Number) << n;
      EXPECT_EQ(view.text, literals[n % literals.size()]) << n;
      EXPECT_EQ(view.Number(), want.AsDouble()) << n;
      EXPECT_EQ(std::signbit(view.Number()), std::signbit(want.AsDouble())) << n;
      ++n;
    }
    EXPECT_EQ(n, 200u);
  }
  // Strings and literals are seen as they are.
  std::string others = "[";
  for (int i = 0; i < 100; ++i)
    others += (i ? "," : "") + std::string(i % 4 == 0   ? "\"a\\u00e9\""
                                           : i % 4 == 1 ? "true"
                                           : i % 4 == 2 ? "false"
                                                        : "null");
  others += "]";
  auto scalars = Parse(others);
  ASSERT_TRUE(scalars.has_value());
  ASSERT_TRUE(scalars->packed());
  ItemCursor views(*scalars);
  ItemView view;
  for (int i = 0; views.NextView(view); ++i) {
    const Kind want[] = {Kind::String, Kind::Bool, Kind::Bool, Kind::Null};
    EXPECT_EQ(view.kind, want[i % 4]) << i;
    EXPECT_EQ(view.boolean, i % 4 == 1) << i;
    EXPECT_EQ(view.text, i % 4 == 0 ? "a\xc3\xa9" : "") << i;
    EXPECT_EQ(view.value, nullptr) << i;
  }
}

// A list of plain integers is known as one and taken whole; one number of
// any other form, wherever it stands, or a non-number makes it an ordinary
// list. Either way it is written as the same list held value by value,
// and a draining writer hands its text on after the same items.
TEST(PackedArrayTest, PlainIntegerListsAreTakenWhole) {
  std::vector<std::string> ints;
  for (int i = 0; i < 3000; ++i) ints.push_back(std::to_string((i * 7919) % 100000 - 50000));
  ints[10] = "0";
  ints[11] = "999999999999999";
  ints[12] = "-999999999999999";
  const struct {
    const char* odd;  // replaces one item; null for none
    bool plain;
  } cases[] = {
      {nullptr, true}, {"-0", false},    {"1000000000000000", false},
      {"1.0", false},  {"1e2", false},   {"-1E2", false},
      {"0.5", false},  {"\"7\"", false}, {"true", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    for (size_t at : {size_t{0}, size_t{63}, size_t{64}, size_t{2999}}) {
      std::vector<std::string> items = ints;
      if (c.odd != nullptr) items[at] = c.odd;
      std::string text = "[";
      for (size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + items[i];
      text += "]";
      auto packed = Parse(text);
      ASSERT_TRUE(packed.has_value());
      ASSERT_TRUE(packed->packed());
      EXPECT_EQ(packed->PlainIntegerItems(), c.plain) << (c.odd ? c.odd : "") << " at " << at;
      Value plain = *packed;
      plain.items();
      EXPECT_FALSE(plain.PlainIntegerItems());
      EXPECT_EQ(Value(*packed).PlainIntegerItems(), c.plain);

      // Written in a document, and as the items of an open array after
      // others, through writers that drain at a few hundred bytes.
      auto write = [](const Value& list, bool items) {
        std::string out, all;
        std::vector<size_t> drained;
        Writer w(out);
        w.DrainAt(300, [&] {
          drained.push_back(all.size() + out.size());
          all += out;
          out.clear();
          return true;
        });
        if (items) {
          w.BeginArray();
          w.Int(-1);
          EXPECT_TRUE(w.WriteItems(list).has_value());
          EXPECT_TRUE(w.WriteItems(list).has_value());
          w.EndArray();
        } else {
          w.BeginObject();
          w.Key("v");
          EXPECT_TRUE(w.Write(list).has_value());
          w.EndObject();
        }
        return std::make_pair(all + out, drained);
      };
      for (bool items : {false, true}) {
        const auto got = write(*packed, items);
        const auto want = write(plain, items);
        EXPECT_EQ(got.first, want.first) << at;
        EXPECT_EQ(got.second, want.second) << at;
      }
      // Plain integers are written as their literals.
      if (c.plain) {
        EXPECT_EQ(write(*packed, false).first, "{\"v\":" + text + "}");
      }
    }
  }
}

// The cursor's block copy: separators only between items, as many items as
// fit before the limit and one more, none past a longer literal, and on
// from where it stopped.
TEST(PackedArrayTest, AppendIntegersStopsWhereAsked) {
  std::string text = "[";
  for (int i = 0; i < 100; ++i) text += (i ? "," : "") + std::string(i == 70 ? "-1234567" : "12");
  text += "]";
  auto list = Parse(text);
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(list->PlainIntegerItems());
  ItemCursor items(*list);
  std::string out = "x";
  EXPECT_EQ(items.AppendIntegers(out, ", ", 8, 6), 3u);  // "x12, 12" is 7 bytes: one more
  EXPECT_EQ(out, "x12, 12, 12");
  EXPECT_EQ(items.AppendIntegers(out, ", ", 0, 6), 1u);  // always one, when one fits the digits
  EXPECT_EQ(items.AppendIntegers(out, ", ", SIZE_MAX, 6), 66u);
  EXPECT_EQ(items.index(), 70u);
  EXPECT_EQ(items.AppendIntegers(out, ", ", SIZE_MAX, 6), 0u);  // seven digits
  ItemView view;
  ASSERT_TRUE(items.NextView(view));
  EXPECT_EQ(view.text, "-1234567");
  std::string rest;
  EXPECT_EQ(items.AppendIntegers(rest, ";", SIZE_MAX, 6), 29u);
  std::string want;
  for (int i = 0; i < 29; ++i) want += ";12";
  EXPECT_EQ(rest, want);
  EXPECT_FALSE(items.NextView(view));
  // Separators of every length join the literals alike.
  for (const std::string& sep : {std::string(), std::string(","), std::string(" | "), std::string(2000, '-')}) {
    ItemCursor all(*list);
    std::string got, want;
    EXPECT_EQ(all.AppendIntegers(got, sep, SIZE_MAX), 100u);
    for (int i = 0; i < 100; ++i) want += (i ? sep : "") + std::string(i == 70 ? "-1234567" : "12");
    EXPECT_EQ(got, want) << sep.size();
  }
  // Anything but a list of plain integers is left to the item-by-item path.
  std::string floats = "[";
  for (int i = 0; i < 100; ++i) floats += (i ? "," : "") + std::string("1.5");
  auto mixed = Parse(floats + "]");
  ASSERT_TRUE(mixed.has_value());
  ASSERT_TRUE(mixed->packed());
  ItemCursor none(*mixed);
  std::string nothing;
  EXPECT_EQ(none.AppendIntegers(nothing, ",", SIZE_MAX), 0u);
}

// The point of packing: a million one-digit numbers (2 MB of text) held in
// a few megabytes, where a Value each would take 56.
TEST(PackedArrayTest, HeldInAboutTheSizeOfItsText) {
  if (mem::kHeapWatched) GTEST_SKIP() << "the sanitizer's heap keeps no malloc statistics";
  std::string text = "[";
  text.reserve(2'000'002);
  for (int i = 0; i < 1'000'000; ++i) text += i ? ",7" : "7";
  text += "]";
  const size_t before = mallinfo2().uordblks;
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed.has_value());
  const size_t held = mallinfo2().uordblks - before;
  EXPECT_EQ(parsed->size(), 1'000'000u);
  EXPECT_LT(held, size_t{8} << 20);
}

}  // namespace
}  // namespace palimbra::json
