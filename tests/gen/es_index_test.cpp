// Index resolution: the four source modes and every routing strategy, with
// the cases where the query leaves the indexes open and falls back.
#include "gen/es_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/backend_name.h"
#include "config/records.h"
#include "gen/es.h"
#include "gen/tree_builders.h"
#include "text/quote.h"
#include "text/time.h"

namespace palimbra::gen {
namespace {

using namespace gentest;
using Names = std::vector<std::string>;

// Relative dates in the cases count from this instant: one day back is 2024-02-29, since 2024 is a
// leap year.
text::Instant Now() { return *text::ParseRFC3339("2024-03-01T10:00:00Z"); }

// A configuration whose elasticsearch block is `block`, with the fields
// that the routing blocks below refer to.
std::shared_ptr<const config::Config> Routed(std::string_view block) {
  // The block is spliced in as raw JSON. The first of the two closing braces ends backends and the
  // second ends the document, so the block itself must be balanced.
  return LoadConfig(std::string(R"({"entity":"orders","fields":[
      {"name":"region","type":"string","routingField":true},
      {"name":"n","type":"number","routingField":true},
      {"name":"created","type":"date","routingField":true},
      {"name":"amount","type":"number","routingField":true},
      {"name":"tier","type":"enum","values":["gold","silver"],"routingField":true}],
      "backends":{"elasticsearch":)") +
                    std::string(block) + "}}");
}

// A null filter stands for a query without conditions.
struct routeCase {
  std::string label;
  ast::ConditionPtr filter;
  Names want;
};

// A fallback to the default list also reports BUSINESS_RULE_INDEX, so only the index names tell a
// routed query from one that fell back. The ASSERT leaves this helper at the first error, and the
// rows after it are not run.
void ExpectRoutes(std::string_view block, const std::vector<routeCase>& rows) {
  auto cfg = Routed(block);
  for (const routeCase& c : rows) {
    auto r = resolveESIndex(Query("orders", c.filter), *cfg, config::BackendName::Elasticsearch, Now());
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().message();
    EXPECT_EQ(r->Indexes, c.want) << c.label;
    EXPECT_EQ(r->SourceType, "BUSINESS_RULE_INDEX") << c.label;
  }
}

// Returns the marker "<no error>" when resolution succeeds, so a missing error shows up as a
// readable mismatch. Routed() puts the block under elasticsearch whatever backend is passed.
std::string RouteError(std::string_view block, ast::ConditionPtr filter,
                       config::BackendName backend = config::BackendName::Elasticsearch) {
  auto cfg = Routed(block);
  auto r = resolveESIndex(Query("orders", std::move(filter)), *cfg, backend, Now());
  if (r.has_value()) return "<no error>";
  return r.error().message();
}

TEST(ESIndexTest, SourceModes) {
  struct row {
    std::string backends;
    Names want;
    std::string type;
  };
  // The last three rows end at the entity name: keys such as table, collection and name do not
  // choose an index, a block for opensearch is not read for elasticsearch, and having no block at
  // all is no error. That fallback reports DIRECT_INDEX, the same as a configured index.
  const std::vector<row> rows = {
      {R"({"elasticsearch":{"index":"orders-v2"}})", {"orders-v2"}, "DIRECT_INDEX"},
      {R"({"elasticsearch":{"alias":"live"}})", {"live"}, "ALIAS"},
      {R"({"elasticsearch":{"indexes":["a","b"]}})", {"a", "b"}, "MULTIPLE_INDEX"},
      {R"({"elasticsearch":{"table":"t","collection":"c","name":"n"}})", {"orders"}, "DIRECT_INDEX"},
      {R"({"opensearch":{"index":"other"}})", {"orders"}, "DIRECT_INDEX"},
      {R"({})", {"orders"}, "DIRECT_INDEX"},
  };
  for (const row& c : rows) {
    auto cfg =
        LoadConfig(R"({"entity":"orders","fields":[{"name":"a","type":"string"}],"backends":)" + c.backends + "}");
    auto r = resolveESIndex(Query("orders"), *cfg, config::BackendName::Elasticsearch, Now());
    ASSERT_TRUE(r.has_value()) << c.backends;
    EXPECT_EQ(r->Indexes, c.want) << c.backends;
    EXPECT_EQ(r->SourceType, c.type) << c.backends;
  }
}

TEST(ESIndexTest, EntityNamesThatWouldChangeThePathAreRefused) {
  // With no back end configured, the entity name itself would become part of the search URL. A
  // slash, ?, # or an encoded %2F would alter the path, a comma would make a list, * and _all
  // would widen the search to every index, and a leading dash means exclusion in Elasticsearch
  // index lists.
  const std::vector<std::string> refused = {
      "..", ".", "_all", "*", "a,b", "a/_delete_by_query", "a b", "a?x=1", "a#b", "-a", "a:b", "a\\b", "a%2Fb", "a\nb"};
  for (const std::string& entity : refused) {
    config::Config cfg;
    cfg.Entity = entity;
    auto r = resolveESIndex(Query(entity), cfg, config::BackendName::OpenSearch, Now());
    ASSERT_FALSE(r.has_value()) << entity;
    // The prefix says elasticsearch even for OpenSearch, but the advice at the end names the block
    // of the back end that was asked for.
    EXPECT_EQ(r.error().message(), "elasticsearch: the entity name " + text::Quote(entity) +
                                       " cannot serve as the index to search, since it would change the search path "
                                       "or the index list; set backends.opensearch.index, alias or indexes");
  }
  // Capitals and non-ASCII letters are accepted in an entity name. Routed names are held to a
  // stricter rule: PatternRouting expects "orders-EU" to be refused.
  for (const std::string entity : {"orders", "Orders", "sales.orders", "ä-orders"}) {
    config::Config cfg;
    cfg.Entity = entity;
    auto r = resolveESIndex(Query(entity), cfg, config::BackendName::Elasticsearch, Now());
    ASSERT_TRUE(r.has_value()) << entity;
    EXPECT_EQ(r->Indexes, (Names{entity}));
  }
}

constexpr std::string_view kRegionPattern =
    R"({"routing":{"strategy":"pattern","field":"region","indexPattern":"orders-{region}","default":["orders-all"]}})";

// The placeholder is filled when exactly one comparison on the field can be reached through ANDs
// alone and it carries a string, enum or number literal: "orders-{region}" with "eu" gives
// "orders-eu". The operators gt and before count as well as equals. An OR blocks routing even with
// a single child, and in, notEquals, dates and booleans go to the default list.
TEST(ESIndexTest, PatternRouting) {
  ExpectRoutes(
      kRegionPattern,
      {
          {"equals", Cmp("region", "equals", Str("eu")), {"orders-eu"}},
          {"inside AND", And({Cmp("n", "gt", Num(1)), Cmp("region", "equals", Str("eu"))}), {"orders-eu"}},
          {"gt routes on the value as well", Cmp("region", "gt", Str("eu")), {"orders-eu"}},
          {"before routes on the value as well", Cmp("region", "before", Str("us")), {"orders-us"}},
          {"in", Cmp("region", "in", List({S("eu"), S("us")})), {"orders-all"}},
          {"inside OR", Or({Cmp("region", "equals", Str("eu"))}), {"orders-all"}},
          {"inside NOT", Not(Cmp("region", "equals", Str("eu"))), {"orders-all"}},
          {"twice", And({Cmp("region", "equals", Str("eu")), Cmp("region", "equals", Str("us"))}), {"orders-all"}},
          {"notEquals", Cmp("region", "notEquals", Str("eu")), {"orders-all"}},
          {"no filter", nullptr, {"orders-all"}},
          {"another field", Cmp("n", "equals", Num(1)), {"orders-all"}},
          {"a date value gives no literal", Cmp("region", "equals", Date("2024-01-01")), {"orders-all"}},
          {"a boolean value gives no literal", Cmp("region", "equals", Bool(true)), {"orders-all"}},
          {"a string kind with a number payload gives no literal",
           Cmp("region", "equals", Val("string", N(3))),
           {"orders-all"}},
          {"an enum value is a literal", Cmp("region", "equals", Val("enum", S("apac"))), {"orders-apac"}},
      });
  // A value that was found but makes a bad name is an error and does not fall back to orders-all.
  // Here the capitals in "EU" are what spoil the name.
  EXPECT_EQ(
      RouteError(kRegionPattern, Cmp("region", "equals", Str("EU"))),
      R"(elasticsearch: business-rule index "orders-EU" resolved from field "region"'s value is not a valid index name)");
  // The message names the first word of both back ends.
  auto cfg = LoadConfig(std::string(R"({"entity":"orders","fields":[
      {"name":"region","type":"string","routingField":true}],"backends":{"opensearch":)") +
                        std::string(kRegionPattern) + "}}");
  // The same routing block works under opensearch. This time the blank in the value makes the name
  // invalid.
  auto r = resolveESIndex(Query("orders", Cmp("region", "equals", Str("a b"))), *cfg, config::BackendName::OpenSearch,
                          Now());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().message(),
      R"(elasticsearch: business-rule index "orders-a b" resolved from field "region"'s value is not a valid index name)");
}

// A value chosen by a caller or a model must not route a search into a
// hidden or system index; a pattern that itself begins with a dot may.
TEST(ESIndexTest, PatternRoutingNeverReachesAHiddenIndexUnlessThePatternDoes) {
  // The pattern begins with the placeholder, so the caller's value decides the first character of
  // the index name. That is the case the hidden-index rule exists for.
  constexpr std::string_view leading =
      R"({"routing":{"strategy":"pattern","field":"region","indexPattern":"{region}","default":["orders-all"]}})";
  EXPECT_EQ(RouteError(leading, Cmp("region", "equals", Str(".security"))),
            R"(elasticsearch: business-rule index ".security" resolved from field "region"'s value would be a hidden )"
            R"(index (its name begins with a dot); routed names may begin with a dot only when the configured )"
            R"(pattern does)");
  ExpectRoutes(leading, {{"an ordinary name", Cmp("region", "equals", Str("eu")), {"eu"}},
                         {"a dot inside the name", Cmp("region", "equals", Str("eu.v2")), {"eu.v2"}}});
  // The dot comes from the configuration here and not from the value, so the name is accepted.
  ExpectRoutes(
      R"({"routing":{"strategy":"pattern","field":"region","indexPattern":".orders-{region}","default":["orders-all"]}})",
      {{"the pattern's own dot", Cmp("region", "equals", Str("eu")), {".orders-eu"}}});
}

TEST(ESIndexTest, PatternLiteralsOfNumbers) {
  // Numbers are written as plain decimals with no exponent, using the fewest digits that read back
  // as the same value: 1e21 is spelled out in full and 0.1 stays 0.1. The double dash in
  // "shard--3" is the pattern's own dash followed by the minus sign.
  ExpectRoutes(R"({"routing":{"strategy":"pattern","field":"n","indexPattern":"shard-{n}","default":["shard-all"]}})",
               {
                   {"integer", Cmp("n", "equals", Num(42)), {"shard-42"}},
                   {"fraction", Cmp("n", "equals", Num(2.5)), {"shard-2.5"}},
                   {"large", Cmp("n", "equals", Num(1e21)), {"shard-1000000000000000000000"}},
                   {"small", Cmp("n", "equals", Num(1e-7)), {"shard-0.0000001"}},
                   {"shortest round trip", Cmp("n", "equals", Num(0.1)), {"shard-0.1"}},
                   {"negative", Cmp("n", "equals", Num(-3)), {"shard--3"}},
               });
}

// The token is passed without its braces. A pattern that does not contain it comes back unchanged
// and raises no error.
TEST(ESIndexTest, SubstituteTokenReplacesTheFirstPlaceholderOnly) {
  EXPECT_EQ(substituteToken("a-{x}-{x}", "x", "1"), "a-1-{x}");
  EXPECT_EQ(substituteToken("{x}", "x", "eu"), "eu");
  EXPECT_EQ(substituteToken("a-{y}", "x", "1"), "a-{y}");
}

// The braces hold a date layout here and not the field's name, unlike in pattern routing. The
// layout has to be as fine as the granularity, or several days would share one name.
constexpr std::string_view kDayRouting =
    R"({"routing":{"strategy":"date","field":"created","granularity":"DAY",
        "indexPattern":"logs-{yyyy-MM-dd}","default":["logs-all"]}})";

