/*
 * Checks the English text produced for a query tree: the main sentence, the separate sentence for
 * scope conditions, and the notes about array elements. Small builders assemble trees by hand,
 * including malformed ones, and a shared config supplies display names and array groups. The same
 * text is then reached by several routes, which must agree to the byte: a tree with scope applied,
 * a query plus its scope filters, a sink that receives pieces, and packed or unpacked lists. The
 * remaining tests are tables that pin exact wording, so a change of phrase in the explainer has to
 * be matched here.
 */
#include "explain/explain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "config/load.h"
#include "config/records.h"
#include "json/reader.h"
#include "json/value.h"
#include "scope/scope.h"

namespace palimbra::explain {
namespace {

using ast::Condition;
using ast::ConditionPtr;
using json::Value;

// Does not check that the value suits the kind. The tables below rely on this to build mismatches
// such as a "number" that holds a string, or a kind with no value at all.
ast::Value Typed(std::string kind, std::optional<Value> v) {
  ast::Value out;
  out.Kind = std::move(kind);
  out.V = std::move(v);
  return out;
}
ast::Value Num(double d) { return Typed("number", Value::Number(d)); }
// The kind can be overridden because enum and date values are held as strings too.
ast::Value Str(std::string s, std::string kind = "string") {
  return Typed(std::move(kind), Value::String(std::move(s)));
}
ast::Value Arr(std::vector<Value> items) { return Typed("array", Value::Array(std::move(items))); }
// A relative date is carried by its unit and amount, and no plain value is set. A negative amount
// lies in the past.
ast::Value Rel(std::string unit, int64_t amount) {
  ast::Value v;
  v.Kind = "relative_date";
  v.Unit = std::move(unit);
  v.Amount = amount;
  return v;
}

// An absent value suits operators such as isNull. The scoped flag is what moves a condition out of
// the where clause into the "Always scoped to" sentence.
ConditionPtr Cmp(std::string field, std::string op, std::optional<ast::Value> v, bool scoped = false) {
  auto c = std::make_shared<Condition>();
  c->Type = "comparison";
  c->Field = std::move(field);
  c->Operator = std::move(op);
  c->Value = std::move(v);
  c->Scoped = scoped;
  return c;
}
// Accepts unknown operators, any number of children and null children, so trees that validation
// might refuse can still be explained. Children are shared pointers, so one node may sit in
// several trees.
ConditionPtr Logic(std::string op, std::vector<ConditionPtr> kids) {
  auto c = std::make_shared<Condition>();
  c->Type = "logical";
  c->Op = std::move(op);
  c->Children = std::move(kids);
  return c;
}

// Three details matter to the tests. The status field has a display name, note has an empty one
// that must count as none, and the last four fields form two array groups: sku and qty in items,
// tag and weight in tags.
std::shared_ptr<const config::Config> TestConfig() {
  auto cfg = config::ParseConfig(R"({
    "entity": "Order",
    "fields": [
      {"name": "id", "type": "number"},
      {"name": "amount", "type": "number"},
      {"name": "createdAt", "type": "date"},
      {"name": "status", "type": "enum", "values": ["NEW", "PAID"], "displayName": "Order status"},
      {"name": "note", "type": "string", "displayName": ""},
      {"name": "sku", "type": "string", "elemMatch": "items", "mapping": {"mongo": "items.sku"}},
      {"name": "qty", "type": "number", "elemMatch": "items", "mapping": {"mongo": "items.qty"}},
      {"name": "tag", "type": "string", "elemMatch": "tags", "mapping": {"mongo": "tags.name"}},
      {"name": "weight", "type": "number", "elemMatch": "tags", "mapping": {"mongo": "tags.w"}}
    ]
  })");
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // config that loaded.
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  return *cfg;
}

// The baseline query, using each part of the sentence except an offset. Tests copy it and replace
// its filter.
ast::Query OrderQuery() {
  ast::Query q;
  q.Entity = "Order";
  q.Select = {"id", "amount"};
  q.Filter = Logic("AND", {Cmp("amount", "gt", Num(100)), Cmp("createdAt", "after", Rel("day", -30))});
  q.Sort = {{"createdAt", "DESC"}};
  q.Limit = 50;
  return q;
}

// None of the fields in this query has a display name, so the same text is expected with and
// without a config. The amount of -30 days reads "30 days ago", and the "after" operator reads as
// inclusive.
constexpr const char* kOrderText =
    "Return id, amount from Order where (amount is greater than 100 AND createdAt is on or after "
    "30 days ago), sorted by createdAt (descending), limited to 50 result(s).";

TEST(ExplainTest, AbsentQuery) {
  auto cfg = TestConfig();
  EXPECT_EQ(Explain(nullptr, cfg.get()), "(empty query)");
  EXPECT_EQ(Explain(nullptr, nullptr), "(empty query)");
}

TEST(ExplainTest, FullSentence) {
  auto cfg = TestConfig();
  ast::Query q = OrderQuery();
  EXPECT_EQ(Explain(&q, cfg.get()), kOrderText);
  EXPECT_EQ(Explain(&q, nullptr), kOrderText);
}

TEST(ExplainTest, ScopeConditionsAreDescribedApart) {
  auto cfg = TestConfig();
  ast::Query q = OrderQuery();
  // The tree as scope application leaves it: scope nodes first, then the
  // caller's AND children.
  ast::Query scoped = q;
  scoped.Filter = Logic("AND", {Cmp("orgId", "equals", Num(7), true), q.Filter->Children[0], q.Filter->Children[1]});
  // Removing the scope node leaves two conditions, so the where clause keeps its parentheses and
  // reads exactly as without scope.
  EXPECT_EQ(Explain(&scoped, cfg.get()), std::string(kOrderText) + " Always scoped to orgId equals 7.");
}

TEST(ExplainTest, ScopeApplicationRoundTrip) {
  auto cfg = TestConfig();
  ast::Query q = OrderQuery();
  // A list value prints its items bare in brackets, while a single string is quoted. The filters
  // are described in the order they are passed.
  scope::ScopeFilter orgs{"orgId", "in", Arr({Value::Number(7), Value::Number(8)}), false};
  scope::ScopeFilter tenant{"tenant", "equals", Str("acme"), false};
  ast::Query scoped = scope::Apply(q, {orgs, tenant});
  EXPECT_EQ(Explain(&scoped, cfg.get()),
            std::string(kOrderText) + " Always scoped to orgId is one of [7, 8], tenant equals \"acme\".");
}

// The explanation made from the scope's filters is the one of the tree that
// scope application builds, for every shape of caller's filter, whether it
// is kept whole or handed out in pieces.
TEST(ExplainTest, ScopeFiltersExplainAsTheAppliedTree) {
  auto cfg = TestConfig();
  // The shapes differ in how scope conditions can be joined to them: no filter, a lone comparison,
  // an AND with one child, an AND holding a nested AND, roots that are not AND, and an AND without
  // children.
  const std::vector<ConditionPtr> filters = {
      nullptr,
      Cmp("qty", "gt", Num(2)),
      Logic("AND", {Cmp("sku", "equals", Str("A"))}),
      Logic("AND",
            {Cmp("qty", "gt", Num(2)), Logic("AND", {Cmp("tag", "equals", Str("x")), Cmp("weight", "lt", Num(1))}),
             Cmp("status", "in", Arr({Value::String("NEW")}))}),
      Logic("OR", {Cmp("sku", "equals", Str("A")), Cmp("qty", "gt", Num(2))}),
      Logic("NOT", {Cmp("note", "contains", Str("x"))}),
      Logic("AND", {}),
  };
  // Builds a scope whose description exceeds 100000 bytes: the 3000 zone filters give roughly
  // 80000 and the list of 5000 five-digit numbers another 35000. The two-byte character in each
  // zone value makes byte and character counts differ.
  std::vector<scope::ScopeFilter> many;
  for (int i = 0; i < 3000; ++i) {
    many.push_back({"zone_" + std::to_string(i), "equals", Str("z\xc3\xa9" + std::to_string(i)), false});
  }
  many.push_back({"ids", "in", Arr(std::vector<Value>(5000, Value::Number(12345))), false});
  // Besides the empty, single and huge scopes, two use fields from the items array. Their
  // conditions can pair with the caller's sku or qty and so produce a same-element note, which
  // both routes must report alike.
  const std::vector<scope::ScopeFilters> scopes = {
      {},
      {{"tenant", "equals", Str("acme"), false}},
      {{"sku", "equals", Str("B"), true}},
      {{"sku", "equals", Str("B"), true}, {"qty", "lt", Num(9), true}, {"status", "equals", Str("PAID", "enum"), true}},
      scope::ScopeFilters(many),
  };
  // The cast gives both list entries one type; a bare nullptr would leave the type of the braced
  // list undeducible.
  for (const config::Config* c : {cfg.get(), static_cast<const config::Config*>(nullptr)}) {
    for (size_t fi = 0; fi < filters.size(); ++fi) {
      for (size_t si = 0; si < scopes.size(); ++si) {
        ast::Query q = OrderQuery();
        q.Filter = filters[fi];
        const ast::Query applied = scope::Apply(q, scopes[si]);
        // The applied tree is the reference. The two calls below get the unscoped query and the
        // filters separately and must arrive at the same text.
        const std::string want = Explain(&applied, c);
        EXPECT_EQ(Explain(&q, c, scopes[si]), want) << fi << " " << si;
        std::string joined;
        size_t pieces = 0;
        Explain(&q, c, scopes[si], [&](std::string_view p) {
          joined += p;
          ++pieces;
        });
        EXPECT_EQ(joined, want) << fi << " " << si;
        // Small texts may arrive in any number of pieces. Past 100000 bytes, more than four are
        // required, which shows that the text is not handed over as one block.
        if (want.size() > 100000) {
          EXPECT_GT(pieces, 4u) << fi << " " << si;
        }
      }
    }
  }
}

// The same `in` list twice: as the reader packs it, and held value by value.
std::pair<ast::Query, ast::Query> packedAndPlain(const Value& packed) {
  Value plain = packed;
  // Called for its effect on the copy, and the returned items are dropped. The original argument
  // stays packed.
  plain.items();
  ast::Query a;
  a.Entity = "Order";
  a.Filter = Cmp("id", "in", Typed("array", packed));
  ast::Query b = a;
  // Assigns a new filter node, because b = a copied only the pointer and a change inside the
  // shared node would reach both queries.
  b.Filter = Cmp("id", "in", Typed("array", plain));
  return {std::move(a), std::move(b)};
}

// A list read from text is held packed and described from its bytes; the
// words are those of the same list held value by value.
TEST(ExplainTest, PackedListsReadAsTheirValues) {
  std::string text = "[";
  // Sixteen literal forms with different output: -0 loses its sign, 1000000 becomes 1e+06, 1.5e3
  // becomes 1500, and the 18-digit integer is rounded as a double to 1.2345678901234568e+17.
  // Strings stand without quotes inside a list.
  const char* items[] = {"0",   "-0",    "7",   "-12",  "999999", "-999999", "1000000", "1234567",
                         "0.5", "1.5e3", "2E2", "1e21", "\"a\"",  "true",    "false",   "123456789012345678"};
  // Ten rounds of the sixteen literals make 160 items. The leading comma is skipped for the first
  // one.
  for (int i = 0; i < 160; ++i) text += (i ? "," : "") + std::string(items[i % 16]);
  text += "]";
  auto packed = json::Parse(text);
  ASSERT_TRUE(packed.has_value());
  // Without this check the comparison could pass with both lists in the same form and prove
  // nothing about packed ones.
  ASSERT_TRUE(packed->packed());
  const auto [a, b] = packedAndPlain(*packed);
  const std::string got = Explain(&a, nullptr);
  EXPECT_EQ(got, Explain(&b, nullptr));
  // The expected run covers one full round and the first item of the next, so the order is checked
  // across the wrap as well.
  EXPECT_NE(got.find("[0, 0, 7, -12, 999999, -999999, 1e+06, 1.234567e+06, 0.5, 1500, 200, 1e+21, a, true, false, "
                     "1.2345678901234568e+17, 0,"),
            std::string::npos)
      << got.substr(0, 200);
}

// A list of whole numbers only is copied from its literals a block at a
// time; numbers of seven digits or more among them still read as a value
// of their own, also where the text is handed out in pieces.
TEST(ExplainTest, PackedIntegerListsReadAsTheirValues) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    // The long numbers recur every 997 and 1009 items, about twenty times each, so they fall at
    // shifting places in the text. The first ones are at index 3 and index 5, as the expected
    // start of the list shows.
    text += (i ? "," : "") + std::string(i % 997 == 5 ? "1234567" : i % 1009 == 3 ? "-999999999999999" : "-42");
  }
  text += "]";
  auto packed = json::Parse(text);
  ASSERT_TRUE(packed.has_value());
  // Confirms that the parsed list qualifies as plain integers, the condition this test is about.
  // One fraction or string among the items would make it a different test.
  ASSERT_TRUE(packed->PlainIntegerItems());
  const auto [a, b] = packedAndPlain(*packed);
  const std::string want = Explain(&b, nullptr);
  EXPECT_EQ(Explain(&a, nullptr), want);
  std::string joined;
  Explain(&a, nullptr, {}, [&](std::string_view p) { joined += p; });
  EXPECT_EQ(joined, want);
  EXPECT_NE(want.find("[-42, -42, -42, -9.99999999999999e+14, -42, 1.234567e+06, -42,"), std::string::npos)
      << want.substr(0, 200);
}

