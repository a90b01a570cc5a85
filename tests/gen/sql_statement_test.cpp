// Assembly of whole statements: projection, table, identifiers, logical
// nodes, sorting and paging.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/records.h"
#include "gen/sql.h"
#include "gen/tree_builders.h"

namespace palimbra::gen {
namespace {

using namespace gentest;

// Keeps the whole result, for tests that also check Args, Warnings or the bare error message.
// SQLOf below flattens it to text.
failure::Result<Result> Gen(std::string_view backend, const config::Config& cfg, const ast::Query& q) {
  if (backend == "sql") return SQLGenerator().Generate(q, cfg, GenOptions{});
  return MySQLGenerator().Generate(q, cfg, GenOptions{});
}

std::string SQLOf(std::string_view backend, const config::Config& cfg, const ast::Query& q) {
  auto r = Gen(backend, cfg, q);
  if (!r) return "error: " + r.error().message();
  return r->SQL;
}

// Covers three outcomes of an empty Select: a star when no field is hidden, an explicit column
// list once one is, and an error when none is left.
TEST(SQLStatementTest, ProjectionFollowsReturnableFields) {
  auto all = LoadConfig(R"({"entity":"orders","fields":[
    {"name":"a","type":"number"},{"name":"b","type":"number"},{"name":"c","type":"number"}]})");
  // Hiding b forces the column list, which then has to apply the mapping of c and quote the
  // reserved word select in the dialect's own style.
  auto someHidden = LoadConfig(R"({"entity":"orders","fields":[
    {"name":"a","type":"number"},{"name":"b","type":"number","returnable":false},
    {"name":"c","type":"number","mapping":{"sql":"c_col"}},{"name":"select","type":"number"}]})");
  auto noneReturnable = LoadConfig(R"({"entity":"orders","fields":[
    {"name":"a","type":"number","returnable":false},{"name":"b","type":"number","returnable":false}]})");
  for (std::string d : {"sql", "mysql"}) {
    EXPECT_EQ(SQLOf(d, *all, Query("orders")), "SELECT * FROM orders");
    EXPECT_EQ(SQLOf(d, *someHidden, Query("orders")),
              d == "sql" ? "SELECT a, c_col, \"select\" FROM orders" : "SELECT a, c_col, `select` FROM orders");
    EXPECT_EQ(SQLOf(d, *noneReturnable, Query("orders")),
              "error: generate " + d +
                  ": no returnable fields: the config marks every field returnable:false, so the projection "
                  "would be empty");
    // An explicit selection wins over the returnable flags and keeps its order.
    auto q = Query("orders");
    // Asks for c before a, the reverse of the configured order, so a projection rebuilt from the
    // config would fail. In someHidden the same selection also has to map c to c_col.
    q.Select = {"c", "a"};
    EXPECT_EQ(SQLOf(d, *noneReturnable, q), "SELECT c, a FROM orders");
    EXPECT_EQ(SQLOf(d, *someHidden, q), "SELECT c_col, a FROM orders");
  }
}