TEST(ESIndexTest, DateRoutingByDay) {
  // Both ends of a range are included, so 30 January to 2 February gives four names across the
  // month's end.
  const Names fourDays = {"logs-2024-01-30", "logs-2024-01-31", "logs-2024-02-01", "logs-2024-02-02"};
  // Reversed bounds are put in order, and the time of day does not shorten the list: 23:00 on the
  // 30th to 00:00 on the 2nd still touches four days. Days are counted in UTC, so 01:00+02:00 on
  // the 31st belongs to the 30th. Just one between or one equals on the field can route. An open
  // range such as after, two betweens (even identical ones) or a date that cannot be read uses the
  // default list without an error.
  ExpectRoutes(
      kDayRouting,
      {
          {"between", Cmp("created", "between", List({S("2024-01-30"), S("2024-02-02")})), fourDays},
          {"between reversed", Cmp("created", "between", List({S("2024-02-02"), S("2024-01-30")})), fourDays},
          {"between with other comparisons beside it",
           And({Cmp("created", "after", Date("2020-01-01")),
                Cmp("created", "between", List({S("2024-01-30T23:00:00Z"), S("2024-02-02T00:00:00Z")}))}),
           fourDays},
          {"offsets are converted to UTC first",
           Cmp("created", "between", List({S("2024-01-31T01:00:00+02:00"), S("2024-01-31T12:00:00Z")})),
           {"logs-2024-01-30", "logs-2024-01-31"}},
          {"equals a local date-time", Cmp("created", "equals", Date("2024-02-29T23:59:00")), {"logs-2024-02-29"}},
          {"equals a relative date", Cmp("created", "equals", Rel(-1, "day")), {"logs-2024-02-29"}},
          {"after", Cmp("created", "after", Date("2024-01-01")), {"logs-all"}},
          {"between with a text that is no date",
           Cmp("created", "between", List({S("2024-01-30"), S("someday")})),
           {"logs-all"}},
          {"between with a number", Cmp("created", "between", List({S("2024-01-30"), N(5)})), {"logs-all"}},
          {"two betweens",
           And({Cmp("created", "between", List({S("2024-01-30"), S("2024-01-30")})),
                Cmp("created", "between", List({S("2024-01-30"), S("2024-01-30")}))}),
           {"logs-all"}},
          {"equals a text that is no date", Cmp("created", "equals", Date("someday")), {"logs-all"}},
          {"equals a relative date that fails", Cmp("created", "equals", Rel(1, "fortnight")), {"logs-all"}},
          {"no routing comparison", Cmp("amount", "equals", Num(1)), {"logs-all"}},
          {"inside OR", Or({Cmp("created", "equals", Date("2024-01-01"))}), {"logs-all"}},
      });
}

