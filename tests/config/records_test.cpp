// The compact forms a field record is built from: the chunked list that read
// ahead records wait in, and the type name.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/chunked_list.h"
#include "config/config.h"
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

}  // namespace
}  // namespace palimbra::config