// Traces where the table name comes from when a block is missing or incomplete. MySQL looks to its
// own block first, then to the sql block, and both dialects end at the entity name.
TEST(SQLStatementTest, TableFallbacks) {
  const std::string fields = R"("fields":[{"name":"id","type":"number"}])";
  struct Case {
    std::string backends;
    std::string pg;
    std::string my;
  };
  // An empty mysql table counts as unset, so sales.orders is taken from sql. The keys name and
  // collection are accepted for the table as well. Reserved words are judged segment by segment:
  // public.user becomes public."user", with public left bare.
  const std::vector<Case> cases = {
      {"{}", "orders", "orders"},
      {R"({"sql":{"table":"sales.orders"}})", "sales.orders", "sales.orders"},
      {R"({"sql":{"table":"sales.orders"},"mysql":{"table":""}})", "sales.orders", "sales.orders"},
      {R"({"sql":{"table":"sales.orders"},"mysql":{"name":"shop.orders"}})", "sales.orders", "shop.orders"},
      {R"({"mysql":{"table":"my_orders"}})", "orders", "my_orders"},
      {R"({"sql":{"collection":"from_collection"}})", "from_collection", "from_collection"},
      {R"({"sql":{"table":"order"}})", "\"order\"", "`order`"},
      {R"({"sql":{"table":"public.user"}})", "public.\"user\"", "public.`user`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backends);
    // The backends text is inserted as raw JSON, so each case supplies a complete object, "{}"
    // included.
    auto cfg = LoadConfig(R"({"entity":"orders",)" + fields + R"(,"backends":)" + c.backends + "}");
    EXPECT_EQ(SQLOf("sql", *cfg, Query("orders")), "SELECT * FROM " + c.pg);
    EXPECT_EQ(SQLOf("mysql", *cfg, Query("orders")), "SELECT * FROM " + c.my);
  }
}

// Shows the column fallback with one field per situation: status has just an sql mapping and MySQL
// borrows it, kind has one for each dialect, and plain has an empty sql mapping, which counts as
// none and leaves the field name.
TEST(SQLStatementTest, ColumnMappingsFallBackToTheSQLMapping) {
  auto cfg = LoadConfig(R"({"entity":"orders","fields":[
    {"name":"status","type":"string","mapping":{"sql":"order_status"}},
    {"name":"kind","type":"string","mapping":{"sql":"pg_kind","mysql":"my_kind"}},
    {"name":"plain","type":"string","mapping":{"sql":"","mongo":"x.y"}}]})");
  auto q = Query("orders", And({Cmp("status", "equals", Str("a")), Cmp("kind", "equals", Str("b")),
                                Cmp("plain", "equals", Str("c"))}));
  q.Select = {"status", "kind", "plain"};
  // The same mapping must be used in the ORDER BY as in the projection and filter. An empty
  // direction comes out as ASC.
  q.Sort = {{"status", "desc"}, {"kind", ""}};
  EXPECT_EQ(SQLOf("sql", *cfg, q),
            "SELECT order_status, pg_kind, plain FROM orders WHERE (order_status = $1 AND pg_kind = $2 AND "
            "plain = $3) ORDER BY order_status DESC, pg_kind ASC");
  EXPECT_EQ(SQLOf("mysql", *cfg, q),
            "SELECT order_status, my_kind, plain FROM orders WHERE (order_status = ? AND my_kind = ? AND "
            "plain = ?) ORDER BY order_status DESC, my_kind ASC");
}

// Sends a malformed name in through the selection, the filter, the sort and the table, and expects
// the same wording from both dialects. The dialect name at the front of the message is the one
// thing that varies.
TEST(SQLStatementTest, IdentifiersThatAreNotPathsFailWhereverTheyAppear) {
  auto cfg = LoadConfig(R"({"entity":"order items","fields":[{"name":"first-name","type":"string"},
    {"name":"ok","type":"string"}]})");
  const std::string tail =
      " is not a valid identifier: a physical column or table name must be dot-separated letters, digits and "
      "underscores, not starting with a digit";
  auto selected = Query("x");
  selected.Select = {"first-name"};
  auto filtered = Query("x", Cmp("first-name", "equals", Str("a")));
  auto sorted = Query("x");
  sorted.Sort = {{"first-name", "ASC"}};
  auto badTable = Query("order items");
  // Selecting ok keeps first-name out of the projection, so the table name is the sole bad
  // identifier in this query.
  badTable.Select = {"ok"};
  for (std::string d : {"sql", "mysql"}) {
    EXPECT_EQ(SQLOf(d, *cfg, selected), "error: " + d + ": \"first-name\"" + tail);
    EXPECT_EQ(SQLOf(d, *cfg, filtered), "error: " + d + ": \"first-name\"" + tail);
    EXPECT_EQ(SQLOf(d, *cfg, sorted), "error: " + d + ": \"first-name\"" + tail);
    EXPECT_EQ(SQLOf(d, *cfg, badTable), "error: " + d + ": \"order items\"" + tail);
  }
}