TEST(ESIndexTest, DateRoutingByMonthAndYear) {
  // A month gets a name as soon as the range touches it: 15 January to 1 March gives three names
  // although March has a single day in it, and two neighbouring days across New Year give two.
  ExpectRoutes(R"({"routing":{"strategy":"date","field":"created","granularity":"MONTH",
                  "indexPattern":"logs-{yyyy-MM}","default":["logs-all"]}})",
               {
                   {"months",
                    Cmp("created", "between", List({S("2024-01-15"), S("2024-03-01")})),
                    {"logs-2024-01", "logs-2024-02", "logs-2024-03"}},
                   {"across a year",
                    Cmp("created", "between", List({S("2023-12-31"), S("2024-01-01")})),
                    {"logs-2023-12", "logs-2024-01"}},
                   {"one day", Cmp("created", "equals", Date("2024-01-31T23:59:59Z")), {"logs-2024-01"}},
               });
  // The same holds for years: June 2022 to 1 January 2024 covers about nineteen months but touches
  // three calendar years.
  ExpectRoutes(
      R"({"routing":{"strategy":"date","field":"created","granularity":"YEAR",
                  "indexPattern":"y{yyyy}","default":["y-all"]}})",
      {
          {"years", Cmp("created", "between", List({S("2022-06-01"), S("2024-01-01")})), {"y2022", "y2023", "y2024"}},
      });
}

