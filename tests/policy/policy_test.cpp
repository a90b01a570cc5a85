// Cross-field requirements: which comparisons trigger a rule, what satisfies
// it, which rule is reported, and the message.

#include "policy/policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/records.h"
#include "validate/test_util.h"

namespace palimbra::policy {
namespace {

using testutil::Cmp;

// A list of fields without the enclosing brackets, so that it can be pasted into configs both with
// and without a policy.
constexpr std::string_view kFields = R"(
  {"name":"amount","type":"number"},
  {"name":"created_at","type":"date"},
  {"name":"updated_at","type":"date"},
  {"name":"status","type":"string"})";

// Doubled braces are literal ones to fmt. The braces inside the rules need no doubling, because
// inserted arguments are not scanned for placeholders. Several rules are passed as one string with
// commas between them.
std::shared_ptr<const config::Config> Cfg(std::string_view rules) {
  return testutil::Cfg(
      fmt::format(R"({{"entity":"order","fields":[{}],"policy":{{"requires":[{}]}}}})", kFields, rules));
}

constexpr std::string_view kAmountGt =
    R"({"when":{"field":"amount","operators":["gt","gte"]},"requireAlsoOneOf":["created_at"]})";
// With no operators listed, the rule applies to any comparison on amount, unlike the one above,
// which needs gt or gte.
constexpr std::string_view kAmountAny = R"({"when":{"field":"amount"},"requireAlsoOneOf":["created_at","updated_at"]})";

// kGt triggers both amount rules and kEq only the one without operators. kAfter filters
// created_at, which satisfies either.
const std::string kGt = Cmp("amount", "gt", R"({"kind":"number","v":100})");
const std::string kEq = Cmp("amount", "equals", R"({"kind":"number","v":100})");
const std::string kAfter = Cmp("created_at", "after", R"({"kind":"date","v":"2024-01-01"})");

// Children are pasted in as raw JSON, so a test can also pass "null" or a node of an unknown type.
std::string Logical(std::string_view op, std::vector<std::string> children) {
  std::string s = fmt::format(R"({{"type":"logical","op":"{}","children":[)", op);
  for (size_t i = 0; i < children.size(); ++i) s += (i ? "," : "") + children[i];
  return s + "]}";
}

// The violated rule's text, or "" when the filter passes.
std::string Outcome(std::string_view rules, const std::string& filter) {
  // An empty filter string becomes a null condition, which is how a query without a filter reaches
  // Check.
  auto cfg = Cfg(rules);
  auto v = Check(filter.empty() ? nullptr : testutil::Condition(filter), *cfg);
  return v ? v->Message : "";
}

TEST(CheckTest, OperatorListedRule) {
  const std::string violated = R"(filtering "amount" also requires filtering one of: created_at)";
  EXPECT_EQ(Outcome(kAmountGt, kGt), violated);
  EXPECT_EQ(Outcome(kAmountGt, kEq), "");
  EXPECT_EQ(Outcome(kAmountGt, Logical("AND", {kGt, kAfter})), "");
  // Usage is structural: an OR branch or a NOT still counts.
  EXPECT_EQ(Outcome(kAmountGt, Logical("OR", {kGt, kAfter})), "");
  // The gt under NOT triggers the rule. The equals beside it does not help, since it filters
  // amount again and not created_at.
  EXPECT_EQ(Outcome(kAmountGt, Logical("AND", {Logical("NOT", {kGt}), kEq})), violated);
  // Either listed operator triggers.
  EXPECT_EQ(Outcome(kAmountGt, Cmp("amount", "gte", R"({"kind":"number","v":1})")), violated);
}

TEST(CheckTest, RuleWithoutOperatorsFiresOnAnyComparison) {
  const std::string violated = R"(filtering "amount" also requires filtering one of: created_at, updated_at)";
  EXPECT_EQ(Outcome(kAmountAny, Cmp("amount", "isNull")), violated);
  EXPECT_EQ(Outcome(kAmountAny, Logical("NOT", {kEq})), violated);
  // One of the listed fields is enough, and any operator on it counts, even a null test.
  EXPECT_EQ(Outcome(kAmountAny, Logical("AND", {kEq, Cmp("updated_at", "isNotNull")})), "");
  EXPECT_EQ(Outcome(kAmountAny, Cmp("status", "isNull")), "");
}

TEST(CheckTest, FirstViolatedRuleInConfigOrder) {
  const std::string statusRule =
      R"({"when":{"field":"status"},"requireAlsoOneOf":["updated_at"],"message":"status needs updated_at"})";
  // This filter violates both rules and is the same in the two checks below. Only the order of the
  // rules changes, and the reported message changes with it, so the position of a comparison in
  // the filter does not decide.
  const std::string both = Logical("AND", {kGt, Cmp("status", "isNull")});
  EXPECT_EQ(Outcome(fmt::format("{},{}", statusRule, kAmountGt), both), "status needs updated_at");
  EXPECT_EQ(Outcome(fmt::format("{},{}", kAmountGt, statusRule), both),
            R"(filtering "amount" also requires filtering one of: created_at)");
}

TEST(CheckTest, ViolationRecordAndError) {
  auto cfg = Cfg(
      R"({"when":{"field":"amount"},"requireAlsoOneOf":["updated_at","created_at"],"message":"Add a date range."})");
  auto v = Check(testutil::Condition(kEq), *cfg);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Field, "amount");
  // The alternatives keep the order of the config, here updated_at first, and are not sorted.
  EXPECT_EQ(v->RequireAlsoOneOf, (std::vector<std::string>{"updated_at", "created_at"}));
  EXPECT_EQ(v->Error(), "Add a date range.");
  // The conversion keeps the violation in the error, so a caller can get the field back by type
  // instead of reading the message.
  const failure::Error e = ToError(*v);
  EXPECT_EQ(e.message(), "Add a date range.");
  ASSERT_NE(e.As<PolicyViolationError>(), nullptr);
  EXPECT_EQ(e.As<PolicyViolationError>()->Field, "amount");
}