TEST(ExplainTest, WhereClauseShapes) {
  auto cfg = TestConfig();
  struct Case {
    const char* name;
    ConditionPtr filter;
    std::string want;
  };
  // Scope nodes are split off only directly under an AND root or at the root itself; under OR they
  // read as ordinary conditions. If one condition is left after the split it loses its
  // parentheses, and two or more keep them. One leftover null child drops the where clause, while
  // two print as (nil). Operators are matched by exact case, and an unknown one joins its children
  // with a question mark.
  const std::vector<Case> cases = {
      {"no filter", nullptr, "Return all fields from Order."},
      {"single comparison", Cmp("amount", "lt", Num(5)), "Return all fields from Order where amount is less than 5."},
      {"comparison plus scope",
       Logic("AND", {Cmp("org", "equals", Num(1), true), Cmp("amount", "lt", Num(5))}),
       "Return all fields from Order where amount is less than 5. Always scoped to org equals 1."},
      {"only scope",
       Logic("AND", {Cmp("org", "equals", Num(1), true), Cmp("user", "equals", Str("u1"), true)}),
       "Return all fields from Order. Always scoped to org equals 1, user equals \"u1\"."},
      {"scoped root", Cmp("org", "equals", Num(1), true),
       "Return all fields from Order. Always scoped to org equals 1."},
      {"scope with two others",
       Logic("AND", {Cmp("org", "equals", Num(1), true), Cmp("amount", "lt", Num(5)),
                     Logic("OR", {Cmp("id", "equals", Num(1)), Cmp("id", "equals", Num(2))})}),
       "Return all fields from Order where (amount is less than 5 AND (id equals 1 OR id equals 2)). "
       "Always scoped to org equals 1."},
      {"scope under OR is ordinary",
       Logic("OR", {Cmp("org", "equals", Num(1), true), Cmp("amount", "lt", Num(5))}),
       "Return all fields from Order where (org equals 1 OR amount is less than 5)."},
      {"absent child among others",
       Logic("AND", {Cmp("org", "equals", Num(1), true), nullptr}),
       "Return all fields from Order. Always scoped to org equals 1."},
      {"absent children among others",
       Logic("AND", {nullptr, Cmp("org", "equals", Num(1), true), nullptr}),
       "Return all fields from Order where ((nil) AND (nil)). Always scoped to org equals 1."},
      {"NOT one child", Logic("NOT", {Cmp("amount", "gt", Num(1))}),
       "Return all fields from Order where NOT amount is greater than 1."},
      {"NOT two children", Logic("NOT", {Cmp("id", "equals", Num(1)), Cmp("id", "equals", Num(2))}),
       "Return all fields from Order where NOT (id equals 1, id equals 2)."},
      {"NOT no children", Logic("NOT", {}), "Return all fields from Order where NOT ()."},
      {"unknown logical op", Logic("XOR", {Cmp("id", "equals", Num(1)), Cmp("id", "equals", Num(2))}),
       "Return all fields from Order where (id equals 1 ? id equals 2)."},
      {"lower-case and is not AND", Logic("and", {Cmp("id", "equals", Num(1))}),
       "Return all fields from Order where (id equals 1)."},
      {"unknown node type",
       [] {
         // Built by hand because Cmp and Logic both set a known type. The quote in the type name
         // must come out escaped.
         auto c = std::make_shared<Condition>();
         c->Type = "weird\"type";
         return ConditionPtr(c);
       }(),
       "Return all fields from Order where (unknown condition \"weird\\\"type\")."},
  };
  for (const Case& c : cases) {
    ast::Query q;
    q.Entity = "Order";
    q.Filter = c.filter;
    EXPECT_EQ(Explain(&q, cfg.get()), c.want) << c.name;
  }
}