// The limit is tested from both sides: exactly 1000 names pass and 1001 are refused. The error
// states the full count, so that the user can see how far the range has to shrink.
TEST(ESIndexTest, DatePartitionsAreCapped) {
  const std::string_view pattern = "logs-{yyyy-MM-dd}";
  auto from = *text::ParseRFC3339("2021-01-01T00:00:00Z");
  // 2021-01-01 plus 999 days is the 1000th partition.
  auto last = *text::ParseRFC3339("2023-09-27T23:59:59Z");
  // The last instant is one second before midnight, so it still falls in the 1000th day and must
  // not add another name.
  auto ok = expandDatePartitions(from, last, "DAY", pattern, "created");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->size(), 1000u);
  EXPECT_EQ(ok->front(), "logs-2021-01-01");
  EXPECT_EQ(ok->back(), "logs-2023-09-27");

  // One day later than the range above, which makes 1001 names.
  EXPECT_EQ(
      RouteError(kDayRouting, Cmp("created", "between", List({S("2021-01-01"), S("2023-09-28")}))),
      R"(elasticsearch: date routing on field "created" expands to 1001 index names, more than the limit of 1000; narrow the date range)");
  // A range of many millennia is refused without walking it.
  EXPECT_EQ(
      RouteError(kDayRouting, Cmp("created", "between", List({S("0001-01-01"), S("9999-12-31")}))),
      R"(elasticsearch: date routing on field "created" expands to 3652059 index names, more than the limit of 1000; narrow the date range)");
}

