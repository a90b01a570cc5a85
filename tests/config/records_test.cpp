// The compact forms a field record is built from: the chunked list that read
// ahead records wait in, the type name and the block of synonyms.

#include "config/records.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/chunked_list.h"
#include "config/load.h"
#include "config/name_block.h"
#include "config/type_name.h"

namespace palimbra::config {
namespace {

TEST(ChunkedListTest, MovesEveryRecordInOrderAcrossChunks) {
  // Three chunks and a bit; long strings so that a record lost or copied
  // from an emptied one would show.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4}, size_t{13}}) {
    ChunkedList<std::string, 4> list;
    for (size_t i = 0; i < n; ++i) list.emplace_back(std::string(40, 'a' + i % 26) + std::to_string(i));
    ASSERT_EQ(list.size(), n);
    if (n > 5) {
      EXPECT_EQ(list[5], std::string(40, 'f') + "5");
    }
    std::vector<std::string> out = {"stale"};
    list.MoveInto(out);
    ASSERT_EQ(out.size(), n) << n;
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], std::string(40, 'a' + i % 26) + std::to_string(i));
    EXPECT_TRUE(list.empty());
    // Emptied, the list starts over.
    list.emplace_back("again");
    list.MoveInto(out);
    EXPECT_EQ(out, std::vector<std::string>{"again"});
  }
}

TEST(TypeNameTest, HoldsAnyTextExactly) {
  const std::string with_nul("string\0x", 8);
  for (const std::string& s : {std::string(), std::string("string"), std::string("date"), std::string("String"),
                               std::string("datetime"), with_nul, std::string(300, 't')}) {
    TypeName t = s;
    EXPECT_EQ(t.str(), s);
    EXPECT_EQ(t.empty(), s.empty());
    TypeName copy = t;
    TypeName moved = std::move(copy);
    EXPECT_EQ(moved, t);
    EXPECT_EQ(moved.view(), s);
    TypeName assigned = "number";
    assigned = moved;  // an interned name replaced by any other
    EXPECT_EQ(assigned.str(), s);
    assigned = TypeName("enum");
    EXPECT_EQ(assigned, std::string_view("enum"));
  }
  EXPECT_FALSE(TypeName(with_nul) == std::string_view("string"));
}

TEST(TypeNameTest, FieldsCompareAndCopyWithIt) {
  Field a;
  a.Name = "f";
  a.Type = "bogus type";
  Field b = a;
  EXPECT_EQ(a, b);
  b.Type = "string";
  EXPECT_NE(a, b);
  a = b;
  EXPECT_EQ(a.Type, std::string_view("string"));
}

TEST(NameBlockTest, HoldsEveryNameExactly) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"state"},
      {"", "a", ""},
      {std::string("nul\0inside", 11), "\xc3\xa9tat", std::string(70'000, 'x')},
  };
  for (const auto& names : lists) {
    const NameBlock block(names);
    EXPECT_EQ(block.size(), names.size());
    EXPECT_EQ(block.empty(), names.empty());
    EXPECT_EQ(block.ToVector(), names);
    std::vector<std::string> walked;
    for (std::string_view n : block) walked.emplace_back(n);
    EXPECT_EQ(walked, names);
    NameBlock copy = block;
    EXPECT_EQ(copy, block);
    EXPECT_EQ(copy.ToVector(), names);
    NameBlock moved = std::move(copy);
    EXPECT_EQ(moved, block);
  }
  EXPECT_FALSE(NameBlock({"a", "b"}) == NameBlock({"a", "c"}));
  EXPECT_FALSE(NameBlock({"ab"}) == NameBlock({"a", "b"}));
  EXPECT_FALSE(NameBlock({"a"}) == NameBlock({"a", ""}));
}

TEST(NameBlockTest, SynonymsDecodeAsWrittenAndRepeatsReplace) {
  struct Row {
    std::string field;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {R"({"name":"s","type":"string"})", {}},
      {R"({"name":"s","type":"string","synonyms":["state","phase"]})", {"state", "phase"}},
      {R"({"name":"s","type":"string","synonyms":["state"],"synonyms":["phase"]})", {"phase"}},
      {R"({"name":"s","type":"string","synonyms":["state"],"synonyms":null})", {}},
      {R"({"name":"s","type":"string","synonyms":[]})", {}},
  };
  for (const Row& r : rows) {
    auto cfg = ParseConfig(R"({"entity":"o","fields":[)" + r.field + "]}");
    ASSERT_TRUE(cfg.has_value()) << r.field << ": " << cfg.error().message();
    EXPECT_EQ((*cfg)->Fields[0].Synonyms.ToVector(), r.want) << r.field;
  }
}

}  // namespace
}  // namespace palimbra::config