TEST(ExplainTest, SortAndPaging) {
  struct Case {
    std::vector<ast::SortSpec> sort;
    // Unset and zero differ for the limit: zero is stated as "limited to 0 result(s)" and unset is
    // left out. For the offset, zero and negative values are both left out.
    std::optional<int64_t> limit, offset;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0, "Return all fields from E, limited to 0 result(s)."},
      {{}, std::nullopt, 0, "Return all fields from E."},
      {{}, std::nullopt, 5, "Return all fields from E, skipping the first 5."},
      {{}, std::nullopt, -3, "Return all fields from E."},
      {{}, -1, std::nullopt, "Return all fields from E, limited to -1 result(s)."},
      {{{"a", "desc"}, {"b", ""}, {"c", "ASC"}, {"d", "DESCENDING"}},
       10,
       20,
       "Return all fields from E, sorted by a (descending), b (ascending), c (ascending), d "
       "(ascending), limited to 10 result(s), skipping the first 20."},
      // Validation upper-cases the direction with full Unicode case mapping,
      // so a long s spells DESC as well.
      {{{"a", "de\u017Fc"}}, std::nullopt, std::nullopt, "Return all fields from E, sorted by a (descending)."},
  };
  for (const Case& c : cases) {
    ast::Query q;
    q.Entity = "E";
    q.Sort = c.sort;
    q.Limit = c.limit;
    q.Offset = c.offset;
    EXPECT_EQ(Explain(&q, nullptr), c.want);
  }
}

