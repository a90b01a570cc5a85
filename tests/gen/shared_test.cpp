// The rules every generator shares: registry, relative dates, scalar types,
// child order, index warnings and list operands.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/backend_name.h"
#include "gen/gen.h"
#include "gen/sql.h"
#include "gen/tree_builders.h"
#include "gen/valuetype.h"
#include "text/time.h"

namespace palimbra::gen {
namespace {

using namespace gentest;

// Parses a timestamp for the tests below. The check is non-fatal because a fatal assertion needs a
// function returning void, so a malformed text marks the test as failed and the test carries on
// with a default instant.
text::Instant At(std::string_view s) {
  auto t = text::ParseRFC3339(s);
  EXPECT_TRUE(t.has_value()) << s;
  return t.value_or(text::Instant{});
}

// ---------------------------------------------------------------- registry

TEST(RegistryTest, DefaultHoldsFiveBackendsInByteOrder) {
  Registry r = DefaultRegistry();
  EXPECT_EQ(r.Backends(), (std::vector<std::string>{"elasticsearch", "mongo", "mysql", "opensearch", "sql"}));
  // Every listed name must also resolve, so a name filed without a generator would fail here.
  for (const std::string& name : r.Backends()) EXPECT_NE(r.Get(name), nullptr) << name;
}

TEST(RegistryTest, LookupIsExactAndCaseSensitive) {
  Registry r = DefaultRegistry();
  EXPECT_NE(r.Get("sql"), nullptr);
  // A miss gives a null pointer, not an error. The name is neither trimmed nor case-folded, so
  // callers must pass the exact word.
  EXPECT_EQ(r.Get("SQL"), nullptr);
  EXPECT_EQ(r.Get("sql "), nullptr);
  EXPECT_EQ(r.Get(""), nullptr);
  EXPECT_TRUE(NewRegistry().Backends().empty());
  EXPECT_EQ(NewRegistry().Get("sql"), nullptr);
}

TEST(RegistryTest, RegisterReplacesAndBackendsSortsWhateverTheFilingOrder) {
  Registry r = NewRegistry();
  auto my = std::make_shared<MySQLGenerator>();
  auto pg = std::make_shared<SQLGenerator>();
  r.Register(config::BackendName::SQL, pg);
  // A generator is filed under the name passed in, whatever its own Backend() reports, so one SQL
  // generator can stand under several names.
  r.Register(config::BackendName::OpenSearch, pg);
  r.Register(config::BackendName::Elasticsearch, pg);
  r.Register(config::BackendName::SQL, my);
  // The vocabulary's own order is sql, ..., elasticsearch, opensearch.
  EXPECT_EQ(r.Backends(), (std::vector<std::string>{"elasticsearch", "opensearch", "sql"}));
  // The second registration under SQL wins, and two calls for that name leave one "sql" in the
  // list. Lookup by text and lookup by enum value reach the same entry.
  EXPECT_EQ(r.Get("sql"), my);
  EXPECT_EQ(r.Get(config::BackendName::SQL), my);
  EXPECT_EQ(r.Get(config::BackendName::Mongo), nullptr);
  EXPECT_EQ(r.Get("mongo"), nullptr);
  // The message lists the names registered at that moment, in the same sorted order as Backends().
  EXPECT_EQ(r.UnknownBackend("mongo").message(),
            "unknown backend \"mongo\" (registered: elasticsearch, opensearch, sql)");
}

TEST(RegistryTest, SQLBackendsGenerateUnderTheirNames) {
  auto cfg = LoadConfig(R"({"entity":"orders","fields":[{"name":"id","type":"number"}]})");
  Registry r = DefaultRegistry();
  for (std::string name : {"sql", "mysql"}) {
    auto g = r.Get(name);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(config::Word(g->Backend()), name);
    // The query holds no relative date, so default options are enough: the wall clock cannot
    // affect the result. It has no condition either, so no WHERE clause is written.
    auto res = g->Generate(Query("orders"), *cfg, GenOptions{});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->Backend, name);
    EXPECT_EQ(res->SQL, "SELECT * FROM orders");
    EXPECT_FALSE(res->Doc.has_value());
  }
}

// ------------------------------------------------------------ relative dates

struct RelCase {
  // One relative date: the starting instant, a signed amount (negative goes back in time), the
  // unit, and the expected instant as RFC 3339 text.
  const char* now;
  int64_t amount;
  const char* unit;
  const char* want;
};

class ResolveRelativeTest : public ::testing::TestWithParam<RelCase> {};

TEST_P(ResolveRelativeTest, Resolves) {
  const RelCase& c = GetParam();
  // ResolveRelative takes the unit before the amount, the reverse of their order in RelCase.
  auto t = ResolveRelative(At(c.now), c.unit, c.amount);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(text::FormatRFC3339Nano(*t), c.want);
}

// Months and years move the calendar date first, and a day that does not exist then runs over into
// the next month. January 31 plus one month is February 31, which becomes March 2 in 2024 (29 days
// in February) and March 3 in 2023 (28 days). In the same way February 29 plus one year becomes
// March 1, 2025. Fractions of a second pass through unchanged.
INSTANTIATE_TEST_SUITE_P(Units, ResolveRelativeTest,
                         ::testing::Values(RelCase{"2024-03-01T10:00:00Z", -3, "day", "2024-02-27T10:00:00Z"},
                                           RelCase{"2024-01-31T08:00:00Z", 1, "month", "2024-03-02T08:00:00Z"},
                                           RelCase{"2023-01-31T08:00:00Z", 1, "month", "2023-03-03T08:00:00Z"},
                                           RelCase{"2024-02-29T12:00:00Z", 1, "year", "2025-03-01T12:00:00Z"},
                                           RelCase{"2024-03-01T10:00:00Z", 2, "week", "2024-03-15T10:00:00Z"},
                                           RelCase{"2024-03-01T10:00:00Z", -90, "minute", "2024-03-01T08:30:00Z"},
                                           RelCase{"2024-03-01T10:00:00.123456789Z", 25, "hour",
                                                   "2024-03-02T11:00:00.123456789Z"},
                                           RelCase{"2024-03-31T23:59:59.5Z", -1, "month", "2024-03-02T23:59:59.5Z"},
                                           RelCase{"2024-03-01T10:00:00Z", 0, "year", "2024-03-01T10:00:00Z"},
                                           // A million years lies past 9999 but still resolves;
                                           // only writing it out is refused (TimestampText).
                                           RelCase{"2024-03-01T10:00:00Z", 1000000, "week", "21189-07-07T10:00:00Z"}));

TEST(ResolveRelativeErrorsTest, RangeBoundsAndUnits) {
  const text::Instant now = At("2024-03-01T10:00:00Z");
  // The limit is inclusive: a magnitude of exactly 1000000 is accepted in both directions, and one
  // more is refused.
  EXPECT_TRUE(ResolveRelative(now, "day", 1000000));
  EXPECT_TRUE(ResolveRelative(now, "year", -1000000));
  // INT64_MIN has no positive counterpart in int64_t, so a range check that takes the absolute
  // value first would overflow on it. The message must still show the amount with its sign.
  for (int64_t amount : {int64_t{1000001}, int64_t{-1000001}, INT64_MAX, INT64_MIN}) {
    auto t = ResolveRelative(now, "day", amount);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(),
              "relative date amount " + std::to_string(amount) + " is out of range (max magnitude 1000000)");
  }
  // Units match exactly: plurals, capitals and the empty text are all unknown.
  for (std::string unit : {"days", "Day", "", "fortnight"}) {
    auto t = ResolveRelative(now, unit, 1);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "relative date has unknown unit \"" + unit +
                                       "\" (expected one of: minute, hour, day, week, month, year)");
  }
}

