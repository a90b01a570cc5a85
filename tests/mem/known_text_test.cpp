// KnownText holds a known word by its index and any other text as its own
// copy: every way a value is copied, moved or assigned must keep the text
// exact and leave no two values sharing an owned copy.

#include "mem/known_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palimbra::mem {
namespace {

constexpr std::array<std::string_view, 3> kWords = {"red", "green", "blue"};
using Text = KnownText<kWords>;

static_assert(sizeof(Text) == sizeof(void*));

// Known words, the empty text, texts that differ from a word only by case,
// an embedded NUL or a suffix, and texts past the short-string buffer.
const std::vector<std::string>& Samples() {
  static const std::vector<std::string> samples = {
      "",
      "red",
      "blue",
      "Red",
      std::string("red\0", 4),
      std::string("\0", 1),
      "redd",
      "gree",
      std::string(300, 'r'),
      "magenta",
  };
  return samples;
}

bool IsWord(const std::string& s) {
  for (std::string_view w : kWords) {
    if (w == s) return true;
  }
  return s.empty();
}

TEST(KnownTextTest, HoldsEveryTextExactly) {
  for (const std::string& s : Samples()) {
    const Text t = s;
    EXPECT_EQ(t.str(), s);
    EXPECT_EQ(t.view().size(), s.size());
    EXPECT_EQ(t.empty(), s.empty());
    EXPECT_EQ(t.IsKnownWord(), IsWord(s)) << s;
    EXPECT_EQ(t, std::string_view(s));
  }
  EXPECT_FALSE(Text(std::string("red\0", 4)) == std::string_view("red"));
  EXPECT_FALSE(Text("Red") == Text("red"));
  EXPECT_EQ(Text(), Text(""));
}

TEST(KnownTextTest, CopyMoveAndAssignBetweenEveryPairOfTexts) {
  for (const std::string& from : Samples()) {
    for (const std::string& to : Samples()) {
      const std::string label = "'" + from + "' into '" + to + "'";
      Text src = from;

      Text copied = src;
      EXPECT_EQ(copied.str(), from) << label;
      if (!copied.IsKnownWord()) {
        EXPECT_NE(copied.str().data(), src.str().data()) << label;  // its own copy
      }

      Text assigned = to;
      assigned = src;
      EXPECT_EQ(assigned.str(), from) << label;
      EXPECT_EQ(src.str(), from) << label;

      Text moved_into = to;
      moved_into = std::move(copied);
      EXPECT_EQ(moved_into.str(), from) << label;
      EXPECT_TRUE(copied.empty()) << label;  // NOLINT: a moved-from value is empty
      copied = to;                           // and can be used again
      EXPECT_EQ(copied.str(), to) << label;

      Text constructed = std::move(moved_into);
      EXPECT_EQ(constructed.str(), from) << label;
      EXPECT_TRUE(moved_into.empty()) << label;  // NOLINT
    }
  }
}

TEST(KnownTextTest, SelfAssignmentKeepsTheText) {
  for (const std::string& s : Samples()) {
    Text t = s;
    const Text& alias = t;
    t = alias;
    EXPECT_EQ(t.str(), s);
    Text& same = t;
    t = std::move(same);
    EXPECT_EQ(t.str(), s);
  }
}

}  // namespace
}  // namespace palimbra::mem