TEST(ExplainTest, UnderAMaxLimitTheLimitThatRunsIsStated) {
  struct Case {
    int64_t defaultLimit, maxLimit;
    std::optional<int64_t> limit;
    std::string want;
  };
  // With a maximum of 100, a limit of 0 or an unset limit reads as 100, unless a default applies:
  // unset with a default of 20 reads as 20. A limit of 5 is below the bound and stays. A maximum
  // of 0 means there is no bound, and then the default is not mentioned either.
  const std::vector<Case> cases = {
      {0, 100, 0, "Return all fields from E, limited to 100 result(s)."},
      {0, 100, std::nullopt, "Return all fields from E, limited to 100 result(s)."},
      {20, 100, std::nullopt, "Return all fields from E, limited to 20 result(s)."},
      {20, 100, 5, "Return all fields from E, limited to 5 result(s)."},
      // Without a bound the tree's own words stand, as before.
      {20, 0, std::nullopt, "Return all fields from E."},
      {20, 0, 0, "Return all fields from E, limited to 0 result(s)."},
  };
  for (const Case& c : cases) {
    // Filled in directly instead of parsed, so a config without an entity or fields is enough to
    // drive the limit wording.
    config::Config cfg;
    cfg.Defaults.Limit = c.defaultLimit;
    cfg.Defaults.MaxLimit = c.maxLimit;
    ast::Query q;
    q.Entity = "E";
    q.Limit = c.limit;
    EXPECT_EQ(Explain(&q, &cfg), c.want);
  }
}