TEST(TimestampTextTest, WritesUTCAndRefusesYearsBeyondFourDigits) {
  // The offset is taken off and the fraction kept: 10:00:00.5 at +02:00 is 08:00:00.5 in UTC.
  auto ok = TimestampText("sql", At("2024-03-01T10:00:00.5+02:00"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "2024-03-01T08:00:00.5Z");
  // Resolving and writing fail separately. An amount of 8000 is within the limit, so
  // ResolveRelative succeeds with the year 2024 + 8000 = 10024, and TimestampText is the step that
  // refuses it.
  auto far = ResolveRelative(At("2024-03-01T10:00:00Z"), "year", 8000);
  ASSERT_TRUE(far);
  auto bad = TimestampText("mysql", *far);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "mysql: relative date resolves to the year 10024, outside the years 0000 to 9999 that an RFC 3339 "
            "timestamp can express");
  // The lower end: 2024 - 2025 gives the year -1, just below the permitted 0000.
  auto past = ResolveRelative(At("2024-03-01T10:00:00Z"), "year", -2025);
  ASSERT_TRUE(past);
  EXPECT_FALSE(TimestampText("sql", *past));
}

TEST(GenOptionsTest, NowIsTheSetInstantElseTheWallClock) {
  GenOptions fixed{At("2001-02-03T04:05:06Z")};
  EXPECT_EQ(fixed.now(), At("2001-02-03T04:05:06Z"));
  // The clock is read on both sides of the call, since the exact instant cannot be predicted; the
  // result has to lie between the two readings.
  const auto before = std::chrono::system_clock::now();
  const text::Instant got = GenOptions{}.now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(text::Instant(before), got);
  EXPECT_LE(got, text::Instant(after));
  // The epoch itself is a legitimate setting, not "unset".
  EXPECT_EQ(GenOptions{text::Instant{}}.now(), text::Instant{});
}