TEST(ESIndexTest, DatePartitionNamesAreChecked) {
  // Years before 0000 are written with a sign, which no name may begin with.
  auto from = *text::ParseRFC3339("0000-01-01T00:00:00Z") - std::chrono::hours(24 * 30);
  // Thirty days before the start of year 0000 lies in the year before it, which is written "-001".
  // The pattern is the bare placeholder, so the sign becomes the first character of the name.
  // Equal bounds ask for a single partition.
  auto r = expandDatePartitions(from, from, "YEAR", "{yyyy}", "created");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            R"(elasticsearch: business-rule index "-001" resolved from a date partition is not a valid index name)");
  // Years after 9999 take more digits and still form valid names.
  auto far = *text::ParseRFC3339("9999-12-31T00:00:00Z") + std::chrono::hours(24 * 2);
  // RFC 3339 years have four digits, so a later year is reached by adding time: 9999-12-31 plus
  // two days is 10000-01-02.
  auto ok = expandDatePartitions(far, far, "YEAR", "y{yyyy}", "created");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, (Names{"y10000"}));
}

// Truncation goes back to the start of the period and drops the fraction of a second too. A
// granularity other than DAY or MONTH, such as WEEK here, is handled like YEAR, so a new one needs
// a branch of its own.
TEST(ESIndexTest, TruncateTo) {
  auto t = *text::ParseRFC3339("2024-07-15T13:14:15.5Z");
  EXPECT_EQ(text::FormatRFC3339Nano(truncateTo(t, "DAY")), "2024-07-15T00:00:00Z");
  EXPECT_EQ(text::FormatRFC3339Nano(truncateTo(t, "MONTH")), "2024-07-01T00:00:00Z");
  EXPECT_EQ(text::FormatRFC3339Nano(truncateTo(t, "YEAR")), "2024-01-01T00:00:00Z");
  EXPECT_EQ(text::FormatRFC3339Nano(truncateTo(t, "WEEK")), "2024-01-01T00:00:00Z");
}

