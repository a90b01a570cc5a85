// Hostile trees: huge, deep, with multi-megabyte texts and lists. Validation
// must finish in time linear in the input, bound the size of what it
// reports, and never crash.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "text/quote.h"
#include "validate/test_util.h"
#include "validate/validate.h"

namespace palimbra::validate {
namespace {

using testutil::Cfg;

// Runs `fn` on a thread with a 512 MiB stack. Validation itself does not
// recurse, but decoding a 10000-level JSON document and destroying a deep
// tree do, and sanitizer builds make every frame several times larger than
// the default 8 MiB stack allows for.
void OnBigStack(std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{512} << 20), 0);
  pthread_t t;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, trampoline, &fn), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

std::string Doc(std::string_view policy = "") {
  return fmt::format(R"({{"entity":"order","fields":[)"
                     R"({{"name":"status","type":"enum","values":["active","closed"]}},)"
                     R"({{"name":"name","type":"string","operators":["equals","in","regex"]}},)"
                     R"({{"name":"amount","type":"number"}}]{}}})",
                     policy.empty() ? "" : fmt::format(R"(,"policy":{{{}}})", policy));
}

std::string Chain(int levels, std::string_view leaf) {
  std::string s;
  s.reserve(static_cast<size_t>(levels) * 50 + leaf.size());
  for (int i = 0; i < levels; ++i) s += R"({"type":"logical","op":"AND","children":[)";
  s += leaf;
  for (int i = 0; i < levels; ++i) s += "]}";
  return s;
}

template <class F>
long long Millis(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(HostileTest, FiveThousandLevelsDeep) {
  OnBigStack([] {
    // 4999 logical levels: the deepest tree the reader's 10000-level cap lets
    // through, with a bad comparison at the bottom.
    const std::string leaf = R"({"type":"comparison","field":"nope","operator":"equals"})";
    const std::string query = R"({"entity":"order","filter":)" + Chain(4999, leaf) + "}";
    ast::Query q = testutil::Query(query);
    ASSERT_NE(q.Filter, nullptr);

    // Default node limit: the 501st node in the chain is reported, once.
    auto cfg = Cfg(Doc());
    auto errs = StructuralErrors(&q, *cfg);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].Code, Finding::FilterTooLarge);
    EXPECT_EQ(errs[0].Path.size(), std::string("filter").size() + 500 * std::string(".children[0]").size());

    // No node limit: the whole chain is walked and the leaf reported at
    // its full path; the walk neither recurses nor rebuilds paths per level.
    auto unlimited = Cfg(Doc(R"("maxFilterNodes":-1)"));
    std::vector<ValidationError> all;
    const long long ms = Millis([&] { all = StructuralErrors(&q, *unlimited); });
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Code, Finding::UnknownField);
    EXPECT_EQ(all[0].Path.size(), std::string("filter").size() + 4999 * std::string(".children[0]").size());
    EXPECT_LT(ms, 5000);

    // A nesting limit cuts the chain at the first level past it.
    auto nested = Cfg(Doc(R"("maxFilterNodes":-1,"maxNestingDepth":4000)"));
    auto deep = StructuralErrors(&q, *nested);
    ASSERT_EQ(deep.size(), 1u);
    EXPECT_EQ(deep[0].Message, "nesting depth 4001 exceeds policy limit 4000");
  });
}

TEST(HostileTest, DeepTreeBuiltInCodeFarBeyondTheReaderCap) {
  // Trees built in code have no reader in front of them. 200000 levels
  // must validate without touching the call stack.
  auto cfg = Cfg(Doc(R"("maxFilterNodes":-1)"));
  auto leaf = std::make_shared<ast::Condition>();
  leaf->Type = "comparison";
  leaf->Field = "amount";
  leaf->Operator = "isNull";
  ast::ConditionPtr node = leaf;
  std::vector<ast::ConditionPtr> keep;  // owns every level, destroyed iteratively below
  keep.reserve(200000);
  for (int i = 0; i < 200000; ++i) {
    auto parent = std::make_shared<ast::Condition>();
    parent->Type = "logical";
    parent->Op = "OR";
    parent->Children.push_back(node);
    keep.push_back(node);
    node = parent;
  }
  ast::Query q;
  q.Entity = "order";
  q.Filter = node;
  EXPECT_TRUE(Validate(q, *cfg).has_value());
  // Release from the root down so no destructor chain recurses.
  q.Filter.reset();
  node.reset();
  while (!keep.empty()) keep.pop_back();
}

TEST(HostileTest, HundredThousandNodes) {
  std::string children;
  children.reserve(100000 * 70);
  for (int i = 0; i < 100000; ++i) {
    children += (i ? "," : "");
    children += R"({"type":"comparison","field":"nope","operator":"equals"})";
  }
  const std::string query = R"({"entity":"order","filter":{"type":"logical","op":"OR","children":[)" + children + "]}}";
  ast::Query q = testutil::Query(query);
  auto cfg = Cfg(Doc());
  std::vector<ValidationError> errs;
  const long long ms = Millis([&] { errs = StructuralErrors(&q, *cfg); });
  // 499 unknown fields, then one filter_too_large; the rest are only counted.
  ASSERT_EQ(errs.size(), 500u);
  EXPECT_EQ(errs[498].Code, Finding::UnknownField);
  EXPECT_EQ(errs[499].Code, Finding::FilterTooLarge);
  EXPECT_EQ(errs[499].Path, "filter.children[499]");
  EXPECT_LT(ms, 5000);
}