TEST(CheckTest, NoFilterOrNoRules) {
  EXPECT_EQ(Outcome(kAmountGt, ""), "");
  // A config with no policy section at all, checked with a filter that would violate the amount
  // rule.
  auto none = testutil::Cfg(fmt::format(R"({{"entity":"order","fields":[{}]}})", kFields));
  EXPECT_FALSE(Check(testutil::Condition(kGt), *none).has_value());
}

TEST(PolicyMessageTest, DefaultQuotesTheField) {
  // The quote inside the field name is escaped, so the name stays readable as one quoted word. A
  // custom message replaces the default text entirely.
  EXPECT_EQ(policyMessage("a\"b", {}, {"x", "y"}, ""), R"(filtering "a\"b" also requires filtering one of: x, y)");
  EXPECT_EQ(policyMessage("a", {"gt"}, {"x"}, "custom"), "custom");
}

TEST(FilterFieldOperatorsTest, CollectsEveryComparison) {
  // Comparisons are gathered at any depth: amount gets gt from the root's child and equals from
  // under NOT, merged into one set. The null child is skipped, and the node of unknown type is
  // still searched, which is how created_at comes in.
  const std::string tree = Logical("OR", {kGt, Logical("NOT", {kEq}), Cmp("status", "isNull"), "null",
                                          R"({"type":"weird","children":[)" + kAfter + "]}"});
  const FieldOperators usage = filterFieldOperators(testutil::Condition(tree));
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage.at("amount"), (std::set<std::string, std::less<>>{"equals", "gt"}));
  EXPECT_EQ(usage.at("status"), (std::set<std::string, std::less<>>{"isNull"}));
  EXPECT_EQ(usage.at("created_at"), (std::set<std::string, std::less<>>{"after"}));
  EXPECT_TRUE(filterFieldOperators(nullptr).empty());
}

TEST(FilterFieldOperatorsTest, DeepChainUsesNoCallStack) {
  // Built in code: far deeper than any decoded tree.
  auto leaf = std::make_shared<ast::Condition>();
  leaf->Type = "comparison";
  leaf->Field = "amount";
  leaf->Operator = "lt";
  std::vector<ast::ConditionPtr> keep;
  ast::ConditionPtr node = leaf;
  for (int i = 0; i < 200000; ++i) {
    auto parent = std::make_shared<ast::Condition>();
    parent->Type = "logical";
    parent->Op = "AND";
    parent->Children.push_back(node);
    // Holds a second reference to each node below the top one. When a parent is freed, its child
    // stays alive until its own turn, so the release at the end goes one level at a time instead
    // of through 200000 nested destructors.
    keep.push_back(node);
    node = parent;
  }
  const FieldOperators usage = filterFieldOperators(node);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_TRUE(usage.at("amount").contains("lt"));
  // Release from the top so no destructor chain recurses.
  node.reset();
  while (!keep.empty()) keep.pop_back();
}

}  // namespace
}  // namespace palimbra::policy