// ------------------------------------------------------------- scalar types

TEST(ScalarTypeTest, FieldsKindsAndFallbacks) {
  auto cfg = LoadConfig(R"({"entity":"e","fields":[
    {"name":"n","type":"number"},
    {"name":"tags","type":"array"},
    {"name":"nums","type":"array","itemType":"number"},
    {"name":"st","type":"enum","values":["a"]}]})");
  // An array answers with its item type, and with string when it declares none; other fields
  // answer with their own type, so an enum stays "enum".
  EXPECT_EQ(ScalarTypeOf(cfg->Fields[0]), "number");
  EXPECT_EQ(ScalarTypeOf(cfg->Fields[1]), "string");
  EXPECT_EQ(ScalarTypeOf(cfg->Fields[2]), "number");
  EXPECT_EQ(ScalarTypeOf(cfg->Fields[3]), "enum");

  EXPECT_EQ(TypeForKind("date"), "date");
  EXPECT_EQ(TypeForKind("relative_date"), "date");
  EXPECT_EQ(TypeForKind("number"), "number");
  EXPECT_EQ(TypeForKind("boolean"), "boolean");
  // Kinds without a scalar type of their own fall back to string, and so does "Number", because
  // the match is case-sensitive.
  for (std::string k : {"string", "enum", "array", "", "Number"}) EXPECT_EQ(TypeForKind(k), "string") << k;

  // A configured field decides even against the value's kind.
  EXPECT_EQ(CondScalarType(*cfg, *Cmp("n", "equals", Str("x"))), "number");
  // For an array field it is the item type that decides, so a text value is still typed as a
  // number here.
  EXPECT_EQ(CondScalarType(*cfg, *Cmp("nums", "contains", Str("x"))), "number");
  // Unknown names (scope keys) go by the value's kind, then string.
  EXPECT_EQ(CondScalarType(*cfg, *Cmp("region", "equals", Num(3))), "number");
  EXPECT_EQ(CondScalarType(*cfg, *Cmp("region", "after", Rel(-1, "day"))), "date");
  EXPECT_EQ(CondScalarType(*cfg, *Cmp("region", "isNull")), "string");
}

// -------------------------------------------------------------- child order

TEST(OrderedChildrenTest, ScopeThenIndexedByPriorityThenTheRest) {
  auto cfg = LoadConfig(R"({"entity":"e","fields":[
    {"name":"slow","type":"number","priority":5},
    {"name":"fast1","type":"number","indexed":true,"priority":1},
    {"name":"fast9","type":"number","indexed":true,"priority":9}]})");
  auto slow = Cmp("slow", "equals", Num(1));
  auto logical = Or({Cmp("fast9", "equals", Num(1)), Cmp("slow", "equals", Num(2))});
  // The last argument marks a scope condition. The name tenant is not in the config, so the flag
  // alone puts this node first.
  auto scope = Cmp("tenant", "equals", Str("t"), true);
  auto fast1 = Cmp("fast1", "equals", Num(1));
  auto fast9 = Cmp("fast9", "equals", Num(1));
  const std::vector<ast::ConditionPtr> in{slow, logical, scope, fast1, fast9};
  auto out = orderedChildren(*cfg, in);
  // Being indexed outweighs priority: fast1 with priority 1 comes before slow with priority 5.
  // Among the rest, slow precedes the logical node because 5 beats the 0 that a node without a
  // field counts as. The vectors compare pointers, so the very same nodes must come back.
  EXPECT_EQ(out, (std::vector<ast::ConditionPtr>{scope, fast9, fast1, slow, logical}));
  // The input is left alone.
  EXPECT_EQ(in, (std::vector<ast::ConditionPtr>{slow, logical, scope, fast1, fast9}));
}

TEST(OrderedChildrenTest, EqualKeysKeepWrittenOrderAndNullsAreTolerated) {
  auto cfg = LoadConfig(R"({"entity":"e","fields":[
    {"name":"a","type":"number","indexed":true,"priority":2},
    {"name":"b","type":"number","indexed":true,"priority":2}]})");
  auto b1 = Cmp("b", "equals", Num(1));
  auto a1 = Cmp("a", "equals", Num(1));
  auto b2 = Cmp("b", "equals", Num(2));
  auto unknown = Cmp("zzz", "equals", Num(1));
  auto neg = Cmp("a", "gt", Num(0));
  // Both fields have priority 2, so b1, a1, b2 and neg tie and need a stable sort to keep this
  // order. The unknown name and the null pointer tie at the end, and the null must be sorted
  // without being dereferenced.
  auto out = orderedChildren(*cfg, {unknown, b1, nullptr, a1, b2, neg});
  EXPECT_EQ(out, (std::vector<ast::ConditionPtr>{b1, a1, b2, neg, unknown, nullptr}));
}