// Rule values are written as strings and read as numbers because the field is a number. The two
// rules overlap from 5000 upwards, and the priority settles which one wins there, although mid is
// listed first.
constexpr std::string_view kAmountRules =
    R"({"routing":{"strategy":"rules","default":["small"],"rules":[
        {"when":{"field":"amount","operator":"gte","value":"1000"},"indexes":["mid"],"priority":1},
        {"when":{"field":"amount","operator":"gte","value":"5000"},"indexes":["big","big-archive"],"priority":2}]}})";

TEST(ESIndexTest, RulesRouting) {
  // 6000 meets both rules, and priority 2 beats priority 1. The query's own operator plays no
  // part: amount lt 5000 is tested as the value 5000, which meets gte 5000 and picks the big
  // indexes. A text value on a number field meets no rule, so "6000" in quotes gets the default.
  ExpectRoutes(kAmountRules, {
                                 {"highest priority wins", Cmp("amount", "equals", Num(6000)), {"big", "big-archive"}},
                                 {"one rule", Cmp("amount", "equals", Num(2000)), {"mid"}},
                                 {"no rule", Cmp("amount", "equals", Num(10)), {"small"}},
                                 {"only the value is compared", Cmp("amount", "lt", Num(5000)), {"big", "big-archive"}},
                                 {"a text value is no number", Cmp("amount", "equals", Str("6000")), {"small"}},
                                 {"no comparison", nullptr, {"small"}},
                             });
  // Neither rule states a priority, so both count as 0. For 6000 both match, and the tie is
  // refused; list order does not break it.
  const std::string tied =
      R"({"routing":{"strategy":"rules","default":["small"],"rules":[
        {"when":{"field":"amount","operator":"gte","value":"1000"},"indexes":["mid"]},
        {"when":{"field":"amount","operator":"gte","value":"5000"},"indexes":["big"]}]}})";
  EXPECT_EQ(RouteError(tied, Cmp("amount", "equals", Num(6000)), config::BackendName::Elasticsearch),
            "elasticsearch: business-rule routing is ambiguous — more than one rule matches this query at priority 0; "
            "add distinct priorities to disambiguate");
  // Ties below the winner are no ambiguity.
  ExpectRoutes(R"({"routing":{"strategy":"rules","default":["small"],"rules":[
        {"when":{"field":"amount","operator":"gte","value":"1"},"indexes":["a"],"priority":1},
        {"when":{"field":"amount","operator":"gte","value":"2"},"indexes":["b"],"priority":1},
        {"when":{"field":"amount","operator":"gte","value":"3"},"indexes":["c"],"priority":5}]}})",
               {{"winner above a tie", Cmp("amount", "equals", Num(10)), {"c"}}});
  // A later tie with a new best is no ambiguity either, but a tie with the
  // best is, wherever it comes.
  EXPECT_EQ(RouteError(R"({"routing":{"strategy":"rules","default":["small"],"rules":[
        {"when":{"field":"amount","operator":"gte","value":"3"},"indexes":["c"],"priority":5},
        {"when":{"field":"amount","operator":"gte","value":"1"},"indexes":["a"],"priority":1},
        {"when":{"field":"amount","operator":"lte","value":"100"},"indexes":["d"],"priority":5}]}})",
                       Cmp("amount", "equals", Num(10))),
            "elasticsearch: business-rule routing is ambiguous — more than one rule matches this query at priority 5; "
            "add distinct priorities to disambiguate");
}