TEST(SQLStatementTest, LimitAndOffset) {
  auto cfg = LoadConfig(R"({"entity":"orders","fields":[{"name":"id","type":"number"}]})");
  auto withDefault = LoadConfig(R"({"entity":"orders","fields":[{"name":"id","type":"number"}],
    "defaults":{"limit":50,"maxLimit":10}})");
  // Builds a query that differs in paging alone; nullopt means the tree does not mention the limit
  // or offset, which is distinct from an explicit 0.
  auto page = [](std::optional<int64_t> limit, std::optional<int64_t> offset) {
    auto q = Query("orders");
    q.Limit = limit;
    q.Offset = offset;
    return q;
  };
  struct Case {
    // A borrowed pointer: the shared pointers cfg and withDefault above own the configs and have
    // to outlive the case list.
    const config::Config* cfg;
    ast::Query q;
    std::string pg;
    std::string my;
  };
  // MySQL has no OFFSET without LIMIT, so an unlimited page with an offset gets the largest
  // unsigned 64-bit number, 18446744073709551615, as its limit. Zero and negative limits count as
  // no limit, and zero and negative offsets are left out. Under withDefault the default of 50 is
  // itself cut to the maxLimit of 10, while a smaller request such as 4 is kept.
  const std::vector<Case> cases = {
      {cfg.get(), page(0, 20), " OFFSET 20", " LIMIT 18446744073709551615 OFFSET 20"},
      {cfg.get(), page(std::nullopt, 20), " OFFSET 20", " LIMIT 18446744073709551615 OFFSET 20"},
      {cfg.get(), page(10, 0), " LIMIT 10", " LIMIT 10"},
      {cfg.get(), page(10, 5), " LIMIT 10 OFFSET 5", " LIMIT 10 OFFSET 5"},
      {cfg.get(), page(-1, -1), "", ""},
      {cfg.get(), page(INT64_MAX, INT64_MAX), " LIMIT 9223372036854775807 OFFSET 9223372036854775807",
       " LIMIT 9223372036854775807 OFFSET 9223372036854775807"},
      {withDefault.get(), page(std::nullopt, std::nullopt), " LIMIT 10", " LIMIT 10"},
      {withDefault.get(), page(4, std::nullopt), " LIMIT 4", " LIMIT 4"},
      // Under a maxLimit no query runs unbounded or beyond it, whatever the
      // tree says and whether or not it went through validation.
      {withDefault.get(), page(500, std::nullopt), " LIMIT 10", " LIMIT 10"},
      {withDefault.get(), page(0, 3), " LIMIT 10 OFFSET 3", " LIMIT 10 OFFSET 3"},
      {withDefault.get(), page(0, std::nullopt), " LIMIT 10", " LIMIT 10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SQLOf("sql", *c.cfg, c.q), "SELECT * FROM orders" + c.pg);
    EXPECT_EQ(SQLOf("mysql", *c.cfg, c.q), "SELECT * FROM orders" + c.my);
  }
}

// Directions are matched without regard to case and written in upper case, with empty meaning ASC.
// Sorting twice by the same column is passed through, as a appears at both ends of the list.
TEST(SQLStatementTest, SortDirections) {
  auto cfg = LoadConfig(R"({"entity":"orders","fields":[{"name":"a","type":"number"},{"name":"b","type":"number"}]})");
  auto q = Query("orders");
  q.Sort = {{"a", "desc"}, {"b", ""}, {"a", "Asc"}};
  EXPECT_EQ(SQLOf("sql", *cfg, q), "SELECT * FROM orders ORDER BY a DESC, b ASC, a ASC");
  // Anything but the two keywords would be copied into the statement text,
  // so it is refused even for trees that never went through validation.
  for (std::string dir : {"DESC; DROP TABLE orders", "down", "DESC --", "ASC NULLS FIRST"}) {
    q.Sort = {{"a", dir}};
    for (std::string d : {"sql", "mysql"}) {
      auto r = Gen(d, *cfg, q);
      // The failure message prints the generated SQL, which exists only if the direction was
      // wrongly accepted.
      ASSERT_FALSE(r) << r->SQL;
      EXPECT_EQ(r.error().message(), d + ": invalid sort direction \"" + dir + "\" (use ASC or DESC)");
    }
  }
}

