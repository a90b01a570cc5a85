// The search requests of both search back ends: every operator and logical
// rule as an exact document, the request around the query, and every error.
#include "gen/es.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/backend_name.h"
#include "config/records.h"
#include "gen/es_cases.h"

namespace palimbra::gen {
namespace {

using namespace gentest;

// The back end name must be one that ParseBackendName accepts, because its result is unwrapped
// without a check. ESNow() supplies the time argument here and in the other calls that generate
// requests, so the cases all pass it the same way.
failure::Result<Result> GenES(std::string_view backend, const config::Config& cfg, const ast::Query& q) {
  return generateES(config::ParseBackendName(backend).value(), q, cfg, ESNow());
}

// A result without a document, or a document without a "query" member, gives a text that is not
// JSON. The comparison then fails with a readable message instead of dereferencing null.
std::string QueryOf(const Result& r) {
  const json::Value* q = r.Doc ? r.Doc->Find("query") : nullptr;
  return q ? Enc(*q) : "<no query>";
}

TEST(ESQueryTest, EveryOperatorAndLogicalRule) {
  auto cfg = LoadConfig(kESConfig);
  for (const ESCase& c : ESCases()) {
    for (std::string_view backend : {"elasticsearch", "opensearch"}) {
      // Both back ends get the same filter and configuration, so any difference in the output
      // comes from the back end's name. The ASSERT below ends the whole test at the first case
      // that fails to generate, while a wrong document lets the remaining cases run.
      auto r = GenES(backend, *cfg, Query("orders", c.filter));
      ASSERT_TRUE(r.has_value()) << c.label << " (" << backend << "): " << r.error().message();
      // A case without a separate opensearch text demands the same query from both back ends. When
      // that text is present, only the opensearch run is held to it.
      const std::string& want = backend == "opensearch" && !c.os.empty() ? c.os : c.es;
      EXPECT_EQ(QueryOf(*r), Canon(want)) << c.label << " (" << backend << ")";
      EXPECT_EQ(r->Backend, backend);
    }
  }
}

TEST(ESQueryTest, WholeRequest) {
  auto cfg = LoadConfig(kESConfig);
  ast::Query q = Query("orders", Cmp("status", "equals", Str("open")));
  // The directions cover each spelling rule: "ASC" and "DeSc" must come out in lower case, and an
  // empty direction must become "asc". The nested itemQty must also carry its "nested" path, which
  // the plain fields lack.
  q.Sort = {{"name", "desc"}, {"amount", "ASC"}, {"itemQty", "DeSc"}, {"created", ""}};
  // Projection and sorting use different paths for one field. On elasticsearch, name is selected
  // as "name" but sorted by "name.keyword".
  q.Select = {"name", "created", "itemSku"};
  q.Limit = 20;
  q.Offset = 40;
  auto es = GenES("elasticsearch", *cfg, q);
  ASSERT_TRUE(es.has_value()) << es.error().message();
  EXPECT_EQ(Enc(*es->Doc), Record(R"({"method":"GET","index":["orders"],"path":"/orders/_search",
      "sourceType":"DIRECT_INDEX","query":{"term":{"status":"open"}},
      "sort":[{"name.keyword":{"order":"desc"}},{"amount":{"order":"asc"}},
              {"items.qty":{"nested":{"path":"items"},"order":"desc"}},{"created_at":{"order":"asc"}}],
      "_source":["name","created_at","items.sku"],"size":20,"from":40})"));
  // The same tree is generated again for a back end with its own mappings and two indices. created
  // becomes created_ts instead of created_at, name sorts by name.raw, and the indices are joined
  // by a comma in the path with sourceType MULTIPLE_INDEX.
  auto os = GenES("opensearch", *cfg, q);
  ASSERT_TRUE(os.has_value()) << os.error().message();
  EXPECT_EQ(Enc(*os->Doc), Record(R"({"method":"GET","index":["orders-a","orders-b"],
      "path":"/orders-a,orders-b/_search","sourceType":"MULTIPLE_INDEX","query":{"term":{"status":"open"}},
      "sort":[{"name.raw":{"order":"desc"}},{"amount":{"order":"asc"}},
              {"items.qty":{"nested":{"path":"items"},"order":"desc"}},{"created_ts":{"order":"asc"}}],
      "_source":["name","created_ts","items.sku"],"size":20,"from":40})"));
}

// Parts that were not asked for must be absent, not null or empty: there is no sort, _source, size
// or from. The query itself stays, as match_all.
TEST(ESQueryTest, NoFilterNoPagingNoProjection) {
  auto cfg = LoadConfig(kESConfig);
  auto r = GenES("elasticsearch", *cfg, Query("orders"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Enc(*r->Doc), Record(R"({"method":"GET","index":["orders"],"path":"/orders/_search",
      "sourceType":"DIRECT_INDEX","query":{"match_all":{}}})"));
}

TEST(ESQueryTest, PagingDefaultsAndProjectionOfReturnableFields) {
  struct row {
    std::string label;
    std::string config;
    // An unset value differs from 0 here: nullopt leaves the tree without the member, while 0 sets
    // it explicitly. In the second row both are 0 and neither size nor from may appear.
    std::optional<int64_t> limit, offset;
    std::string want;  // the members after "query"
  };
  // The last row sets three rules against each other. Field b maps to "bb" with keyword path
  // "bb.kw", x is not returnable, and a has no mapping, so _source must be ["bb","a"]: the text
  // path, x dropped, and declared order kept rather than alphabetical. In the first four rows each
  // field is returnable, and no _source is written.
  const std::vector<row> rows = {
      {"defaults.limit applies", R"({"entity":"e","defaults":{"limit":25},"fields":[{"name":"a","type":"string"}]})",
       std::nullopt, std::nullopt, R"("size":25)"},
      {"limit 0 without a default gives no size", R"({"entity":"e","fields":[{"name":"a","type":"string"}]})", 0, 0,
       ""},
      {"the tree's limit beats the default",
       R"({"entity":"e","defaults":{"limit":25},"fields":[{"name":"a","type":"string"}]})", 5, 3,
       R"("size":5,"from":3)"},
      {"a negative default limit is left out",
       R"({"entity":"e","defaults":{"limit":-5},"fields":[{"name":"a","type":"string"}]})", std::nullopt, std::nullopt,
       ""},
      {"only returnable fields, in declared order, by their text paths",
       R"({"entity":"e","fields":[{"name":"b","type":"string","mapping":{"elasticsearch":"bb"},
           "keywordMapping":{"elasticsearch":"bb.kw"}},
           {"name":"x","type":"string","returnable":false},{"name":"a","type":"string"}]})",
       std::nullopt, std::nullopt, R"("_source":["bb","a"])"},
  };
  for (const row& c : rows) {
    auto cfg = LoadConfig(c.config);
    ast::Query q = Query("e");
    q.Limit = c.limit;
    q.Offset = c.offset;
    auto r = GenES("elasticsearch", *cfg, q);
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().message();
    std::string want = R"({"method":"GET","index":["e"],"path":"/e/_search","sourceType":"DIRECT_INDEX",)"
                       R"("query":{"match_all":{}})";
    // The comma is added only when members follow, since a trailing comma before the closing brace
    // would not be valid JSON.
    if (!c.want.empty()) want += "," + c.want;
    want += "}";
    EXPECT_EQ(Enc(*r->Doc), Record(want)) << c.label;
  }
}

