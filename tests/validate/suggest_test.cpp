// "Did you mean" suggestions: distance, threshold, synonyms, case, order and
// budget.

#include "validate/suggest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/accessors.h"
#include "config/records.h"
#include "json/reader.h"
#include "text/casefold.h"
#include "validate/test_util.h"

namespace palimbra::validate {
namespace {

using Names = std::vector<std::string>;

TEST(LevenshteinTest, Classic) {
  EXPECT_EQ(levenshtein("", ""), 0u);
  EXPECT_EQ(levenshtein("", "abc"), 3u);
  EXPECT_EQ(levenshtein("abc", ""), 3u);
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(levenshtein("stauts", "status"), 2u);
  EXPECT_EQ(levenshtein("cust", "customername"), 8u);
  EXPECT_EQ(levenshtein("cust", "customer"), 4u);
  // Bytes, not characters: é is two bytes, so é -> e costs two edits.
  EXPECT_EQ(levenshtein("\u00e9", "e"), 2u);
}

std::shared_ptr<const config::Config> Fields(std::string_view fields, std::string_view policy = "") {
  return testutil::Cfg(fmt::format(R"({{"entity":"e","fields":[{}]{}}})", fields,
                                   policy.empty() ? "" : fmt::format(R"(,"policy":{{{}}})", policy)));
}

TEST(SuggestFieldsTest, Examples) {
  auto cfg = Fields(R"({"name":"status","type":"string"},)"
                    R"({"name":"customerName","type":"string","synonyms":["customer"]},)"
                    R"({"name":"hidden","type":"string","queryable":false})");
  EXPECT_EQ(suggestFields(*cfg, "stauts"), Names{"status"});
  // Name at distance 8, synonym at 4, threshold 4: suggested under its name.
  EXPECT_EQ(suggestFields(*cfg, "cust"), Names{"customerName"});
  EXPECT_EQ(suggestFields(*cfg, "STATUS"), Names{"status"});
  EXPECT_EQ(suggestFields(*cfg, "StAtUs"), Names{"status"});
  // Never a field excluded from queries, even for an exact match.
  EXPECT_EQ(suggestFields(*cfg, "hidden"), Names{});
  EXPECT_EQ(suggestFields(*cfg, "completelydifferent"), Names{});
}

TEST(SuggestFieldsTest, ShortNames) {
  auto cfg = Fields(R"({"name":"ab","type":"string"},)"
                    R"({"name":"xyz","type":"string"},)"
                    R"({"name":"q","type":"string","synonyms":["longsynonym"]})");
  // An empty name has threshold 2: only names of at most two bytes.
  EXPECT_EQ(suggestFields(*cfg, ""), (Names{"q", "ab"}));
  // One byte: threshold 2 as well. "ab" is at 1, "q" at 1, "xyz" at 3.
  EXPECT_EQ(suggestFields(*cfg, "a"), (Names{"ab", "q"}));
  // Six bytes: threshold 5, so even a two-byte name at distance 5 qualifies
  // ("ab"); "xyz" at 6 and "q" at 6 do not.
  EXPECT_EQ(suggestFields(*cfg, "stauts"), (Names{"ab"}));
}

TEST(SuggestFieldsTest, LowerCasingIsFullUnicode) {
  auto cfg = Fields(R"({"name":"Größe","type":"string"},{"name":"ÉTAT","type":"string"})");
  EXPECT_EQ(suggestFields(*cfg, "GRÖSSE"), Names{"Größe"});
  EXPECT_EQ(suggestFields(*cfg, "état"), Names{"ÉTAT"});
}

TEST(SuggestFieldsTest, AtMostThreeBestFirstTiesInConfigOrder) {
  auto cfg = Fields(R"({"name":"abcx","type":"string"},)"
                    R"({"name":"abxx","type":"string"},)"
                    R"({"name":"abcy","type":"string"},)"
                    R"({"name":"abcd","type":"string"},)"
                    R"({"name":"abcz","type":"string"})");
  // abcd: 0; abcx, abcy, abcz: 1 (config order); abxx: 2, left out.
  EXPECT_EQ(suggestFields(*cfg, "abcd"), (Names{"abcd", "abcx", "abcy"}));
  // Synonym distance counts: the synonym brings the later field first.
  auto syn = Fields(R"({"name":"alpha","type":"string"},)"
                    R"({"name":"zzzzz","type":"string","synonyms":["alphx","alpha"]})");
  EXPECT_EQ(suggestFields(*syn, "alpha"), (Names{"alpha", "zzzzz"}));
}

TEST(SuggestFieldsTest, Threshold) {
  // q = "abcdef": threshold 6/2 + 2 = 5.
  auto cfg = Fields(R"({"name":"abcdefghijk","type":"string"},)"    // distance 5
                    R"({"name":"abcdefghijkl","type":"string"})");  // distance 6
  EXPECT_EQ(suggestFields(*cfg, "abcdef"), Names{"abcdefghijk"});
}

TEST(SuggestFieldsTest, LongNamesGetNoSuggestions) {
  const std::string longName(kMaxSuggestNameBytes, 'a');
  auto cfg = Fields(fmt::format(R"({{"name":"{}","type":"string"}})", longName));
  EXPECT_EQ(suggestFields(*cfg, longName.substr(1) + "b"), Names{longName});
  EXPECT_EQ(suggestFields(*cfg, longName + "b"), Names{});
}

TEST(SuggesterTest, Budget) {
  auto field = R"({"name":"status","type":"string"})";
  auto count = [&](std::string_view policy, int lookups) {
    auto cfg = Fields(field, policy);
    Suggester s(*cfg);
    int got = 0;
    for (int i = 0; i < lookups; ++i) got += s.Suggest("stauts").empty() ? 0 : 1;
    return got;
  };
  EXPECT_EQ(count("", 12), 10);
  EXPECT_EQ(count(R"("maxSuggestCalls":0)", 12), 10);
  EXPECT_EQ(count(R"("maxSuggestCalls":1)", 5), 1);
  EXPECT_EQ(count(R"("maxSuggestCalls":-1)", 50), 50);
}

// Unlimited look-ups still share one bound on the total work: against a
// large configuration the look-ups stop once it is spent, and never start
// again; a small configuration stays far below it.
TEST(SuggesterTest, UnlimitedBudgetIsBoundedByWork) {
  std::string fields;
  for (int i = 0; i < 20000; ++i)
    fields += fmt::format(R"({}{{"name":"field_{:06}","type":"string"}})", i ? "," : "", i);
  auto big = Fields(fields, R"("maxSuggestCalls":-1)");
  Suggester s(*big);
  const int lookups = 2000;
  int answered = 0;
  bool stopped = false;
  for (int i = 0; i < lookups; ++i) {
    const bool got = !s.Suggest(fmt::format("fielx_{:06}", i)).empty();
    if (!got) stopped = true;
    EXPECT_FALSE(stopped && got) << "look-up " << i << " answered after the bound was reached";
    answered += got ? 1 : 0;
  }
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, lookups);
  // One look-up costs about 13 bytes for each of the 20,000 names.
  EXPECT_LE(s.work(), kMaxSuggestWork + 20000 * 14);

