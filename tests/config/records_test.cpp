// The compact forms a field record is built from (see tests/mem for the
// containers themselves): the type name and the block of synonyms as a
// configuration fills them.

#include "config/records.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/load.h"

namespace palimbra::config {
namespace {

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

// The six type words are held by index; anything else, even a word of the
// tree's vocabulary that is no field type, is held as its own text.
TEST(TypeNameTest, TheSixFieldTypesAreKnownWords) {
  for (std::string_view w : {"string", "number", "boolean", "enum", "array", "date"}) {
    EXPECT_TRUE(TypeName(w).IsKnownWord()) << w;
  }
  for (std::string_view w : {"relative_date", "String", "datetime"}) EXPECT_FALSE(TypeName(w).IsKnownWord()) << w;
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
