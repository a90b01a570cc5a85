// The list and block containers: what they hold comes back exactly, in
// order, and survives copies, moves and being emptied.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mem/chunked_list.h"
#include "mem/compact_text.h"
#include "mem/name_block.h"
#include "mem/name_list.h"
#include "mem/packed_run.h"
#include "mem/rare.h"

namespace palimbra::mem {
namespace {

TEST(ChunkedListTest, MovesEveryRecordInOrderAcrossChunks) {
  // The first block, three chunks and a bit; long strings so that a record
  // lost or copied from an emptied one would show.
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{16}}) {
    ChunkedList<std::string, 4, 3> list;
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

TEST(CompactTextTest, HoldsTheTextExactlyAndCopiesAreIndependent) {
  const std::vector<std::string> texts = {"", "a", std::string("nul\0inside", 11), "\xc3\xa9tat",
                                          std::string(70'000, 'x')};
  for (const std::string& t : texts) {
    CompactText c(t);
    EXPECT_EQ(c.view(), t);
    EXPECT_EQ(c.size(), t.size());
    EXPECT_EQ(c.empty(), t.empty());
    CompactText copy = c;
    EXPECT_EQ(copy, c);
    copy = CompactText("other");
    EXPECT_EQ(c.view(), t) << "a copy shares nothing";
    CompactText moved = std::move(c);
    EXPECT_EQ(moved.view(), t);
    EXPECT_TRUE(c.empty());  // NOLINT: a moved-from text is empty
    moved = moved;           // NOLINT: self-assignment keeps the text
    EXPECT_EQ(moved.view(), t);
  }
  EXPECT_FALSE(CompactText("ab") == CompactText("a"));
  EXPECT_EQ(sizeof(CompactText), sizeof(void*));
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

// Names sit end to end in one buffer, so a wrong offset shows as a name
// that borrows bytes of its neighbour; empty names and NUL bytes are where
// that happens first.
TEST(NameListTest, KeepsBoundariesBetweenNames) {
  const std::vector<std::string> names = {"", "ab", std::string("c\0d", 3), "", "\xc3\xa9", std::string(300, 'z')};
  NameList list;
  for (const std::string& n : names) list.push_back(n);
  ASSERT_EQ(list.size(), names.size());
  std::vector<std::string> walked;
  for (std::string_view n : list) walked.emplace_back(n);
  EXPECT_EQ(walked, names);
  EXPECT_FALSE((NameList{"ab", ""}) == (NameList{"a", "b"}));
  EXPECT_FALSE((NameList{"a", ""}) == (NameList{"a"}));
  list = {"x"};
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], "x");
}

// Every tag with lengths on both sides of each length form (in the header
// byte, then one, two and three base-128 digits), NUL bytes included, read
// back in order from a copy after the original is gone.
TEST(PackedRunTest, ReadsBackEveryTagAndLengthForm) {
  const std::vector<size_t> lengths = {0, 1, 30, 31, 127, 128, 16383, 16384};
  std::vector<std::pair<uint8_t, std::string>> want;
  for (uint8_t tag = 0; tag <= PackedRun::kMaxTag; ++tag) {
    for (size_t n : lengths) {
      std::string bytes(n, static_cast<char>('a' + tag));
      if (n > 0) bytes[n / 2] = '\0';
      want.emplace_back(tag, std::move(bytes));
    }
  }
  PackedRun copy;
  {
    PackedRun run;
    for (const auto& [tag, bytes] : want) run.Append(tag, bytes);
    copy = run;
  }
  ASSERT_EQ(copy.size(), want.size());
  size_t at = 0;
  for (const auto& [tag, bytes] : want) {
    const PackedRun::Item item = copy.Read(at);
    EXPECT_EQ(item.tag, tag) << bytes.size();
    EXPECT_EQ(item.bytes, bytes) << int{tag} << " " << bytes.size();
  }
  copy.clear();
  EXPECT_TRUE(copy.empty());
}

// The tag set names exactly the tags appended, follows copies and is
// emptied with the run; the count beside it in the same word is unharmed.
TEST(PackedRunTest, KnowsWhichTagsItHolds) {
  PackedRun run;
  EXPECT_EQ(run.Tags(), 0);
  for (int i = 0; i < 1000; ++i) run.Append(5, "123");
  EXPECT_EQ(run.Tags(), 1 << 5);
  run.Append(0, {});
  run.Append(PackedRun::kMaxTag, std::string(40, 'x'));
  EXPECT_EQ(run.Tags(), (1 << 5) | 1 | (1 << PackedRun::kMaxTag));
  EXPECT_EQ(run.size(), 1002u);
  const PackedRun copy = run;
  EXPECT_EQ(copy.Tags(), run.Tags());
  EXPECT_EQ(copy.size(), 1002u);
  run.clear();
  EXPECT_EQ(run.Tags(), 0);
  run.Append(2, "a");
  EXPECT_EQ(run.Tags(), 1 << 2);
  EXPECT_EQ(run.size(), 1u);
}

TEST(RareTest, CopiesAreDeepAndUnsetReadsAsEmpty) {
  Rare<std::vector<std::string>> unset;
  EXPECT_FALSE(unset.Set());
  EXPECT_TRUE(unset->empty());
  Rare<std::vector<std::string>> set_empty;
  set_empty.Mut();
  EXPECT_TRUE(set_empty.Set());
  EXPECT_EQ(unset, set_empty);  // equality is the value's, not whether it is set

  Rare<std::vector<std::string>> a;
  a.Mut() = {"x"};
  Rare<std::vector<std::string>> b = a;
  b.Mut().push_back("y");
  EXPECT_EQ(*a, std::vector<std::string>{"x"});
  a = b;
  b.Mut().clear();
  EXPECT_EQ(a->size(), 2u);
  a = unset;
  EXPECT_FALSE(a.Set());
}

}  // namespace
}  // namespace palimbra::mem