TEST(ESIndexTest, IfElseRouting) {
  // Branches are tried in order and the first match is taken. The else branch needs no value, so
  // it catches even a query with no filter, and fallback is out of reach in this configuration.
  ExpectRoutes(R"({"routing":{"strategy":"ifElse","default":["fallback"],"branches":[
        {"if":{"field":"tier","operator":"equals","value":"gold"},"indexes":["gold-idx"]},
        {"else":true,"indexes":["std-idx"]}]}})",
               {
                   {"if", Cmp("tier", "equals", Str("gold")), {"gold-idx"}},
                   {"else", Cmp("tier", "equals", Str("silver")), {"std-idx"}},
                   {"else before the default", nullptr, {"std-idx"}},
               });
  // Without an else branch the default can be reached. A condition whose field is missing from the
  // query is false, even with notEquals; that is why the date rows pass over the tier branch and
  // get to the second one. Counted from Now(), one month back is 2024-02-01, which is not before
  // 2024-01-01, while three years back is 2021 and matches.
  ExpectRoutes(R"({"routing":{"strategy":"ifElse","default":["fallback"],"branches":[
        {"if":{"field":"tier","operator":"notEquals","value":"gold"},"indexes":["other"]},
        {"if":{"field":"created","operator":"lt","value":"2024-01-01"},"indexes":["old"]}]}})",
               {
                   {"notEquals", Cmp("tier", "equals", Str("silver")), {"other"}},
                   {"case-sensitive", Cmp("tier", "equals", Str("Gold")), {"other"}},
                   {"no branch", Cmp("tier", "equals", Str("gold")), {"fallback"}},
                   {"date before", Cmp("created", "equals", Date("2023-12-31T23:59:59Z")), {"old"}},
                   {"date equal is not before", Cmp("created", "equals", Date("2024-01-01")), {"fallback"}},
                   {"relative date", Cmp("created", "equals", Rel(-1, "month")), {"fallback"}},
                   {"relative date far back", Cmp("created", "equals", Rel(-3, "year")), {"old"}},
               });
}

// The query's value is the left operand and the rule's value the right one. Numbers and times must
// agree for every operator, so both helpers are checked against the same row. The operators in and
// between are false in all three positions and can therefore not make a routing condition true.
TEST(ESIndexTest, CompareOperators) {
  struct row {
    std::string op;
    bool lt, eq, gt;  // result for q < r, q == r, q > r
  };
  const std::vector<row> rows = {
      {"gt", false, false, true},  {"gte", false, true, true},       {"lt", true, false, false},
      {"lte", true, true, false},  {"equals", false, true, false},   {"notEquals", true, false, true},
      {"in", false, false, false}, {"between", false, false, false},
  };
  auto t = Now();
  for (const row& c : rows) {
    EXPECT_EQ(compareFloat(1, c.op, 2), c.lt) << c.op;
    EXPECT_EQ(compareFloat(2, c.op, 2), c.eq) << c.op;
    EXPECT_EQ(compareFloat(3, c.op, 2), c.gt) << c.op;
    EXPECT_EQ(compareTime(t - std::chrono::seconds(1), c.op, t), c.lt) << c.op;
    EXPECT_EQ(compareTime(t, c.op, t), c.eq) << c.op;
    EXPECT_EQ(compareTime(t + std::chrono::seconds(1), c.op, t), c.gt) << c.op;
  }
}

