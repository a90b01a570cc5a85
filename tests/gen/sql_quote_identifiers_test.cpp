// quoteIdentifiers in the SQL back-end blocks: every table and column
// segment quoted as written, and nothing changed without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/load.h"
#include "config/records.h"
#include "gen/sql.h"
#include "gen/tree_builders.h"

namespace palimbra::gen {
namespace {

using namespace gentest;

// Reduces a generation to one string so a test can compare success and failure alike: the SQL
// text, or "error: " plus the message. A backend name other than "sql" selects the MySQL
// generator.
std::string SQLOf(std::string_view backend, const config::Config& cfg, const ast::Query& q) {
  auto r = backend == "sql" ? SQLGenerator().Generate(q, cfg, GenOptions{})
                            : MySQLGenerator().Generate(q, cfg, GenOptions{});
  if (!r) return "error: " + r.error().message();
  return r->SQL;
}

// Splices the argument in unescaped, so it has to be a complete JSON object. The fields differ on
// purpose: a mixed-case name, a mapping with a dot in it, a reserved word and a plain lower-case
// name.
std::string Doc(std::string_view backends) {
  return std::string(R"({"entity":"OrderItems","fields":[
    {"name":"createdAt","type":"date"},
    {"name":"userId","type":"number","mapping":{"sql":"app.userId"}},
    {"name":"order","type":"number"},
    {"name":"plain","type":"string"}],"backends":)") +
         std::string(backends) + "}";
}

// Puts identifiers into the projection, the filter and the sort at once. The field userId occurs
// in the filter alone, where its mapping turns it into the two segments app and userId.
ast::Query Sample() {
  ast::Query q = Query("OrderItems", Cmp("userId", "equals", Num(7)));
  q.Select = {"createdAt", "order", "plain"};
  q.Sort = {{"createdAt", "desc"}};
  return q;
}

struct QuoteCase {
  std::string backends;
  std::string pg;
  std::string my;
};

TEST(SQLQuoteIdentifiersTest, EverySegmentQuotedOnlyWhereTheBlockAsks) {
  // Even without the flag the reserved word order is quoted, so the baseline is not free of
  // quotes; the flag's effect shows on the other names.
  const std::string barePg =
      "SELECT createdAt, \"order\", plain FROM Shop.OrderItems WHERE app.userId = $1 ORDER BY "
      "createdAt DESC";
  const std::string bareMy =
      "SELECT createdAt, `order`, plain FROM Shop.OrderItems WHERE app.userId = ? ORDER BY "
      "createdAt DESC";
  // In the fourth case the mysql block has no flag and does not inherit the one from sql, so its
  // names stay bare, yet app.userId still comes from the sql mapping. The sql side there has no
  // table and falls back to the entity name OrderItems.
  const std::vector<QuoteCase> cases = {
      // Without the flag: byte for byte what the generator always wrote.
      {R"({"sql":{"table":"Shop.OrderItems"}})", barePg, bareMy},
      {R"({"sql":{"table":"Shop.OrderItems","quoteIdentifiers":false}})", barePg, bareMy},
      // With it on the sql block: mysql, having no block of its own, follows.
      {R"({"sql":{"table":"Shop.OrderItems","quoteIdentifiers":true}})",
       "SELECT \"createdAt\", \"order\", \"plain\" FROM \"Shop\".\"OrderItems\" WHERE \"app\".\"userId\" = $1 "
       "ORDER BY \"createdAt\" DESC",
       "SELECT `createdAt`, `order`, `plain` FROM `Shop`.`OrderItems` WHERE `app`.`userId` = ? ORDER BY `createdAt` "
       "DESC"},
      // Each dialect's own block decides for it.
      {R"({"sql":{"quoteIdentifiers":true},"mysql":{"table":"items"}})",
       "SELECT \"createdAt\", \"order\", \"plain\" FROM \"OrderItems\" WHERE \"app\".\"userId\" = $1 ORDER BY "
       "\"createdAt\" DESC",
       "SELECT createdAt, `order`, plain FROM items WHERE app.userId = ? ORDER BY createdAt DESC"},
      {R"({"mysql":{"quoteIdentifiers":true}})",
       "SELECT createdAt, \"order\", plain FROM OrderItems WHERE app.userId = $1 ORDER BY createdAt DESC",
       "SELECT `createdAt`, `order`, `plain` FROM `OrderItems` WHERE `app`.`userId` = ? ORDER BY `createdAt` DESC"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.backends);
    auto cfg = LoadConfig(Doc(c.backends));
    EXPECT_EQ(SQLOf("sql", *cfg, Sample()), c.pg);
    EXPECT_EQ(SQLOf("mysql", *cfg, Sample()), c.my);
  }
}

TEST(SQLQuoteIdentifiersTest, ScopeKeysAreQuotedToo) {
  // A scope key that names no configured field reaches the text as written.
  auto on = LoadConfig(Doc(R"({"sql":{"quoteIdentifiers":true}})"));
  auto off = LoadConfig(Doc(R"({"sql":{}})"));
  // The last argument marks the comparison as scoped. The mixed case of tenant_Id would reveal any
  // folding on the way to the text.
  ast::Query q = Query("OrderItems", Cmp("tenant_Id", "equals", Num(1), true));
  q.Select = {"plain"};
  EXPECT_EQ(SQLOf("sql", *on, q), "SELECT \"plain\" FROM \"OrderItems\" WHERE \"tenant_Id\" = $1");
  EXPECT_EQ(SQLOf("mysql", *on, q), "SELECT `plain` FROM `OrderItems` WHERE `tenant_Id` = ?");
  EXPECT_EQ(SQLOf("sql", *off, q), "SELECT plain FROM OrderItems WHERE tenant_Id = $1");
}

TEST(SQLQuoteIdentifiersTest, QuotingNeverLetsAnInvalidNameThrough) {
  // The shape rule still guards what reaches the text; quoting is not a
  // licence for any name.
  auto cfg = LoadConfig(R"({"entity":"orders","fields":[{"name":"first-name","type":"string"}],
    "backends":{"sql":{"quoteIdentifiers":true},"mysql":{"quoteIdentifiers":true}}})");
  ast::Query q = Query("orders", Cmp("first-name", "equals", Str("x")));
  for (std::string d : {"sql", "mysql"}) {
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open here.
    EXPECT_EQ(SQLOf(d, *cfg, q).rfind("error: " + d + ": \"first-name\" is not a valid identifier", 0), 0u)
        << SQLOf(d, *cfg, q);
  }
}

TEST(SQLQuoteIdentifiersTest, TheKeyIsStrictlyABoolean) {
  // Calls ParseConfig directly because LoadConfig would record a test failure for a document that
  // does not load, and here the refusal is the expected result.
  auto bad = config::ParseConfig(
      R"({"entity":"o","fields":[{"name":"a","type":"number"}],"backends":{"sql":{"quoteIdentifiers":"yes"}}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("parse config: "), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace palimbra::gen