TEST(OrderedChildrenTest, NegativePriorityOfNonIndexedFieldSortsAfterPlainNodes) {
  auto cfg = LoadConfig(R"({"entity":"e","fields":[{"name":"low","type":"number","priority":-3}]})");
  auto low = Cmp("low", "equals", Num(1));
  auto logical = And({Cmp("x", "isNull")});
  // The logical node counts as priority 0, so -3 sorts after it even though low was written first.
  EXPECT_EQ(orderedChildren(*cfg, {low, logical}), (std::vector<ast::ConditionPtr>{logical, low}));
}

// ----------------------------------------------------------------- warnings

TEST(IndexWarningsTest, OncePerFieldInOrderOfFirstAppearance) {
  auto cfg = LoadConfig(R"({"entity":"e","fields":[
    {"name":"a","type":"number"},{"name":"b","type":"number"},
    {"name":"ix","type":"number","indexed":true}]})");
  // The walk skips the indexed ix, reports b, then finds a inside the nested OR. Later uses of a
  // and b add nothing, and a name missing from the config gives no warning.
  auto q = Query("e", And({Cmp("ix", "equals", Num(1)), Cmp("b", "equals", Num(1)),
                           Or({Cmp("a", "equals", Num(1)), Cmp("b", "gt", Num(0))}), Cmp("a", "lt", Num(9)),
                           Cmp("unknown", "equals", Num(1)), Cmp("a", "gt", Num(1), true)}));
  EXPECT_EQ(collectIndexWarnings(q, *cfg),
            (std::vector<std::string>{"filtering on non-indexed field \"b\" may be slow",
                                      "filtering on non-indexed field \"a\" may be slow"}));
  EXPECT_TRUE(collectIndexWarnings(Query("e"), *cfg).empty());
  // Written order, not emitted order: b is written first even though a's
  // higher priority would emit it first.
  auto cfg2 = LoadConfig(R"({"entity":"e","fields":[
    {"name":"a","type":"number","priority":9},{"name":"b","type":"number"}]})");
  auto q2 = Query("e", And({Cmp("b", "equals", Num(1)), Cmp("a", "equals", Num(1))}));
  EXPECT_EQ(collectIndexWarnings(q2, *cfg2),
            (std::vector<std::string>{"filtering on non-indexed field \"b\" may be slow",
                                      "filtering on non-indexed field \"a\" may be slow"}));
}

TEST(IndexWarningsTest, SurvivesVeryDeepTrees) {
  auto cfg = LoadConfig(R"({"entity":"e","fields":[{"name":"a","type":"number"}]})");
  ast::ConditionPtr node = Cmp("a", "equals", Num(1));
  // At this depth a recursive walk could exhaust the stack, so the collector has to manage without
  // one call per level.
  for (int i = 0; i < 100000; ++i) node = Not(node);
  auto w = collectIndexWarnings(Query("e", node), *cfg);
  EXPECT_EQ(w.size(), 1u);
  // Unwind iteratively so that destroying the tree is not the test's crash.
  while (node->Type == "logical") {
    // The child pointer is copied before the parent is let go. Each step then frees one node,
    // while its child stays alive through the copy.
    ast::ConditionPtr next = node->Children[0];
    node = std::move(next);
  }
}

// -------------------------------------------------------------- list values

TEST(SliceValueTest, MessagesInCheckOrder) {
  struct Case {
    std::optional<ast::Value> v;
    std::string op;
    // The exact number of elements required; 0 means any number except none.
    size_t count;
    std::string want;
  };
  // The order of checks shows in the messages: missing value, then not an array, then the length.
  // An array kind with a null payload is not an array. An empty list for "between" gets the
  // exact-count message, because a count of 2 was asked for.
  const std::vector<Case> cases = {
      {std::nullopt, "in", 0, "mongo: operator \"in\" requires a value"},
      {Str("a"), "in", 0, "mongo: operator \"in\" requires an array value"},
      {Val("array", json::Value()), "in", 0, "mongo: operator \"in\" requires an array value"},
      {List({N(1), N(2), N(3)}), "between", 2, "mongo: operator \"between\" requires exactly 2 values, got 3"},
      {List({}), "between", 2, "mongo: operator \"between\" requires exactly 2 values, got 0"},
      {List({}), "in", 0, "mongo: operator \"in\" requires at least one value"},
  };
  for (const Case& c : cases) {
    auto got = sliceValue("mongo", c.op, c.v, c.count);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Elements of different types pass together and keep their order; this step does not compare
  // them with a field type.
  auto ok = sliceValue("sql", "in", List({S("x"), N(2), B(true)}), 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<json::Value>{S("x"), N(2), B(true)}));
}

}  // namespace
}  // namespace palimbra::gen