  auto small = Fields(R"({"name":"status","type":"string"})", R"("maxSuggestCalls":-1)");
  Suggester t(*small);
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(t.Suggest("stauts"), Names{"status"}) << i;
}

// The bit-parallel distance must equal the classic one exactly, across the
// 64-byte word boundaries of the pattern.
TEST(PatternDistanceTest, EqualsClassicDistance) {
  std::mt19937 rng(777);
  auto randomText = [&](size_t len, int alphabet) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + rng() % alphabet));
    return s;
  };
  const std::vector<size_t> lens = {0, 1, 2, 7, 63, 64, 65, 100, 127, 128, 129, 191, 192, 193, 300};
  for (size_t plen : lens) {
    for (size_t tlen : lens) {
      for (int alphabet : {2, 4, 26}) {
        const std::string p = randomText(plen, alphabet);
        const std::string t = randomText(tlen, alphabet);
        ASSERT_EQ(PatternDistance(p).Distance(t), levenshtein(p, t)) << "p=" << p << " t=" << t;
      }
    }
  }
  // Identical, prefix and all-different texts.
  const std::string a(130, 'a');
  EXPECT_EQ(PatternDistance(a).Distance(a), 0u);
  EXPECT_EQ(PatternDistance(a).Distance(a.substr(0, 70)), 60u);
  EXPECT_EQ(PatternDistance(a).Distance(std::string(130, 'b')), 130u);
  // High and NUL bytes are ordinary bytes.
  const std::string high("\xff\x00\xfe", 3);
  EXPECT_EQ(PatternDistance(high).Distance(std::string("\x00\xff", 2)), levenshtein(high, std::string("\x00\xff", 2)));
  EXPECT_EQ(levenshtein(high, std::string("\x00\xff", 2)), 2u);
}

