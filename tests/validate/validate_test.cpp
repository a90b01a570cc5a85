// The query-tree walk: every code of the walk with its exact message and
// path, the order of findings, node and nesting limits, and how structural
// findings and policy violations relate.

#include "validate/validate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/records.h"
#include "policy/policy.h"
#include "validate/test_util.h"

namespace palimbra::validate {
namespace {

using testutil::Cfg;
using testutil::Cmp;

// Builds a configuration for entity "order" and small query trees as JSON text, runs them through
// StructuralErrors or Validate, and compares the outcome with exact renderings. Doc makes the
// configuration text; Q, Filter, Cmp and Chain make the query text; testutil loads both, and
// Findings turns the result into strings whose order counts. Tables of Row values cover single
// checks, while separate tests cover limits, the suggestion budget, error payloads and the policy
// step after a clean walk. Expected suggestions are names from this field list, so adding or
// renaming a field here can change them.
constexpr std::string_view kFields = R"(
  {"name":"status","type":"enum","values":["active","closed"]},
  {"name":"customerName","type":"string","synonyms":["customer","client"]},
  {"name":"amount","type":"number","validators":{"min":0,"max":100}},
  {"name":"created_at","type":"date"},
  {"name":"tags","type":"array"},
  {"name":"paid","type":"boolean"},
  {"name":"secret","type":"string","queryable":false,"returnable":false},
  {"name":"note","type":"string","filterable":false,"returnable":false},
  {"name":"category","type":"enum","values":["a","b"],"operators":["equals","contains"]},
  {"name":"scores","type":"array","itemType":"number"})";

// `extra` lands between the closing bracket of the field list and the closing brace of the
// document, so it must begin with a comma, as in `,"defaults":{"maxLimit":100}`. Doubled braces
// are fmt's way to write a literal one; the braces inside kFields and `extra` stay as they are
// because both come in as arguments.
std::string Doc(std::string_view extra = "") {
  return fmt::format(R"({{"entity":"order","fields":[{}]{}}})", kFields, extra);
}

// "code|path|field|message|s1,s2" per finding.
std::string Render(const ValidationError& e) {
  // The first four parts are written even when empty, so a finding without a field shows two bars
  // in a row, as in "malformed_ast|$||query is nil".
  std::string s = fmt::format("{}|{}|{}|{}", Word(e.Code), e.Path, e.Field, e.Message);
  // The fifth part appears only when there are suggestions. An expected string that ends after the
  // message therefore also asserts that none were offered.
  if (!e.Suggestions.empty()) s += "|" + fmt::format("{}", fmt::join(e.Suggestions, ","));
  return s;
}

// Asks StructuralErrors and not Validate, so the strings hold findings of the walk and no policy
// violation. The order is kept as returned, which makes a missing, extra or swapped finding fail
// the comparison.
std::vector<std::string> Findings(const ast::Query& q, const config::Config& cfg) {
  std::vector<std::string> out;
  for (const ValidationError& e : StructuralErrors(&q, cfg)) out.push_back(Render(e));
  return out;
}

// The configuration stays in a local because the other overload takes it by reference and reads it
// during the walk.
std::vector<std::string> Findings(std::string_view query, std::string_view cfgExtra = "") {
  auto cfg = Cfg(Doc(cfgExtra));
  return Findings(testutil::Query(query), *cfg);
}

// A query for entity "order" with the given extra members.
std::string Q(std::string_view members) {
  // Without this case the format below would leave a comma after "order" with nothing behind it,
  // which is not valid JSON.
  if (members.empty()) return R"({"entity":"order"})";
  return fmt::format(R"({{"entity":"order",{}}})", members);
}

// `cond` is one whole condition object, such as the result of Cmp or Chain. Its braces survive
// both rounds of formatting because it is passed as an argument each time.
std::string Filter(std::string_view cond) { return Q(fmt::format(R"("filter":{})", cond)); }

// The values sit on edges that must pass: 0 and 100 are exactly the bounds of amount, the relative
// date goes back seven days with -7, and isNull comes without a value.
TEST(ValidateTest, AcceptsACleanTree) {
  auto cfg = Cfg(Doc());
  const ast::Query q =
      testutil::Query(Q(R"("version":"1.0","select":["status","amount"],"sort":[{"field":"amount","dir":"desc"}],)"
                        R"("limit":10,"offset":0,"filter":{"type":"logical","op":"AND","children":[)" +
                        Cmp("status", "in", R"({"kind":"enum","v":["active"]})") + "," +
                        Cmp("amount", "between", R"({"kind":"number","v":[0,100]})") + "," +
                        Cmp("created_at", "after", R"({"kind":"relative_date","unit":"day","amount":-7})") + "," +
                        Cmp("customerName", "isNull") + "]}"));
  // Both entry points are checked, since Validate can still fail on policy when the structural
  // list is empty.
  EXPECT_TRUE(Validate(q, *cfg).has_value());
  EXPECT_TRUE(StructuralErrors(&q, *cfg).empty());
}

TEST(ValidateTest, NullQueryIsTheOnlyFinding) {
  auto cfg = Cfg(Doc());
  auto r = Validate(nullptr, *cfg);
  // ASSERT and not EXPECT here and for the pointer below: the lines after them read the error and
  // dereference `errs`, which must not happen once either check has failed.
  ASSERT_FALSE(r.has_value());
  const auto* errs = r.error().As<ValidationErrors>();
  ASSERT_NE(errs, nullptr);
  ASSERT_EQ(errs->Errors.size(), 1u);
  EXPECT_EQ(Render(errs->Errors[0]), "malformed_ast|$||query is nil");
  EXPECT_EQ(r.error().message(), "$: query is nil");
}

// `query` and `cfgExtra` are JSON text, and `want` holds the rendered findings in order; an empty
// `want` says that the walk must find nothing. `name` becomes part of the test's name, so it must
// be unique within its table and free of spaces and punctuation.
struct Row {
  std::string name;
  std::string query;
  std::vector<std::string> want;
  // Goes to Doc as it stands, so it needs its leading comma. The default lets most rows leave it
  // out.
  std::string cfgExtra = "";
};

// The query table and the filter table each have a fixture of their own, because GoogleTest runs
// every TEST_P of a fixture with every row instantiated for it. One shared fixture would run both
// tables twice.
class QueryLevelTest : public ::testing::TestWithParam<Row> {};

TEST_P(QueryLevelTest, ReportsExactly) {
  const Row& r = GetParam();
  EXPECT_EQ(Findings(r.query, r.cfgExtra), r.want);
}

// Several rows rest on what is not reported. An empty version and the directions "" and "Asc" draw
// no finding. A repeated unknown name is unknown once and a duplicate after that: select[0] and
// then select[2] for "stauts". Under maxLimit 100, limit -1 gives only the paging finding, 100
// passes and 101 is too large, while maxLimit 0 lets 1000000 through. StepOrder writes sort before
// select and filter in the JSON, yet expects filter, select, sort: the order is that of the
// checks, not of the text.
INSTANTIATE_TEST_SUITE_P(
    Steps, QueryLevelTest,
    ::testing::Values(
        Row{"EmptyVersion", Q(R"("version":"")"), {}}, Row{"Version10", Q(R"("version":"1.0")"), {}},
        Row{"Version11",
            Q(R"("version":"1.1")"),
            {R"(unknown_version|version||unsupported AST version "1.1" (this library understands "1.0"))"}},
        Row{"VersionV10",
            Q(R"("version":"v1.0")"),
            {R"(unknown_version|version||unsupported AST version "v1.0" (this library understands "1.0"))"}},
        Row{"EntityCase",
            R"({"entity":"Order"})",
            {R"(entity_mismatch|entity||entity "Order" does not match config entity "order")"}},
        Row{"EntityMissing", R"({})", {R"(entity_mismatch|entity||entity "" does not match config entity "order")"}},
        Row{"SelectUnknownAndDuplicate",
            Q(R"("select":["stauts","status","stauts","status"])"),
            {R"(unknown_field|select[0]|stauts|unknown field "stauts"|status,tags,scores)",
             R"(duplicate_field|select[2]|stauts|field "stauts" is selected more than once)",
             R"(duplicate_field|select[3]|status|field "status" is selected more than once)"}},
        Row{"SelectExcludedAndNotReturnable",
            Q(R"("select":["secret","note"])"),
            {R"(field_not_queryable|select[0]|secret|field "secret" is excluded from queries)",
             R"(field_not_returnable|select[0]|secret|field "secret" is not returnable)",
             R"(field_not_returnable|select[1]|note|field "note" is not returnable)"}},
        Row{"SelectSynonymIsUnknown",
            Q(R"("select":["customer"])"),
            {R"(unknown_field|select[0]|customer|unknown field "customer"|customerName,scores,status)"}},
        Row{"SortDirections",
            Q(R"("sort":[{"field":"amount","dir":"desc"},{"field":"amount","dir":""},)"
              R"({"field":"amount","dir":"Asc"},{"field":"amount","dir":"down"}])"),
            {R"(invalid_sort_direction|sort[3]||invalid sort direction "down" (use ASC or DESC))"}},
        Row{"SortUnknownThenDirection",
            Q(R"("sort":[{"field":"amout","dir":"up"}])"),
            {R"(unknown_field|sort[0]|amout|unknown field "amout"|amount,note)",
             R"(invalid_sort_direction|sort[0]||invalid sort direction "up" (use ASC or DESC))"}},
        Row{"SortNotSortableAndExcluded",
            Q(R"("sort":[{"field":"tags"},{"field":"secret","dir":"ASC"}])"),
            {R"(field_not_sortable|sort[0]|tags|field "tags" is not sortable)",
             R"(field_not_queryable|sort[1]|secret|field "secret" is excluded from queries)"}},
        Row{"NegativeLimitOnly",
            Q(R"("limit":-1)"),
            {R"(invalid_paging|limit||limit -1 must not be negative)"},
            R"(,"defaults":{"maxLimit":100})"},
        Row{"NegativeOffset", Q(R"("offset":-5)"), {R"(invalid_paging|offset||offset -5 must not be negative)"}},
        Row{"LimitAtMax", Q(R"("limit":100)"), {}, R"(,"defaults":{"maxLimit":100})"},
        Row{"LimitOverMax",
            Q(R"("limit":101)"),
            {R"(limit_too_large|limit||limit 101 exceeds maxLimit 100)"},
            R"(,"defaults":{"maxLimit":100})"},
        Row{"NoMaxLimit", Q(R"("limit":1000000)"), {}, R"(,"defaults":{"maxLimit":0})"},
        Row{"StepOrder",
            R"({"version":"2","entity":"x","limit":-1,"offset":-1,"sort":[{"field":"zz"}],)"
            R"("select":["yy"],"filter":)" +
                Cmp("xx", "equals") + "}",
            {R"(unknown_version|version||unsupported AST version "2" (this library understands "1.0"))",
             R"(entity_mismatch|entity||entity "x" does not match config entity "order")",
             R"(unknown_field|filter|xx|unknown field "xx")", R"(unknown_field|select[0]|yy|unknown field "yy")",
             R"(unknown_field|sort[0]|zz|unknown field "zz")", R"(invalid_paging|limit||limit -1 must not be negative)",
             R"(invalid_paging|offset||offset -1 must not be negative)"}}),
    [](const auto& info) { return info.param.name; });

class FilterTest : public ::testing::TestWithParam<Row> {};

TEST_P(FilterTest, ReportsExactly) {
  const Row& r = GetParam();
  EXPECT_EQ(Findings(r.query, r.cfgExtra), r.want);
}

// These rows fix which finding ends the checks on a node. A field that is not filterable hides the
// unknown operator "like", and an operator that is not allowed hides the pattern "(a+)+", but a
// field that is not searchable still has its value checked. An unknown logical operator does not
// keep the walk from its children. NOT with an empty list draws two findings, one for having no
// children and one for the count. A value object that holds only a kind already counts as a value
// for isNotNull.
INSTANTIATE_TEST_SUITE_P(
    Nodes, FilterTest,
    ::testing::Values(
        Row{"NullChild",
            Filter(R"({"type":"logical","op":"AND","children":[null]})"),
            {R"(malformed_ast|filter.children[0]||condition is nil)"}},
        Row{"UnknownType",
            Filter(R"({"type":"Logical","op":"AND"})"),
            {R"(malformed_ast|filter||unknown condition type "Logical" (expected logical or comparison))"}},
        Row{"NotWithoutChildren",
            Filter(R"({"type":"logical","op":"NOT","children":[]})"),
            {R"(invalid_arity|filter||logical "NOT" has no children)",
             R"(invalid_arity|filter||NOT must have exactly one child, got 0)"}},
        Row{"NotTwoChildren",
            Filter(R"({"type":"logical","op":"NOT","children":[)" + Cmp("paid", "isNull") + "," +
                   Cmp("paid", "isNotNull") + "]}"),
            {R"(invalid_arity|filter||NOT must have exactly one child, got 2)"}},
        Row{"LowerCaseOpStillWalksChildren",
            Filter(R"({"type":"logical","op":"and","children":[)" + Cmp("paid", "like") + "]}"),
            {R"(unknown_operator|filter||unknown logical operator "and")",
             R"(unknown_operator|filter.children[0]|paid|unknown operator "like")"}},
        Row{"UnknownFieldWithSuggestion",
            Filter(Cmp("stauts", "equals", R"({"kind":"enum","v":"active"})")),
            {R"(unknown_field|filter|stauts|unknown field "stauts"|status,tags,scores)"}},
        Row{"NotQueryable",
            Filter(Cmp("secret", "equals", R"({"kind":"string","v":"x"})")),
            {R"(field_not_queryable|filter|secret|field "secret" is excluded from queries)"}},
        Row{"NotFilterable",
            Filter(Cmp("note", "like")),
            {R"(field_not_filterable|filter|note|field "note" is not filterable)"}},
        Row{"UnknownOperator",
            Filter(Cmp("customerName", "eq")),
            {R"(unknown_operator|filter|customerName|unknown operator "eq")"}},
        Row{"OperatorNotAllowed",
            Filter(Cmp("customerName", "gt", R"({"kind":"string","v":"x"})")),
            {R"(operator_not_allowed|filter|customerName|operator "gt" not allowed on field "customerName" (allowed: equals, notEquals, contains, startsWith, endsWith, in, notIn, isNull, isNotNull))"}},
        Row{"NotSearchableEnumStillChecksValue",
            Filter(Cmp("category", "contains", R"({"kind":"enum","v":"z"})")),
            {R"(field_not_searchable|filter|category|field "category" is not searchable, so "contains" is not allowed)",
             R"(value_out_of_domain|filter|category|"z" is not a valid value for "category" (allowed: a, b))"}},
        Row{"NullOperatorWithValue",
            Filter(Cmp("paid", "isNull", R"({"kind":"boolean","v":true})")),
            {R"(value_not_allowed|filter|paid|"isNull" takes no value)"}},
        Row{"NullOperatorWithEmptyValueObject",
            Filter(Cmp("paid", "isNotNull", R"({"kind":"boolean"})")),
            {R"(value_not_allowed|filter|paid|"isNotNull" takes no value)"}},
        Row{"ValueRequired",
            Filter(Cmp("paid", "equals")),
            {R"(value_required|filter|paid|operator "equals" requires a value)"}},
        Row{"ScalarForListOperator",
            Filter(Cmp("status", "in", R"({"kind":"enum","v":"active"})")),
            {R"(kind_mismatch|filter|status|operator "in" expects an array value, got text "active")"}},
        Row{"ArrayFieldUsesItemType",
            Filter(Cmp("scores", "containsAny", R"({"kind":"number","v":[1,"2",3]})")),
            {R"(kind_mismatch|filter.value[1]|scores|element 1 is not a valid number)"}},
        Row{"RegexPolicyInsideWalk",
            Filter(Cmp("customerName", "regex", R"({"kind":"string","v":"(a+)+"})")),
            {R"(operator_not_allowed|filter|customerName|operator "regex" not allowed on field "customerName" (allowed: equals, notEquals, contains, startsWith, endsWith, in, notIn, isNull, isNotNull))"}},
        Row{"DepthFirstOrder",
            Filter(R"({"type":"logical","op":"OR","children":[)"
                   R"({"type":"logical","op":"XOR","children":[)" +
                   Cmp("a1", "equals") + "," + Cmp("a2", "equals") + R"(]},)" + Cmp("a3", "equals") + "]}"),
            {R"(unknown_operator|filter.children[0]||unknown logical operator "XOR")",
             R"(unknown_field|filter.children[0].children[0]|a1|unknown field "a1"|tags,paid)",
             R"(unknown_field|filter.children[0].children[1]|a2|unknown field "a2"|tags,paid)",
             R"(unknown_field|filter.children[1]|a3|unknown field "a3"|tags,paid)"}}),
    [](const auto& info) { return info.param.name; });

TEST(ValidateTest, RegexFindingsFollowTheFieldChecks) {
  const std::string extra = R"(,"policy":{"denyRegexOn":["customerName"]})";
  // The shared field list gives customerName no regex operator, so a regex there would stop at
  // operator_not_allowed. This document lists "regex" among the field's operators to let the
  // comparison reach the regex checks.
  const std::string doc = fmt::format(
      R"({{"entity":"order","fields":[{{"name":"customerName","type":"string","operators":["regex","contains"]}}]{}}})",
      extra);
  auto cfg = Cfg(doc);
  // The denied field and the unsafe pattern are both reported, in that order. The message quotes
  // only the offending group with its quantifier, "(a+)*?", and not the x and y around it.
  auto q = testutil::Query(Filter(Cmp("customerName", "regex", R"({"kind":"string","v":"x(a+)*?y"})")));
  EXPECT_EQ(
      Findings(q, *cfg),
      (std::vector<std::string>{R"(regex_denied|filter|customerName|regex is denied on field "customerName" by policy)",
                                "regex_unsafe|filter|customerName|regex pattern (a+)*? nests an unbounded quantifier "
                                "inside a quantified group, which can take exponential time to evaluate; rewrite it "
                                "with a bounded repetition such as {1,20}"}));
  // A regex comparison without a value still gets the policy findings.
  auto q2 = testutil::Query(Filter(Cmp("customerName", "regex")));
  // With no value there is no pattern to judge, so regex_unsafe drops out. The denial depends on
  // the field alone and still comes before value_required.
  EXPECT_EQ(
      Findings(q2, *cfg),
      (std::vector<std::string>{R"(regex_denied|filter|customerName|regex is denied on field "customerName" by policy)",
                                R"(value_required|filter|customerName|operator "regex" requires a value)"}));
}

// A chain of AND nodes `levels` deep whose innermost node holds `leaf`.
std::string Chain(int levels, const std::string& leaf) {
  // The nodes are opened and closed in equal number around the leaf, so the leaf sits at depth
  // `levels` + 1; with 0 levels the result is the leaf itself.
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"type":"logical","op":"AND","children":[)";
  s += leaf;
  for (int i = 0; i < levels; ++i) s += "]}";
  return s;
}

TEST(ValidateTest, NodeLimitReportsOnceAtTheFirstNodeOverIt) {
  // Five nodes in depth-first order: root, c0, c0.c0, c0.c1, c1.
  const std::string tree = R"({"type":"logical","op":"AND","children":[{"type":"logical","op":"OR","children":[)" +
                           Cmp("x1", "equals") + "," + Cmp("x2", "equals") + "]}," + Cmp("x3", "equals") + "]}";
  // With a limit of 3, the root, the OR node and x1 use up the count, so x1 is still checked. x2
  // is the fourth node: it gets filter_too_large in place of its unknown-field finding, and x3
  // after it is not reported at all.
  EXPECT_EQ(Findings(Filter(tree), R"(,"policy":{"maxFilterNodes":3})"),
            (std::vector<std::string>{
                R"(unknown_field|filter.children[0].children[0]|x1|unknown field "x1")",
                R"(filter_too_large|filter.children[0].children[1]||filter has more than 3 condition nodes)"}));
  // 0 means the default of 500; -1 lifts the limit.
  EXPECT_EQ(Findings(Filter(tree), R"(,"policy":{"maxFilterNodes":0})").size(), 3u);
  // Three findings are the unknown names x1, x2 and x3, so the size alone shows that the walk
  // reached the end of the tree.
  EXPECT_EQ(Findings(Filter(tree), R"(,"policy":{"maxFilterNodes":-1})").size(), 3u);
}

TEST(ValidateTest, NullChildrenPastTheNodeLimitAreStillReported) {
  // Null children are not nodes: they are reported whatever the count.
  const std::string tree =
      R"({"type":"logical","op":"AND","children":[)" + Cmp("paid", "isNull") + "," + Cmp("paid", "isNull") + ",null]}";
  // The root and the first comparison make two nodes, and the second comparison at children[1] is
  // the third and goes over the limit. The null at children[2] comes after that point, so its
  // finding shows that the loop over the children goes on.
  EXPECT_EQ(Findings(Filter(tree), R"(,"policy":{"maxFilterNodes":2})"),
            (std::vector<std::string>{R"(filter_too_large|filter.children[1]||filter has more than 2 condition nodes)",
                                      R"(malformed_ast|filter.children[2]||condition is nil)"}));
}

TEST(ValidateTest, DefaultNodeLimitIs500) {
  // Builds one flat OR over n comparisons that are valid by themselves, so a finding can come only
  // from the count. The nodes number n + 1, as the root counts too.
  auto orOf = [](int n) {
    std::string children;
    for (int i = 0; i < n; ++i) children += (i ? "," : "") + Cmp("paid", "isNull");
    return R"({"type":"logical","op":"OR","children":[)" + children + "]}";
  };
  // Root plus 499 comparisons = 500 nodes: fine. Root plus 500 = 501: too large.
  EXPECT_TRUE(Findings(Filter(orOf(499))).empty());
  // Child 499 is the 500th comparison and, with the root, node 501. A single finding is expected
  // at that first node over the limit.
  EXPECT_EQ(
      Findings(Filter(orOf(500))),
      (std::vector<std::string>{R"(filter_too_large|filter.children[499]||filter has more than 500 condition nodes)"}));
}

TEST(ValidateTest, NestingLimit) {
  const std::string shallow = Chain(1, Cmp("paid", "isNull"));  // comparison at depth 2
  const std::string deep = Chain(2, Cmp("paid", "isNull"));     // comparison at depth 3
  // The root is at depth 1 and a comparison counts as a level of its own, so a limit of 2 admits
  // one AND with its comparison. The next line adds one more AND and fails at the comparison, the
  // first node at depth 3.
  EXPECT_TRUE(Findings(Filter(shallow), R"(,"policy":{"maxNestingDepth":2})").empty());
  EXPECT_EQ(Findings(Filter(deep), R"(,"policy":{"maxNestingDepth":2})"),
            (std::vector<std::string>{
                R"(nesting_too_deep|filter.children[0].children[0]||nesting depth 3 exceeds policy limit 2)"}));
  // Neither 0 nor -1 is taken as a literal depth here; the tree of depth 3 passes under both.
  EXPECT_TRUE(Findings(Filter(deep), R"(,"policy":{"maxNestingDepth":0})").empty());
  EXPECT_TRUE(Findings(Filter(deep), R"(,"policy":{"maxNestingDepth":-1})").empty());
}

TEST(ValidateTest, SuggestionBudgetIsSharedInWalkOrder) {
  // Filter names come first, then select, then sort.
  const std::string q =
      R"({"entity":"order","filter":)" + Cmp("stauts", "isNull") + R"(,"select":["amout"],"sort":[{"field":"paidd"}]})";
  // `budget` is spliced into the policy as a JSON number. The configuration and the query are
  // built anew for each call, so nothing spent in one run can carry over to the next.
  auto withBudget = [&](std::string_view budget) {
    auto cfg = Cfg(Doc(fmt::format(R"(,"policy":{{"maxSuggestCalls":{}}})", budget)));
    ast::Query query = testutil::Query(q);
    std::vector<bool> suggested;
    for (const ValidationError& e : StructuralErrors(&query, *cfg)) {
      // Only the presence of suggestions is recorded. The finding itself is expected in all cases:
      // a spent budget takes away the hints, not the error.
      suggested.push_back(!e.Suggestions.empty());
    }
    return suggested;
  };
  // A budget of 1 goes to the filter name and 2 reaches select as well; -1 sets no limit, so the
  // sort name gets its hint too.
  EXPECT_EQ(withBudget("1"), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(withBudget("2"), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(withBudget("-1"), (std::vector<bool>{true, true, true}));
}

TEST(ValidateTest, DefaultBudgetLeavesTheEleventhNameWithoutSuggestions) {
  std::string select;
  // The spellings must all differ. A repeated one would come back as duplicate_field and break the
  // check that every finding is UnknownField.
  const char* names[] = {"statu",   "statsu",  "sttus",  "staus",  "satus",  "stats",
                         "statuss", "sstatus", "stutas", "statis", "statas", "ststus"};
  for (int i = 0; i < 12; ++i) select += fmt::format(R"({}"{}")", i ? "," : "", names[i]);
  auto cfg = Cfg(Doc());
  ast::Query q = testutil::Query(Q(fmt::format(R"("select":[{}])", select)));
  const auto errs = StructuralErrors(&q, *cfg);
  // The size must be settled first, because the loop uses the same index for `errs` and `names`.
  ASSERT_EQ(errs.size(), 12u);
  for (size_t i = 0; i < errs.size(); ++i) {
    EXPECT_EQ(errs[i].Code, Finding::UnknownField);
    // Indexes 0 to 9 are the ten names that the default budget covers; 10 and 11 are reported
    // without suggestions.
    if (i < 10) {
      // Must be an ASSERT, as calling front() on an empty vector is undefined.
      ASSERT_FALSE(errs[i].Suggestions.empty()) << names[i];
      EXPECT_EQ(errs[i].Suggestions.front(), "status") << names[i];
    } else {
      EXPECT_TRUE(errs[i].Suggestions.empty()) << names[i];
    }
  }
}

TEST(ValidateTest, ErrorTextAndPayload) {
  auto cfg = Cfg(Doc());
  ast::Query q = testutil::Query(R"({"entity":"order","select":["stauts"],"limit":-2})");
  auto r = Validate(q, *cfg);
  ASSERT_FALSE(r.has_value());
  // The text joins the findings with "; ", puts the path before each message, and adds the
  // suggestions in parentheses only where there are some, so the limit part has none.
  EXPECT_EQ(
      r.error().message(),
      R"(select[0]: unknown field "stauts" (did you mean: status, tags, scores?); limit: limit -2 must not be negative)");
  const auto* errs = r.error().As<ValidationErrors>();
  ASSERT_NE(errs, nullptr);
  EXPECT_EQ(errs->Error(), r.error().message());
  // The error carries one kind of payload at a time: asking a structural error for the policy type
  // gives a null pointer.
  EXPECT_EQ(r.error().As<policy::PolicyViolationError>(), nullptr);
}

TEST(ValidateTest, JSONFormLeavesOutEmptyMembers) {
  ValidationError withAll{
      Finding::UnknownField, "select[0]", "stauts", "unknown field \"stauts\"", {"status", "stats"}};
  ValidationError bare{Finding::InvalidPaging, "limit", "", "limit -1 must not be negative", {}};
  const json::Value a = ToJSON(withAll);
  const json::Value b = ToJSON(bare);
  // Find gives a null pointer for an absent member, so this stops the test before the next line
  // dereferences the result.
  ASSERT_NE(a.Find("suggestions"), nullptr);
  EXPECT_EQ(a.Find("suggestions")->items().size(), 2u);
  EXPECT_EQ(a.Find("field")->str(), "stauts");
  // An empty Field or an empty suggestion list leaves the member out altogether, rather than
  // writing "" or [].
  EXPECT_EQ(b.Find("field"), nullptr);
  EXPECT_EQ(b.Find("suggestions"), nullptr);
  EXPECT_EQ(b.Find("code")->str(), "invalid_paging");
  EXPECT_EQ(b.Find("message")->str(), "limit -1 must not be negative");
}

// The rule says that a filter on amount with gt or gte also needs a filter on created_at. The
// leading comma is there because Doc appends the text directly after the field list.
constexpr std::string_view kRequireDate =
    R"(,"policy":{"requires":[{"when":{"field":"amount","operators":["gt","gte"]},"requireAlsoOneOf":["created_at"]}]})";

TEST(ValidateTest, PolicyRunsOnlyOnACleanTree) {
  auto cfg = Cfg(Doc(kRequireDate));
  const std::string amountGt = Cmp("amount", "gt", R"({"kind":"number","v":50})");

  // This filter is structurally valid but has no created_at beside it, so the walk finds nothing
  // and the policy step supplies the error.
  ast::Query clean = testutil::Query(Filter(amountGt));
  auto r = Validate(clean, *cfg);
  ASSERT_FALSE(r.has_value());
  const auto* v = r.error().As<policy::PolicyViolationError>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Field, "amount");
  EXPECT_EQ(v->RequireAlsoOneOf, std::vector<std::string>{"created_at"});
  EXPECT_EQ(r.error().message(), R"(filtering "amount" also requires filtering one of: created_at)");
  EXPECT_EQ(r.error().As<ValidationErrors>(), nullptr);

  // The same tree with a structural problem elsewhere reports only that.
  ast::Query dirty = testutil::Query(fmt::format(R"({{"entity":"order","filter":{},"select":["nope"]}})", amountGt));
  // The same rule is broken here too, but the unknown "nope" in select makes the tree unclean. The
  // policy violation is then left out instead of being added to the list.
  auto d = Validate(dirty, *cfg);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().As<policy::PolicyViolationError>(), nullptr);
  const auto* errs = d.error().As<ValidationErrors>();
  ASSERT_NE(errs, nullptr);
  ASSERT_EQ(errs->Errors.size(), 1u);
  EXPECT_EQ(errs->Errors[0].Code, Finding::UnknownField);

  // Satisfied: passes.
  ast::Query ok = testutil::Query(Filter(R"({"type":"logical","op":"AND","children":[)" + amountGt + "," +
                                         Cmp("created_at", "after", R"({"kind":"date","v":"2024-01-01"})") + "]}"));
  // Adding created_at beside amount under one AND meets the rule, so the same amount filter now
  // passes.
  EXPECT_TRUE(Validate(ok, *cfg).has_value());
}

TEST(FindingTest, EveryCodeRoundTripsThroughItsWord) {
  const struct {
    Finding code;
    std::string_view word;
  } rows[] = {
      {Finding::MalformedAST, "malformed_ast"},
      {Finding::UnknownVersion, "unknown_version"},
      {Finding::EntityMismatch, "entity_mismatch"},
      {Finding::DuplicateField, "duplicate_field"},
      {Finding::UnknownField, "unknown_field"},
      {Finding::FieldNotQueryable, "field_not_queryable"},
      {Finding::FieldNotReturnable, "field_not_returnable"},
      {Finding::FieldNotSortable, "field_not_sortable"},
      {Finding::InvalidSortDirection, "invalid_sort_direction"},
      {Finding::InvalidPaging, "invalid_paging"},
      {Finding::LimitTooLarge, "limit_too_large"},
      {Finding::FilterTooLarge, "filter_too_large"},
      {Finding::NestingTooDeep, "nesting_too_deep"},
      {Finding::UnknownOperator, "unknown_operator"},
      {Finding::InvalidArity, "invalid_arity"},
      {Finding::FieldNotFilterable, "field_not_filterable"},
      {Finding::OperatorNotAllowed, "operator_not_allowed"},
      {Finding::FieldNotSearchable, "field_not_searchable"},
      {Finding::ValueNotAllowed, "value_not_allowed"},
      {Finding::ValueRequired, "value_required"},
      {Finding::KindMismatch, "kind_mismatch"},
      {Finding::ListTooLong, "list_too_long"},
      {Finding::ValueOutOfDomain, "value_out_of_domain"},
      {Finding::ValueTooLong, "value_too_long"},
      {Finding::ValueOutOfBounds, "value_out_of_bounds"},
      {Finding::InvalidRelativeDate, "invalid_relative_date"},
      {Finding::RegexDenied, "regex_denied"},
      {Finding::RegexNotAllowed, "regex_not_allowed"},
      {Finding::RegexPatternLong, "regex_pattern_long"},
      {Finding::RegexUnsafe, "regex_unsafe"},
  };
  // Ties the table to kFindingWords: a code added there without a row here fails at once, rather
  // than going untested.
  ASSERT_EQ(std::size(rows), kFindingWords.size());
  for (const auto& r : rows) {
    EXPECT_EQ(Word(r.code), r.word);
    // Checks the way back as well. If two codes shared a word, the parse could return only one of
    // them and the other row would fail.
    EXPECT_EQ(ParseFinding(r.word), r.code) << r.word;
  }
  // Matching is exact: upper case, a space for the underscore, a trailing space and the empty
  // string are all refused, as is "internal", which looks like a code but is no finding.
  for (std::string_view w : {"", "UNKNOWN_FIELD", "unknown field", "unknown_field ", "internal"}) {
    EXPECT_EQ(ParseFinding(w), std::nullopt) << w;
  }
}

}  // namespace
}  // namespace palimbra::validate