TEST(ExplainTest, DisplayNamesOnlyInConditions) {
  auto cfg = TestConfig();
  ast::Query q;
  q.Entity = "Order";
  q.Select = {"status"};
  // The display name "Order status" must appear for the plain condition and for the scoped one,
  // while select and sort keep "status". The note field falls back to its own name because its
  // display name is empty.
  q.Filter = Logic("AND", {Cmp("status", "equals", Str("NEW", "enum")), Cmp("note", "isNull", std::nullopt),
                           Cmp("status", "isNotNull", std::nullopt, true)});
  q.Sort = {{"status", "asc"}};
  EXPECT_EQ(Explain(&q, cfg.get()),
            "Return status from Order where (Order status equals \"NEW\" AND note is empty), sorted by "
            "status (ascending). Always scoped to Order status is not empty.");
  // Without a configuration the field name stands.
  EXPECT_EQ(DescribeComparison(*q.Filter->Children[0], nullptr), "status equals \"NEW\"");
}

TEST(DescribeComparisonTest, OperatorsAndValues) {
  struct Case {
    std::string op;
    std::optional<ast::Value> v;
    std::string want;
  };
  // Numbers switch to exponent form from 1e+06 upwards and below 0.0001. Between joins exactly two
  // items with "and" and prints any other count as a list. A value that does not match its kind
  // reads as that kind's zero: 0, an empty string or false. An unknown kind prints its raw value
  // without quotes, an unknown operator prints its own name, and isNotNull ignores a value that is
  // present.
  const std::vector<Case> cases = {
      {"equals", Num(100), "f equals 100"},
      {"notEquals", Num(0.5), "f does not equal 0.5"},
      {"gt", Num(1000000), "f is greater than 1e+06"},
      {"gte", Num(0.0001), "f is at least 0.0001"},
      {"lt", Num(0.00001), "f is less than 1e-05"},
      {"lte", Num(-2.25), "f is at most -2.25"},
      {"between", Arr({Value::Number(100), Value::Number(500)}), "f is between 100 and 500"},
      {"between", Arr({Value::Number(1), Value::Number(2), Value::Number(3)}), "f is between [1, 2, 3]"},
      {"between", Arr({}), "f is between []"},
      {"in", Arr({Value::String("NEW"), Value::String("PAID")}), "f is one of [NEW, PAID]"},
      {"notIn", Arr({Value::Bool(true), Value::Number(1e21)}), "f is not one of [true, 1e+21]"},
      {"containsAny", Arr({Value(), Value::Array({}), Value::Map()}), "f contains any of [null, (list), (object)]"},
      {"containsAll", Typed("array", Value::String("x")), "f contains all of []"},
      {"in", Typed("array", std::nullopt), "f is one of []"},
      {"contains", Str("a\"b\\c\n\u00e9"), "f contains \"a\\\"b\\\\c\\n\u00e9\""},
      {"startsWith", Str("x"), "f starts with \"x\""},
      {"endsWith", Str("y"), "f ends with \"y\""},
      {"regex", Str("^a.*$"), "f matches \"^a.*$\""},
      {"before", Str("2024-05-01", "date"), "f is on or before \"2024-05-01\""},
      {"after", Rel("day", -30), "f is on or after 30 days ago"},
      {"isNull", std::nullopt, "f is empty"},
      {"isNotNull", Num(3), "f is not empty"},
      {"like", Str("x"), "f like \"x\""},
      {"equals", std::nullopt, "f equals (no value)"},
      {"equals", Typed("number", Value::String("12")), "f equals 0"},
      {"equals", Typed("number", std::nullopt), "f equals 0"},
      {"equals", Typed("string", Value::Number(3)), "f equals \"\""},
      {"equals", Typed("enum", std::nullopt), "f equals \"\""},
      {"equals", Typed("boolean", Value::Bool(true)), "f equals true"},
      {"equals", Typed("boolean", Value::String("true")), "f equals false"},
      {"equals", Typed("mystery", Value::String("plain")), "f equals plain"},
      {"equals", Typed("mystery", Value::Array({Value::Number(1), Value::String("a")})), "f equals [1, a]"},
      {"equals", Typed("mystery", std::nullopt), "f equals (no value)"},
      {"equals", Typed("", Value::Number(2)), "f equals 2"},
      // -0 is bound as 0 by every back end, so it is explained as 0.
      {"gte", Num(-0.0), "f is at least 0"},
      {"between", Arr({Value::Number(-0.0), Value::Number(1)}), "f is between 0 and 1"},
      {"in", Arr({Value::Number(-0.0)}), "f is one of [0]"},
  };
  for (const Case& c : cases) {
    Condition cond;
    cond.Type = "comparison";
    cond.Field = "f";
    cond.Operator = c.op;
    cond.Value = c.v;
    // Passing no config makes the field name stand as it is, so each case depends on the operator
    // and value alone.
    EXPECT_EQ(DescribeComparison(cond, nullptr), c.want) << c.op;
  }
}