TEST(HostileTest, TenMegabyteTexts) {
  auto cfg = Cfg(Doc());
  // 10 MB values; the names and the direction are 1 MB so that all their
  // findings (each keeps the whole name as its field) stay within the
  // findings budget.
  const std::string big(10 << 20, 'x');
  const std::string name(1 << 20, 'n');
  auto node = std::make_shared<ast::Condition>();
  node->Type = "comparison";
  node->Field = "name";
  node->Operator = "equals";
  node->Value = ast::Value{"string", json::Value::String(big), "", 0};
  auto regex = std::make_shared<ast::Condition>(*node);
  regex->Operator = "regex";
  auto unknown = std::make_shared<ast::Condition>(*node);
  unknown->Field = name;  // a huge unknown field name: no suggestion work
  auto root = std::make_shared<ast::Condition>();
  root->Type = "logical";
  root->Op = "AND";
  root->Children = {node, regex, unknown};
  ast::Query q;
  q.Entity = "order";
  q.Filter = root;
  q.Select = {name, name};
  q.Sort = {{name, name}};
  std::vector<ValidationError> errs;
  const long long ms = Millis([&] { errs = StructuralErrors(&q, *cfg); });
  std::vector<std::string> codes;
  for (const auto& e : errs) codes.emplace_back(Word(e.Code));
  EXPECT_EQ(codes,
            (std::vector<std::string>{"value_too_long", "regex_pattern_long", "value_too_long", "unknown_field",
                                      "unknown_field", "duplicate_field", "unknown_field", "invalid_sort_direction"}));
  EXPECT_EQ(errs[0].Message, fmt::format("value is {} characters, above the limit of 4096", big.size()));
  EXPECT_TRUE(errs[3].Suggestions.empty());
  EXPECT_LT(ms, 10000);
}

TEST(HostileTest, HugeListsWithoutALimit) {
  auto cfg = Cfg(Doc(R"("maxListLength":-1)"));
  json::Value list = json::Value::Array();
  for (int i = 0; i < 500000; ++i) list.Push(json::Value::String("active"));
  auto node = std::make_shared<ast::Condition>();
  node->Type = "comparison";
  node->Field = "status";
  node->Operator = "in";
  node->Value = ast::Value{"enum", std::move(list), "", 0};
  ast::Query q;
  q.Entity = "order";
  q.Filter = node;
  const long long ms = Millis([&] { EXPECT_TRUE(Validate(q, *cfg).has_value()); });
  EXPECT_LT(ms, 60000);
}

// Findings repeat configuration lists and request texts, so a small request
// could otherwise demand gigabytes of messages. The collector stops at its
// budget and the walk stops with it.
TEST(HostileTest, FindingsAreBoundedInSize) {
  // An enum with about 2 MB of values, and a list of 500 values that are
  // all outside it: every finding would carry the 2 MB list, 1 GB in all.
  std::string values;
  for (int i = 0; i < 200000; ++i) values += fmt::format(R"({}"v{:07}")", i ? "," : "", i);
  auto cfg =
      Cfg(fmt::format(R"({{"entity":"order","fields":[{{"name":"status","type":"enum","values":[{}]}}]}})", values));
  json::Value list = json::Value::Array();
  for (int i = 0; i < 500; ++i) list.Push(json::Value::String("nope"));
  auto node = std::make_shared<ast::Condition>();
  node->Type = "comparison";
  node->Field = "status";
  node->Operator = "in";
  node->Value = ast::Value{"enum", std::move(list), "", 0};
  ast::Query q;
  q.Entity = "order";
  q.Filter = node;
  auto errs = StructuralErrors(&q, *cfg);
  ASSERT_FALSE(errs.empty());
  size_t bytes = 0;
  for (const auto& e : errs) bytes += e.Message.size() + e.Path.size();
  EXPECT_LT(errs.size(), 500u);
  EXPECT_LE(bytes, Findings::kDefaultBudget + (size_t{16} << 20));
  EXPECT_EQ(errs[0].Code, Finding::ValueOutOfDomain);
  EXPECT_EQ(errs[0].Path, "filter.value[0]");
}