// Checks that arguments follow the emitted order, not the written one. A mismatch would bind
// values to the wrong columns without any syntax error.
TEST(SQLStatementTest, LogicalNodesAndPlaceholderOrder) {
  auto cfg = LoadConfig(R"({"entity":"orders","fields":[
    {"name":"lo","type":"number","indexed":true,"priority":1},
    {"name":"hi","type":"number","indexed":true,"priority":9},
    {"name":"x","type":"number"}]})");
  // Written lo, hi, x; emitted hi, lo, x, and numbered in text order.
  auto q = Query("orders", And({Cmp("lo", "equals", Num(1)), Cmp("hi", "equals", Num(2)),
                                Or({Cmp("x", "equals", Num(3)), Not(Cmp("x", "in", List({N(4), N(5)})))})}));
  // Priority 9 moves hi ahead of lo, and the OR group stays last. The values 2, 1, 3, 4, 5
  // therefore land on $1 to $5, with the IN list taking one placeholder per element.
  auto pg = Gen("sql", *cfg, q);
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->SQL, "SELECT * FROM orders WHERE (hi = $1 AND lo = $2 AND (x = $3 OR NOT (x IN ($4, $5))))");
  EXPECT_EQ(pg->Args, (std::vector<json::Value>{N(2), N(1), N(3), N(4), N(5)}));
  // The field x is compared twice yet warned about once; lo and hi are indexed and give no
  // warning.
  EXPECT_EQ(pg->Warnings, std::vector<std::string>{"filtering on non-indexed field \"x\" may be slow"});
  auto my = Gen("mysql", *cfg, q);
  ASSERT_TRUE(my);
  EXPECT_EQ(my->SQL, "SELECT * FROM orders WHERE (hi = ? AND lo = ? AND (x = ? OR NOT (x IN (?, ?))))");
  // MySQL placeholders carry no numbers, so the argument order is the only link between value and
  // position and must equal the other dialect's.
  EXPECT_EQ(my->Args, pg->Args);

  // NOT puts parentheses around its operand, and an OR with a single child keeps its own, so both
  // forms nest without precedence problems.
  EXPECT_EQ(SQLOf("sql", *cfg, Query("orders", Not(Cmp("x", "isNull")))), "SELECT * FROM orders WHERE NOT (x IS NULL)");
  EXPECT_EQ(SQLOf("sql", *cfg, Query("orders", Or({Cmp("x", "isNull")}))), "SELECT * FROM orders WHERE (x IS NULL)");
}

// A scoped comparison goes ahead of even a priority 9 field, although it was written second. The
// field tenant_id is not configured, and that causes neither an error nor a slow-filter warning.
TEST(SQLStatementTest, ScopePredicatesComeFirst) {
  auto cfg = LoadConfig(R"({"entity":"orders","fields":[
    {"name":"hi","type":"number","indexed":true,"priority":9}]})");
  auto q = Query("orders", And({Cmp("hi", "gt", Num(1)), Cmp("tenant_id", "equals", Str("acme"), true)}));
  auto pg = Gen("sql", *cfg, q);
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->SQL, "SELECT * FROM orders WHERE (tenant_id = $1 AND hi > $2)");
  EXPECT_EQ(pg->Args, (std::vector<json::Value>{S("acme"), N(1)}));
  EXPECT_TRUE(pg->Warnings.empty());
}

// The request reader limits nesting, but trees built in code do not; no
// depth may crash generation.
TEST(SQLStatementTest, DeepNestingGenerates) {
  auto cfg = LoadConfig(R"({"entity":"orders","fields":[{"name":"x","type":"number"}]})");
  // Deep enough that one stack frame or more per level would be a real risk, which is what makes
  // the test meaningful.
  constexpr int kDepth = 60000;
  ast::ConditionPtr node = Cmp("x", "equals", Num(7));
  // Even steps wrap in a one-child AND and odd steps in a NOT, so the outermost node, made at i =
  // 59999, is a NOT.
  for (int i = 0; i < kDepth; ++i) node = (i % 2) ? Not(node) : And({node});
  for (std::string d : {"sql", "mysql"}) {
    auto r = Gen(d, *cfg, Query("orders", node));
    ASSERT_TRUE(r) << r.error().message();
    const std::string ph = d == "sql" ? "$1" : "?";
    std::string want = "SELECT * FROM orders WHERE ";
    // Counts down because the last wrapper added is the first one printed. Both kinds of node open
    // one parenthesis, hence the kDepth closing ones appended below.
    for (int i = kDepth - 1; i >= 0; --i) want += (i % 2) ? "NOT (" : "(";
    want += "x = " + ph + std::string(kDepth, ')');
    EXPECT_EQ(r->SQL, want);
    EXPECT_EQ(r->Args, std::vector<json::Value>{N(7)});
  }
  // An error deep down still ends the whole statement.
  ast::ConditionPtr bad = Cmp("x", "equals", Str("seven"));
  for (int i = 0; i < kDepth; ++i) bad = Not(bad);
  auto r = Gen("sql", *cfg, Query("orders", bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sql: number value is not numeric");
  // Takes the chains apart level by level, since releasing the root of a shared_ptr chain could
  // nest one destructor call per level and exhaust the stack. The child is copied into next before
  // its parent is dropped, so it stays alive when the parent's Children go away.
  for (ast::ConditionPtr* n : {&node, &bad}) {
    while ((*n)->Type == "logical") {
      ast::ConditionPtr next = (*n)->Children[0];
      *n = std::move(next);
    }
  }
}

}  // namespace
}  // namespace palimbra::gen