TEST(ESQueryTest, WarningsForNonIndexedFields) {
  auto cfg = LoadConfig(kESConfig);
  // The field note is filtered twice, at different depths and with different operators, yet the
  // exact comparison allows a single warning. status must add none.
  auto r = GenES("opensearch", *cfg,
                 Query("orders", And({Cmp("note", "equals", Str("a")), Or({Cmp("note", "isNull")}),
                                      Cmp("status", "equals", Str("open"))})));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{"filtering on non-indexed field \"note\" may be slow"}));
}

// This goes through the registry and Generate instead of calling generateES directly, so it also
// checks that each name is registered. SQL and Args must stay empty for search back ends.
TEST(ESQueryTest, RegistryFilesBothBackends) {
  auto cfg = LoadConfig(kESConfig);
  Registry reg = DefaultRegistry();
  for (std::string name : {"elasticsearch", "opensearch"}) {
    auto g = reg.Get(name);
    ASSERT_NE(g, nullptr);
    auto r = g->Generate(Query("orders"), *cfg, ESNow());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Backend, name);
    EXPECT_TRUE(r->SQL.empty());
    EXPECT_TRUE(r->Args.empty());
  }
}

TEST(ESQueryTest, Errors) {
  auto cfg = LoadConfig(kESConfig);
  // The condition is filled in by hand because its type is none that the generator knows.
  auto weird = std::make_shared<ast::Condition>();
  weird->Type = "weird";
  struct row {
    std::string backend;
    ast::ConditionPtr filter;
    std::string want;
  };
  // Some rows fix the order of checks. XOR over a valid child reports the operator, but XOR over a
  // "like" child reports "like", so the child's error must win. The prefixes matter too: errors
  // about the tree's structure name the one back end, while those about single values, such as a
  // missing string or a relative date, name both.
  const std::vector<row> rows = {
      {"elasticsearch", weird, R"(elasticsearch: unknown condition type "weird")"},
      {"opensearch", And({}), R"(opensearch: logical "AND" has no children)"},
      {"elasticsearch", Logic("NOT", {Cmp("status", "isNull"), Cmp("status", "isNull")}),
       "elasticsearch: NOT must have exactly one child, got 2"},
      {"elasticsearch", Or({Cmp("status", "isNull"), nullptr}), R"(elasticsearch: logical "OR" has a nil child)"},
      {"elasticsearch", Logic("XOR", {Cmp("status", "isNull")}), R"(elasticsearch: unknown logical operator "XOR")"},
      {"elasticsearch", Logic("XOR", {Cmp("status", "like", Str("a"))}),
       R"(elasticsearch: unsupported operator "like")"},
      {"opensearch", Cmp("amount", "between", List({N(1), N(2), N(3)})),
       R"(opensearch: operator "between" requires exactly 2 values, got 3)"},
      {"elasticsearch", Cmp("status", "in", List({})), R"(elasticsearch: operator "in" requires at least one value)"},
      {"elasticsearch", Cmp("status", "in", Str("open")), R"(elasticsearch: operator "in" requires an array value)"},
      {"elasticsearch", Cmp("tags", "containsAll"), R"(elasticsearch: operator "containsAll" requires a value)"},
      {"opensearch", Cmp("name", "contains"), R"(elasticsearch/opensearch: operator "contains" requires a value)"},
      {"elasticsearch", Cmp("name", "startsWith", Num(1)),
       R"(elasticsearch/opensearch: operator "startsWith" requires a string value)"},
      {"elasticsearch", Cmp("status", "equals"), "elasticsearch/opensearch: predicate requires a value"},
      {"elasticsearch", Cmp("created", "gt", Rel(1, "days")),
       R"(elasticsearch/opensearch: relative date has unknown unit "days" (expected one of: minute, hour, day, week, month, year))"},
      {"elasticsearch", Cmp("created", "gt", Rel(1000001, "day")),
       "elasticsearch/opensearch: relative date amount 1000001 is out of range (max magnitude 1000000)"},
  };
  for (const row& c : rows) {
    auto r = GenES(c.backend, *cfg, Query("orders", c.filter));
    // The error may be read only once the result is known to have failed, so this check has to end
    // the test.
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ESQueryTest, RelativeDatesBeyondFourDigitYearsFail) {
  auto cfg = LoadConfig(kESConfig);
  // The amount 1000000 is exactly the largest magnitude allowed, so the range check lets it
  // through. The date must then fail for its year, which has far more than four digits. Only the
  // prefix of the message is compared.
  auto r = GenES("elasticsearch", *cfg, Query("orders", Cmp("created", "gt", Rel(1000000, "year"))));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("elasticsearch/opensearch: ")) << r.error().message();
}