TEST(HostileTest, HugeEnumWithManyValidElements) {
  // 500 comparisons of 500 elements, each a member of a 200000-value enum:
  // membership is a set look-up, not a scan of the list.
  std::string values;
  for (int i = 0; i < 200000; ++i) values += fmt::format(R"({}"v{}")", i ? "," : "", i);
  auto cfg =
      Cfg(fmt::format(R"({{"entity":"order","fields":[{{"name":"status","type":"enum","values":[{}]}}]}})", values));
  auto root = std::make_shared<ast::Condition>();
  root->Type = "logical";
  root->Op = "OR";
  for (int c = 0; c < 499; ++c) {
    json::Value list = json::Value::Array();
    for (int i = 0; i < 500; ++i) list.Push(json::Value::String(fmt::format("v{}", 199999 - i)));
    auto node = std::make_shared<ast::Condition>();
    node->Type = "comparison";
    node->Field = "status";
    node->Operator = "in";
    node->Value = ast::Value{"enum", std::move(list), "", 0};
    root->Children.push_back(node);
  }
  ast::Query q;
  q.Entity = "order";
  q.Filter = root;
  const long long ms = Millis([&] { EXPECT_TRUE(Validate(q, *cfg).has_value()); });
  EXPECT_LT(ms, 10000);
}

TEST(FindingsTest, KeepsTheCrossingFindingAndStopsAfter) {
  Findings f(100);
  EXPECT_FALSE(f.full());
  f.Add(Finding::UnknownField, "p", "", std::string(500, 'm'));  // crosses the budget: kept
  EXPECT_TRUE(f.full());
  f.Add(Finding::UnknownField, "q", "", "small");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Path, "p");
}

TEST(HostileTest, ManyUnknownNamesWithUnlimitedSuggestions) {
  // A large configuration and many distinct unknown names with no budget:
  // each look-up is linear in the configuration.
  std::string fields;
  for (int i = 0; i < 2000; ++i) {
    fields +=
        fmt::format(R"({}{{"name":"field_{:05}","type":"string","synonyms":["alias_{:05}"]}})", i ? "," : "", i, i);
  }
  auto cfg = Cfg(fmt::format(R"({{"entity":"order","fields":[{}],"policy":{{"maxSuggestCalls":-1}}}})", fields));
  ast::Query q;
  q.Entity = "order";
  for (int i = 0; i < 200; ++i) q.Select.push_back(fmt::format("feild_{:05}", i * 7));
  std::vector<ValidationError> errs;
  const long long ms = Millis([&] { errs = StructuralErrors(&q, *cfg); });
  ASSERT_EQ(errs.size(), 200u);
  EXPECT_EQ(errs[1].Suggestions.front(), "field_00007");
  EXPECT_LT(ms, 60000);
}

}  // namespace
}  // namespace palimbra::validate

namespace palimbra::validate {
namespace {

// The joined text names every finding while it is small, and stops after
// the last whole finding within the bound otherwise, telling how many it
// leaves to the details.
TEST(ValidationErrorsTextTest, JoinsWholeFindingsUpToTheBound) {
  auto many = [](size_t n, size_t messageBytes) {
    ValidationErrors errs;
    for (size_t i = 0; i < n; ++i) {
      errs.Errors.push_back(
          {Finding::UnknownField, fmt::format("select[{}]", i), "", std::string(messageBytes, 'm'), {}});
    }
    return errs;
  };
  struct Case {
    size_t n, messageBytes;
    size_t wholeFindings;  // findings written before the marker
  };
  const Case cases[] = {
      {1, 10, 1},     {3, 30, 3},      {1, 200000, 1},  // one finding longer than the bound is still written
      {2, 200000, 1}, {100000, 30, 0},                  // only the bound decides
  };
  for (const Case& c : cases) {
    ValidationErrors errs = many(c.n, c.messageBytes);
    const std::string text = errs.Error();
    size_t whole = 0;
    std::string joined;
    for (const ValidationError& e : errs.Errors) {
      std::string next = joined.empty() ? e.Error() : joined + "; " + e.Error();
      if (whole > 0 && next.size() > kMaxErrorTextBytes) break;
      joined = std::move(next);
      ++whole;
    }
    if (c.wholeFindings != 0) {
      EXPECT_EQ(whole, c.wholeFindings);
    }
    if (whole == c.n) {
      EXPECT_EQ(text, joined);
    } else {
      EXPECT_EQ(text, joined + fmt::format("; and {} more", c.n - whole));
      EXPECT_LE(text.size(), std::max(kMaxErrorTextBytes, errs.Errors[0].Error().size()) + 32);
    }
  }
}

}  // namespace
}  // namespace palimbra::validate

namespace palimbra::validate {
namespace {

// A huge unknown name is named in full in the finding's field, and cut with
// its length in the message that repeats it.
TEST(HostileTest, HugeNamesAreCutInMessages) {
  auto cfg = Cfg(R"({"entity":"order","fields":[{"name":"status","type":"string"}]})");
  const std::string huge(1'000'000, 'n');
  const std::string cut = "\"" + std::string(text::kMaxEchoBytes, 'n') + "\"... (1000000 bytes)";
  ast::Query q;
  q.Entity = "order";
  q.Select = {huge, "status", "stauts"};
  q.Sort = {ast::SortSpec{huge, "ASC"}};
  auto errs = StructuralErrors(&q, *cfg);
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0].Field, huge);
  EXPECT_EQ(errs[0].Message, "unknown field " + cut);
  EXPECT_EQ(errs[1].Message, "unknown field \"stauts\"");  // short names whole
  EXPECT_EQ(errs[2].Message, "unknown field " + cut);
}

}  // namespace
}  // namespace palimbra::validate