TEST(DescribeRelativeTest, Phrases) {
  struct Case {
    std::string unit;
    int64_t amount;
    std::string want;
  };
  // The unit is singular only for a magnitude of 1, and zero counts as the future. Units are
  // matched by exact case, so "Day" is as invalid as "fortnight". The smallest int64 has no
  // positive counterpart in that type, so its magnitude 9223372036854775808 cannot come from a
  // signed negation.
  const std::vector<Case> cases = {
      {"hour", 1, "1 hour from now"},
      {"week", -2, "2 weeks ago"},
      {"minute", -1, "1 minute ago"},
      {"day", 0, "0 days from now"},
      {"year", 1000000, "1000000 years from now"},
      {"fortnight", 3, "3 <invalid unit \"fortnight\"> from now"},
      {"Day", -1, "1 <invalid unit \"Day\"> ago"},
      {"month", std::numeric_limits<int64_t>::min(), "9223372036854775808 months ago"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeRelative(c.unit, c.amount), c.want);
}

TEST(ExplainTest, SameElementNotes) {
  auto cfg = TestConfig();
  struct Case {
    const char* name;
    ConditionPtr filter;
    std::string notes;
  };
  // A note needs two conditions on the same array as direct children of one AND; neither an OR nor
  // two separate ANDs qualify. Each array is named once for the whole tree, and an AND reports
  // before the ANDs nested in it, even when the nested one is its first child. Two conditions on
  // the same field count as a pair, and a scope condition can be half of one.
  const std::vector<Case> cases = {
      {"pair in AND", Logic("AND", {Cmp("sku", "equals", Str("A")), Cmp("qty", "gt", Num(2))}),
       " Conditions on items apply to the same array element."},
      {"pair under OR", Logic("OR", {Cmp("sku", "equals", Str("A")), Cmp("qty", "gt", Num(2))}), ""},
      {"different ANDs",
       Logic("OR", {Logic("AND", {Cmp("sku", "equals", Str("A")), Cmp("amount", "gt", Num(1))}),
                    Logic("AND", {Cmp("qty", "gt", Num(2))})}),
       ""},
      {"one per array",
       Logic("AND", {Cmp("tag", "equals", Str("t")), Cmp("sku", "equals", Str("A")), Cmp("weight", "gt", Num(1)),
                     Cmp("qty", "gt", Num(2))}),
       " Conditions on tags apply to the same array element. Conditions on items apply to the same "
       "array element."},
      {"reported once for the tree",
       Logic("OR", {Logic("AND", {Cmp("sku", "equals", Str("A")), Cmp("qty", "gt", Num(2))}),
                    Logic("AND", {Cmp("sku", "equals", Str("B")), Cmp("qty", "gt", Num(3)),
                                  Logic("AND", {Cmp("tag", "equals", Str("x")), Cmp("weight", "lt", Num(1))})})}),
       " Conditions on items apply to the same array element. Conditions on tags apply to the same "
       "array element."},
      {"pre-order: parent before deeper children",
       Logic("AND", {Logic("AND", {Cmp("tag", "equals", Str("x")), Cmp("weight", "lt", Num(1))}),
                     Cmp("sku", "equals", Str("A")), Cmp("qty", "gt", Num(2))}),
       " Conditions on items apply to the same array element. Conditions on tags apply to the same "
       "array element."},
      {"scope conditions count", Logic("AND", {Cmp("sku", "equals", Str("A"), true), Cmp("qty", "gt", Num(2))}),
       " Conditions on items apply to the same array element."},
      {"same field twice", Logic("AND", {Cmp("qty", "gte", Num(1)), Cmp("qty", "lte", Num(9))}),
       " Conditions on items apply to the same array element."},
  };
  for (const Case& c : cases) {
    ast::Query q;
    q.Entity = "Order";
    q.Filter = c.filter;
    const std::string text = Explain(&q, cfg.get());
    const size_t dot = text.find('.');
    ASSERT_NE(dot, std::string::npos) << c.name;
    // Everything after the first sentence and the scope sentence.
    std::string tail =
        text.substr(text.find(" Conditions") == std::string::npos ? text.size() : text.find(" Conditions"));
    // When the text holds no note, the substring above starts at the end of the text and is empty,
    // which matches the cases that expect none.
    EXPECT_EQ(tail, c.notes) << c.name << ": " << text;
    // Without a configuration there is nothing to know about arrays.
    EXPECT_EQ(Explain(&q, nullptr).find(" Conditions on"), std::string::npos) << c.name;
  }
}

TEST(ExplainTest, DeepTreesDoNotExhaustTheStack) {
  auto cfg = TestConfig();
  // Deep enough that a walk using one call frame or more per level puts real load on the stack,
  // while the text stays small enough to scan.
  constexpr int kDepth = 6000;
  ConditionPtr node = Cmp("sku", "equals", Str("A"));
  for (int i = 0; i < kDepth; ++i) {
    // Even steps wrap the node in NOT and odd steps in an AND with a numbered qty condition. Step
    // 5999 is odd, so the root is an AND and the text opens with a parenthesis.
    node = i % 2 == 0 ? Logic("NOT", {node}) : Logic("AND", {node, Cmp("qty", "gt", Num(i))});
  }
  ast::Query q;
  q.Entity = "Order";
  q.Filter = node;
  const std::string text = Explain(&q, cfg.get());
  EXPECT_EQ(text.rfind("Return all fields from Order where (NOT (NOT ", 0), 0u);
  // The innermost pair comes from steps 0 and 1, which shows that the walk reached the bottom of
  // the tree.
  EXPECT_NE(text.find("(NOT sku equals \"A\" AND qty is greater than 1)"), std::string::npos);
  // No array note follows: in each AND the qty condition is the only direct child on the items
  // array, since sku sits below a NOT.
  EXPECT_EQ(text.substr(text.size() - 2), ").");
  size_t opens = 0, closes = 0;
  for (char ch : text) {
    opens += ch == '(';
    closes += ch == ')';
  }
  EXPECT_EQ(opens, closes);
  // A NOT with one child adds no parentheses, so just the 3000 AND nodes contribute a pair each.
  EXPECT_EQ(opens, static_cast<size_t>(kDepth / 2));
}

TEST(ScopeFilterTest, DescriptionUsesTheComparisonWording) {
  struct Case {
    scope::ScopeFilter f;
    std::string want;
  };
  // DescribeScopeFilter takes no config, so "status" keeps its plain name here. Enum and date
  // values are quoted like strings, list items are not, and negative zero reads as 0, the same as
  // in the comparison table above.
  const std::vector<Case> cases = {
      {{"tenant_id", "equals", Str("acme"), true}, "tenant_id equals \"acme\""},
      {{"status", "equals", Str("NEW", "enum"), true}, "status equals \"NEW\""},
      {{"region", "in", Arr({Value::String("eu"), Value::String("us")}), false}, "region is one of [eu, us]"},
      {{"tags", "containsAny", Arr({Value::Number(1)}), true}, "tags contains any of [1]"},
      {{"since", "equals", Str("2024-05-01T08:30:00Z", "date"), true}, "since equals \"2024-05-01T08:30:00Z\""},
      {{"active", "equals", Typed("boolean", Value::Bool(false)), false}, "active equals false"},
      {{"balance", "equals", Num(-0.0), true}, "balance equals 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeScopeFilter(c.f), c.want);
}

}  // namespace
}  // namespace palimbra::explain