TEST(ESQueryTest, NoReturnableFields) {
  // With its single field not returnable, even a query without filter or selection must fail
  // instead of sending a request with an empty projection.
  auto cfg = LoadConfig(R"({"entity":"e","fields":[{"name":"a","type":"string","returnable":false}]})");
  auto r = GenES("opensearch", *cfg, Query("e"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "generate opensearch: no returnable fields: the config marks every field returnable:false, so the "
            "projection would be empty");
}

TEST(ESQueryTest, RoutingThatSelectsNoIndexFails) {
  // Loading refuses empty index lists; a configuration built in code can
  // still hold one, and an empty path must never be sent.
  config::Config cfg;
  cfg.Entity = "e";
  config::IndexRouting routing;
  routing.Strategy = "ifElse";
  routing.Default = {"fallback"};
  // The branch has an empty index list while Default names an index. The expected error shows that
  // a chosen branch is final: the generator must not fall back to Default when the branch yields
  // nothing.
  routing.Branches = {config::IndexBranch{std::nullopt, true, {}}};
  cfg.Backends["elasticsearch"].Routing = routing;
  auto r = GenES("elasticsearch", cfg, Query("e"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "generate elasticsearch: resolved no index to search");
}

TEST(ESQueryTest, DeepNestingGenerates) {
  auto cfg = LoadConfig(kESConfig);
  ast::ConditionPtr c = Cmp("status", "equals", Str("open"));
  // Each pass wraps the previous tree, with Not on even steps and a one-child And on odd ones,
  // giving 20000 levels. Code that used a stack frame or more per level could run out of stack on
  // such a tree.
  for (int i = 0; i < 20000; ++i) c = i % 2 == 0 ? Not(c) : And({c});
  auto r = GenES("elasticsearch", *cfg, Query("orders", c));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Encoding is checked as well, because the generated document is itself deeply nested and must
  // be writable as JSON.
  EXPECT_TRUE(json::Encode(*r->Doc).has_value());
}

TEST(ESQueryTest, EscapeWildcard) {
  // Only the star, the question mark and the backslash gain a backslash; the percent sign stays as
  // it is. Each input character is escaped once: a*b becomes a\*b, and the added backslash must
  // not be escaped again.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a*b", "a\\*b"}, {"10%?", "10%\\?"}, {"\\", "\\\\"}, {"plain", "plain"}, {"", ""}, {"**", "\\*\\*"}};
  for (const auto& [in, want] : rows) EXPECT_EQ(esEscapeWildcard(in), want) << in;
}

}  // namespace
}  // namespace palimbra::gen