// A configuration put together in code does not pass through LoadConfig(), so bad rule values can
// reach the evaluation and have to be reported there.
TEST(ESIndexTest, RoutingFailuresOfConfigurationsBuiltInCode) {
  config::Config cfg;
  cfg.Entity = "e";
  cfg.Fields.resize(2);
  cfg.Fields[0].Name = "d";
  cfg.Fields[0].Type = "date";
  cfg.Fields[1].Name = "n";
  cfg.Fields[1].Type = "number";
  // The lookup by name is filled by hand here. Add() is given the vector and a position, so the
  // fields must be in place with their names set before it is called.
  cfg.fieldByName.Reset(2);
  cfg.fieldByName.Add(cfg.Fields, 0);
  cfg.fieldByName.Add(cfg.Fields, 1);
  struct row {
    config::RoutingCondition cond;
    ast::ConditionPtr filter;
    std::string want;
  };
  // The field's type decides how the rule's text is read: as a date for d and as a decimal number
  // for n, where hexadecimal notation is refused.
  const std::vector<row> rows = {
      {{"d", "gt", "yesterday"},
       Cmp("d", "equals", Date("2024-01-01")),
       R"(elasticsearch: routing condition on "d": "yesterday" is not a recognised date)"},
      {{"n", "gt", "0x10"},
       Cmp("n", "equals", Num(1)),
       R"(elasticsearch: routing condition on "n": "0x10" is not a decimal number)"},
  };
  for (const row& c : rows) {
    auto r = evalRoutingCondition(Query("e", c.filter), cfg, c.cond, Now());
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Without a routing value nothing is read, so nothing fails.
  auto quiet = evalRoutingCondition(Query("e"), cfg, {"d", "gt", "yesterday"}, Now());
  ASSERT_TRUE(quiet.has_value());
  // A condition without a value to test is simply false.
  EXPECT_FALSE(*quiet);

  // A default list is set on purpose: an unknown strategy must still be an error and must not be
  // hidden by the fallback.
  config::IndexRouting unknown;
  unknown.Strategy = "hash";
  unknown.Default = {"x"};
  auto r = resolveBusinessRuleIndex(Query("e"), cfg, unknown, Now());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(elasticsearch: unknown routing strategy "hash")");
}

TEST(ESIndexTest, RoutingValues) {
  // The comparison inside the OR must be skipped, while the one in the nested AND must be found.
  auto q = Query("e", And({Cmp("r", "equals", Str("a")), Or({Cmp("r", "equals", Str("b"))}),
                           And({Cmp("r", "between", List({S("x"), S("y")}))})}));
  auto conds = collectRoutingConditions(q, "r");
  ASSERT_EQ(conds.size(), 2u);
  EXPECT_EQ(conds[0]->Operator, "equals");
  EXPECT_EQ(conds[1]->Operator, "between");
  // Two comparisons remain, so there is no single value. The range is still found, because
  // betweenRoutingValue() looks for one between and ignores the equals beside it.
  EXPECT_FALSE(singleRoutingValue(q, "r").has_value());
  auto range = betweenRoutingValue(q, "r");
  ASSERT_TRUE(range.has_value());
  // The bounds come back as the texts in the query. Nothing has been read as a date yet, so "x"
  // and "y" are good enough here.
  EXPECT_EQ(range->first, "x");
  EXPECT_EQ(range->second, "y");
  // Malformed comparisons give no value instead of an error: a list under equals, a comparison
  // with no value, and a between with three bounds.
  EXPECT_FALSE(singleRoutingValue(Query("e", Cmp("r", "equals", List({S("a")}))), "r").has_value());
  EXPECT_FALSE(singleRoutingValue(Query("e", Cmp("r", "equals")), "r").has_value());
  EXPECT_FALSE(betweenRoutingValue(Query("e", Cmp("r", "between", List({S("a"), S("b"), S("c")}))), "r"));
}

// Checks that generateES() uses the resolved index in the request path and hands on the source
// type.
TEST(ESIndexTest, RoutingReachesTheRequest) {
  auto cfg = Routed(kRegionPattern);
  auto r = generateES(config::BackendName::Elasticsearch, Query("orders", Cmp("region", "equals", Str("eu"))), *cfg,
                      GenOptions{Now()});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Doc->Find("path")->str(), "/orders-eu/_search");
  EXPECT_EQ(r->Doc->Find("sourceType")->str(), "BUSINESS_RULE_INDEX");
  auto bad = generateES(config::BackendName::Elasticsearch, Query("orders", Cmp("region", "equals", Str("EU"))), *cfg,
                        GenOptions{Now()});
  ASSERT_FALSE(bad.has_value());
  // The routing error has to stop the whole request and keep its own text, so no document is built
  // for an index that was refused.
  EXPECT_TRUE(bad.error().message().starts_with("elasticsearch: business-rule index ")) << bad.error().message();
}

}  // namespace
}  // namespace palimbra::gen