// The fast distance used by suggestions must agree with the classic one;
// compare them on random texts over a small alphabet (many near matches),
// including lengths around the 64-byte word boundary.
TEST(SuggestFieldsTest, AgreesWithClassicDistance) {
  std::mt19937 rng(12345);
  auto randomText = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + rng() % 3));
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    const size_t qlen = std::vector<size_t>{0, 1, 5, 63, 64, 65, 127, 128, 129, 200}[round % 10];
    const std::string q = randomText(qlen);
    std::vector<std::string> names;
    std::string fields;
    for (int i = 0; i < 8; ++i) {
      std::string n = q;
      // Mutate a copy by a few random edits so some land within the threshold.
      const int edits = static_cast<int>(rng() % (qlen / 2 + 4));
      for (int e = 0; e < edits; ++e) {
        const size_t pos = n.empty() ? 0 : rng() % (n.size() + 1);
        switch (rng() % 3) {
          case 0:
            n.insert(n.begin() + static_cast<long>(pos), static_cast<char>('a' + rng() % 3));
            break;
          case 1:
            if (pos < n.size()) n.erase(pos, 1);
            break;
          default:
            if (pos < n.size()) n[pos] = static_cast<char>('a' + rng() % 3);
        }
      }
      n += fmt::format("_{}", i);  // distinct names
      names.push_back(n);
      fields += fmt::format(R"({}{{"name":"{}","type":"string"}})", i ? "," : "", n);
    }
    auto cfg = Fields(fields);
    // The reference: the classic distance with the documented selection.
    const size_t threshold = q.size() / 2 + 2;
    std::vector<std::pair<size_t, size_t>> cands;  // dist, index
    for (size_t i = 0; i < names.size(); ++i) cands.push_back({levenshtein(q, names[i]), i});
    std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Names want;
    for (const auto& [d, i] : cands) {
      if (want.size() == 3) break;
      if (d <= threshold) want.push_back(names[i]);
    }
    ASSERT_EQ(suggestFields(*cfg, q), want) << "q=" << q;
  }
}

// A bounded distance is exact below its bound and otherwise lies between
// the bound and the distance.
TEST(PatternDistanceTest, DistanceBelowIsExactBelowItsBound) {
  std::mt19937 rng(4242);
  auto randomText = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + rng() % 3));
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string p = randomText(rng() % 20 + (i % 50 == 0 ? 60 : 0));
    const std::string t = randomText(rng() % 20);
    const size_t bound = rng() % 12;
    const size_t d = levenshtein(p, t);
    const size_t got = PatternDistance(p).DistanceBelow(t, bound);
    if (d < bound) {
      ASSERT_EQ(got, d) << p << " / " << t << " below " << bound;
    } else {
      ASSERT_GE(got, bound) << p << " / " << t;
      ASSERT_LE(got, d) << p << " / " << t;
    }
  }
}

// Look-ups over fields with synonyms, in mixed case, share one work bound:
// every answer and the work counted after each look-up equal those of the
// plain rule (every queryable field's lower-cased name and synonyms in
// order, a text skipped when its length difference reaches the field's best
// so far, exact distances), which is what decides where the bound falls.
TEST(SuggesterTest, AnswersAndWorkFollowThePlainRule) {
  std::mt19937 rng(99);
  const std::vector<std::string> letters = {"a", "b", "c", "A", "B", "_", "\u00e9", "\u00c9"};
  auto word = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += letters[rng() % letters.size()];
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    std::string fields;
    for (int i = 0; i < 60; ++i) {
      std::string syn;
      for (size_t k = rng() % 4; k > 0; --k) syn += fmt::format(R"({}"{}")", syn.empty() ? "" : ",", word(rng() % 9));
      fields += fmt::format(R"({}{{"name":"{}{}","type":"string","synonyms":[{}]{}}})", i ? "," : "", word(rng() % 8),
                            i, syn, i % 7 == 0 ? R"(,"queryable":false)" : "");
    }
    auto cfg = Fields(fields, R"("maxSuggestCalls":-1)");
    ASSERT_TRUE(cfg);
    Suggester s(*cfg);
    int64_t work = 0;
    for (int look = 0; look < 30; ++look) {
      auto parsed = json::Parse("\"" + word(rng() % 10) + "\"");
      ASSERT_TRUE(parsed);
      const std::string name = parsed->str();
      const std::string q = text::ToLower(name);
      const size_t threshold = q.size() / 2 + 2;
      std::vector<std::pair<size_t, size_t>> cands;  // best distance, field
      for (size_t f = 0; f < cfg->Fields.size(); ++f) {
        const config::Field& fd = cfg->Fields[f];
        if (!config::EffectiveQueryable(fd)) continue;
        std::vector<std::string> texts = {text::ToLower(fd.Name)};
        for (std::string_view syn : fd.Synonyms) texts.push_back(text::ToLower(syn));
        size_t best = threshold + 1;
        for (const std::string& t : texts) {
          ++work;
          const size_t diff = t.size() > q.size() ? t.size() - q.size() : q.size() - t.size();
          if (best == 0 || diff >= best) continue;
          work += static_cast<int64_t>(t.size());
          best = std::min(best, levenshtein(q, t));
        }
        if (best <= threshold) cands.push_back({best, f});
      }
      std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      Names want;
      for (size_t i = 0; i < cands.size() && i < 3; ++i) want.push_back(cfg->Fields[cands[i].second].Name);
      ASSERT_EQ(s.Fields(name), want) << "round " << round << ", look-up " << look << ": " << name;
      ASSERT_EQ(s.work(), work) << "round " << round << ", look-up " << look;
    }
  }
}

}  // namespace
}  // namespace palimbra::validate
