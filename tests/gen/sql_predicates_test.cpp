// The SQL of every comparison operator and the arguments it binds, in both
// dialects, and every error of the comparison path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/records.h"
#include "gen/sql.h"
#include "gen/tree_builders.h"
#include "text/time.h"

namespace palimbra::gen {
namespace {

using namespace gentest;

// The fields cover the different paths a comparison can take: case folding, value case, a mapped
// column, plain scalars, arrays with and without an item type, an item type that cannot be bound,
// and a reserved word as a column name. The names region and a;b, used in cases below, are absent
// on purpose of the lookup: such conditions are typed by their value's kind and use the name
// itself as the column.
constexpr const char* kConfig = R"({"entity":"orders","fields":[
  {"name":"name","type":"string","caseInsensitive":true},
  {"name":"code","type":"string","valueCase":"upper"},
  {"name":"status","type":"enum","values":["a","b"],"mapping":{"sql":"order_status"}},
  {"name":"amount","type":"number"},
  {"name":"paid","type":"boolean"},
  {"name":"created","type":"date"},
  {"name":"tags","type":"array"},
  {"name":"lowtags","type":"array","valueCase":"lower"},
  {"name":"nums","type":"array","itemType":"number"},
  {"name":"days","type":"array","itemType":"date"},
  {"name":"flags","type":"array","itemType":"boolean"},
  {"name":"widgets","type":"array","itemType":"widget"},
  {"name":"order","type":"number"},
  {"name":"note","type":"string","operators":["regex","contains","startsWith","endsWith","equals"]}]})";

// Pins the present so that relative dates have fixed results, for example -7 days gives
// 2024-02-23T10:00:00Z. The parser returns an optional that goes straight into the options; if
// this text ever failed to parse, the options would be unset and the generators would use the wall
// clock, making the relative cases fail.
GenOptions FixedNow() { return GenOptions{text::ParseRFC3339("2024-03-01T10:00:00Z")}; }

// Any name other than "sql" selects the MySQL generator, so a misspelt backend does not fail here.
// A new generator is built for each call, and the options are always the fixed ones.
failure::Result<Result> Gen(std::string_view backend, const config::Config& cfg, const ast::Query& q) {
  if (backend == "sql") return SQLGenerator().Generate(q, cfg, FixedNow());
  return MySQLGenerator().Generate(q, cfg, FixedNow());
}

// One condition with its expected outcome in both dialects. The two argument lists are kept apart
// because the dialects can differ in the values and even in how many they bind: an array operand
// takes one placeholder per element in sql, but a single JSON text in mysql.
struct PredCase {
  std::string label;
  ast::ConditionPtr cond;
  // Only the text after WHERE; the test puts the fixed SELECT part in front.
  std::string pgWhere;
  // In placeholder order, so $1 is the first entry and $2 the second.
  std::vector<json::Value> pgArgs;
  std::string myWhere;
  // The question marks carry no numbers, so the order of this list alone ties a value to its
  // place.
  std::vector<json::Value> myArgs;
};

std::vector<PredCase> PredicateCases() {
  // LIKE texts are escaped before the wildcards are added: "50%_" becomes "50!%!_", and contains
  // then wraps it as "%50!%!_%". The escape character is doubled, so "a!b" becomes "a!!b". For
  // date comparisons mysql rewrites an offset to UTC, so 12:00:00.5+02:00 is bound as 10:00:00.5Z,
  // while sql binds the text as written. Array casts in sql follow the item type: text, numeric
  // and boolean get one, whereas dates and unconfigured names do not.
  return {
      {"equals folds a case-insensitive field",
       Cmp("name", "equals", Str("Smith")),
       "LOWER(name) = $1",
       {S("smith")},
       "LOWER(name) = ?",
       {S("smith")}},
      {"folding is one code point at a time, like the LOWER() it meets",
       Cmp("name", "in", List({S("\u0130STANBUL"), S("\u039f\u0394\u039f\u03a3")})),
       "LOWER(name) IN ($1, $2)",
       {S("istanbul"), S("\u03bf\u03b4\u03bf\u03c3")},
       "LOWER(name) IN (?, ?)",
       {S("istanbul"), S("\u03bf\u03b4\u03bf\u03c3")}},
      {"valueCase uses full case mapping",
       Cmp("code", "in", List({S("stra\u00dfe"), S("\ufb01le")})),
       "code IN ($1, $2)",
       {S("STRASSE"), S("FILE")},
       "code IN (?, ?)",
       {S("STRASSE"), S("FILE")}},
      {"notEquals folds non-ASCII letters",
       Cmp("name", "notEquals", Str("ÉMILE")),
       "LOWER(name) <> $1",
       {S("émile")},
       "LOWER(name) <> ?",
       {S("émile")}},
      {"valueCase upper converts the value",
       Cmp("code", "equals", Str("abc")),
       "code = $1",
       {S("ABC")},
       "code = ?",
       {S("ABC")}},
      {"enum through the sql mapping in both dialects",
       Cmp("status", "equals", Val("enum", S("a"))),
       "order_status = $1",
       {S("a")},
       "order_status = ?",
       {S("a")}},
      {"gt", Cmp("amount", "gt", Num(10)), "amount > $1", {N(10)}, "amount > ?", {N(10)}},
      {"gte", Cmp("amount", "gte", Num(-2.5)), "amount >= $1", {N(-2.5)}, "amount >= ?", {N(-2.5)}},
      {"lt", Cmp("amount", "lt", Num(1e21)), "amount < $1", {N(1e21)}, "amount < ?", {N(1e21)}},
      {"lte", Cmp("amount", "lte", Num(0)), "amount <= $1", {N(0)}, "amount <= ?", {N(0)}},
      {"comparisons never fold", Cmp("name", "gt", Str("M")), "name > $1", {S("M")}, "name > ?", {S("M")}},
      {"after a relative date is inclusive and UTC",
       Cmp("created", "after", Rel(-7, "day")),
       "created >= $1",
       {S("2024-02-23T10:00:00Z")},
       "created >= ?",
       {S("2024-02-23T10:00:00Z")}},
      {"before binds a UTC date text unchanged",
       Cmp("created", "before", Date("2024-01-01T12:00:00.250Z")),
       "created <= $1",
       {S("2024-01-01T12:00:00.250Z")},
       "created <= ?",
       {S("2024-01-01T12:00:00.250Z")}},
      {"a date text with an offset: as written in sql, the same instant in UTC in mysql",
       Cmp("created", "equals", Date("2024-01-01T12:00:00.5+02:00")),
       "created = $1",
       {S("2024-01-01T12:00:00.5+02:00")},
       "created = ?",
       {S("2024-01-01T10:00:00.5Z")}},
      {"local date-times and dates alone stay as written",
       Cmp("created", "in", List({S("2024-01-01T12:00:00"), S("2024-01-01"), S("2024-01-01T00:30:00-01:00")})),
       "created IN ($1, $2, $3)",
       {S("2024-01-01T12:00:00"), S("2024-01-01"), S("2024-01-01T00:30:00-01:00")},
       "created IN (?, ?, ?)",
       {S("2024-01-01T12:00:00"), S("2024-01-01"), S("2024-01-01T01:30:00Z")}},
      {"offsets are only rewritten for date comparisons",
       Cmp("note", "equals", Str("2024-01-01T12:00:00+02:00")),
       "note = $1",
       {S("2024-01-01T12:00:00+02:00")},
       "note = ?",
       {S("2024-01-01T12:00:00+02:00")}},
      {"array elements are matched as stored",
       Cmp("days", "containsAny", List({S("2024-01-01T12:00:00+02:00")})),
       "days && ARRAY[$1]",
       {S("2024-01-01T12:00:00+02:00")},
       "JSON_OVERLAPS(days, ?)",
       {S(R"(["2024-01-01T12:00:00+02:00"])")}},
      {"equals on a boolean", Cmp("paid", "equals", Bool(true)), "paid = $1", {B(true)}, "paid = ?", {B(true)}},
      {"regex", Cmp("note", "regex", Str("^a.*b$")), "note ~ $1", {S("^a.*b$")}, "note REGEXP ?", {S("^a.*b$")}},
      {"regex ignores valueCase and folding",
       Cmp("code", "regex", Str("ab")),
       "code ~ $1",
       {S("ab")},
       "code REGEXP ?",
       {S("ab")}},
      {"in",
       Cmp("amount", "in", List({N(1), N(2), N(3)})),
       "amount IN ($1, $2, $3)",
       {N(1), N(2), N(3)},
       "amount IN (?, ?, ?)",
       {N(1), N(2), N(3)}},
      {"notIn folds column and texts",
       Cmp("name", "notIn", List({S("A"), S("b")})),
       "LOWER(name) NOT IN ($1, $2)",
       {S("a"), S("b")},
       "LOWER(name) NOT IN (?, ?)",
       {S("a"), S("b")}},
      {"in applies valueCase to the texts only",
       Cmp("code", "in", List({S("a"), S("b")})),
       "code IN ($1, $2)",
       {S("A"), S("B")},
       "code IN (?, ?)",
       {S("A"), S("B")}},
      {"between",
       Cmp("amount", "between", List({N(1), N(5)})),
       "amount BETWEEN $1 AND $2",
       {N(1), N(5)},
       "amount BETWEEN ? AND ?",
       {N(1), N(5)}},
      {"between rewrites offsets to UTC in mysql only",
       Cmp("created", "between", List({S("2024-01-01T00:00:00+01:00"), S("2024-02-01T00:00:00Z")})),
       "created BETWEEN $1 AND $2",
       {S("2024-01-01T00:00:00+01:00"), S("2024-02-01T00:00:00Z")},
       "created BETWEEN ? AND ?",
       {S("2023-12-31T23:00:00Z"), S("2024-02-01T00:00:00Z")}},
      {"between binds date texts unchanged",
       Cmp("created", "between", List({S("2024-01-01"), S("2024-02-01")})),
       "created BETWEEN $1 AND $2",
       {S("2024-01-01"), S("2024-02-01")},
       "created BETWEEN ? AND ?",
       {S("2024-01-01"), S("2024-02-01")}},
      {"between never folds",
       Cmp("name", "between", List({S("A"), S("C")})),
       "name BETWEEN $1 AND $2",
       {S("A"), S("C")},
       "name BETWEEN ? AND ?",
       {S("A"), S("C")}},
      {"isNull binds nothing", Cmp("amount", "isNull"), "amount IS NULL", {}, "amount IS NULL", {}},
      {"isNotNull ignores a stray value",
       Cmp("amount", "isNotNull", Num(3)),
       "amount IS NOT NULL",
       {},
       "amount IS NOT NULL",
       {}},
      {"startsWith on a case-insensitive field",
       Cmp("name", "startsWith", Str("Sm")),
       "name ILIKE $1 ESCAPE '!'",
       {S("Sm%")},
       "LOWER(name) LIKE ? ESCAPE '!'",
       {S("sm%")}},
      {"endsWith",
       Cmp("note", "endsWith", Str("x")),
       "note LIKE $1 ESCAPE '!'",
       {S("%x")},
       "note LIKE ? ESCAPE '!'",
       {S("%x")}},
      {"the text's wildcards match themselves",
       Cmp("note", "contains", Str("50%_")),
       "note LIKE $1 ESCAPE '!'",
       {S("%50!%!_%")},
       "note LIKE ? ESCAPE '!'",
       {S("%50!%!_%")}},
      {"the escape character matches itself",
       Cmp("note", "startsWith", Str("a!b")),
       "note LIKE $1 ESCAPE '!'",
       {S("a!!b%")},
       "note LIKE ? ESCAPE '!'",
       {S("a!!b%")}},
      {"a backslash is an ordinary character",
       Cmp("note", "contains", Str("\\")),
       "note LIKE $1 ESCAPE '!'",
       {S("%\\%")},
       "note LIKE ? ESCAPE '!'",
       {S("%\\%")}},
      {"a trailing backslash stays one",
       Cmp("note", "endsWith", Str("C:\\")),
       "note LIKE $1 ESCAPE '!'",
       {S("%C:\\")},
       "note LIKE ? ESCAPE '!'",
       {S("%C:\\")}},
      {"contains applies valueCase",
       Cmp("code", "contains", Str("ab")),
       "code LIKE $1 ESCAPE '!'",
       {S("%AB%")},
       "code LIKE ? ESCAPE '!'",
       {S("%AB%")}},
      {"contains on an array field",
       Cmp("tags", "contains", Str("red")),
       "tags::text[] @> ARRAY[$1]::text[]",
       {S("red")},
       "JSON_CONTAINS(tags, ?)",
       {S(R"(["red"])")}},
      {"contains on an array of dates with a relative date",
       Cmp("days", "contains", Rel(-1, "day")),
       "days @> ARRAY[$1]",
       {S("2024-02-29T10:00:00Z")},
       "JSON_CONTAINS(days, ?)",
       {S(R"(["2024-02-29T10:00:00Z"])")}},
      {"containsAny",
       Cmp("tags", "containsAny", List({S("red"), S("blue")})),
       "tags::text[] && ARRAY[$1, $2]::text[]",
       {S("red"), S("blue")},
       "JSON_OVERLAPS(tags, ?)",
       {S(R"(["red","blue"])")}},
      {"containsAll of numbers",
       Cmp("nums", "containsAll", List({N(1), N(2.5), N(1e21)})),
       "nums::numeric[] @> ARRAY[$1, $2, $3]::numeric[]",
       {N(1), N(2.5), N(1e21)},
       "JSON_CONTAINS(nums, ?)",
       {S("[1,2.5,1e+21]")}},
      {"JSON list operands carry markup characters and line separators as they are",
       Cmp("tags", "containsAny", List({S("<a&b>\u2028\"")})),
       "tags::text[] && ARRAY[$1]::text[]",
       {S("<a&b>\u2028\"")},
       "JSON_OVERLAPS(tags, ?)",
       {S("[\"<a&b>\u2028\\\"\"]")}},
      {"array valueCase applies to list operands",
       Cmp("lowtags", "containsAll", List({S("RED"), S("Blue")})),
       "lowtags::text[] @> ARRAY[$1, $2]::text[]",
       {S("red"), S("blue")},
       "JSON_CONTAINS(lowtags, ?)",
       {S(R"(["red","blue"])")}},
      {"array of booleans",
       Cmp("flags", "contains", Bool(true)),
       "flags::boolean[] @> ARRAY[$1]::boolean[]",
       {B(true)},
       "JSON_CONTAINS(flags, ?)",
       {S("[true]")}},
      {"array operators on a name that is no array field keep the column's own type",
       Cmp("region", "containsAny", List({S("eu")})),
       "region && ARRAY[$1]",
       {S("eu")},
       "JSON_OVERLAPS(region, ?)",
       {S(R"(["eu"])")}},
      {"reserved column is quoted per dialect",
       Cmp("order", "equals", Num(2)),
       "\"order\" = $1",
       {N(2)},
       "`order` = ?",
       {N(2)}},
      {"unknown name with a number", Cmp("region", "equals", Num(3)), "region = $1", {N(3)}, "region = ?", {N(3)}},
      {"unknown name with a relative date",
       Cmp("region", "lt", Rel(2, "hour")),
       "region < $1",
       {S("2024-03-01T12:00:00Z")},
       "region < ?",
       {S("2024-03-01T12:00:00Z")}},
      {"unknown name with text contains is LIKE",
       Cmp("region", "contains", Str("eu")),
       "region LIKE $1 ESCAPE '!'",
       {S("%eu%")},
       "region LIKE ? ESCAPE '!'",
       {S("%eu%")}},
      {"isNull leaves later numbering alone",
       And({Cmp("amount", "isNull"), Cmp("paid", "equals", Bool(false)), Cmp("code", "in", List({S("x")}))}),
       "(amount IS NULL AND paid = $1 AND code IN ($2))",
       {B(false), S("X")},
       "(amount IS NULL AND paid = ? AND code IN (?))",
       {B(false), S("X")}},
  };
}

TEST(SQLPredicatesTest, EveryOperatorInBothDialects) {
  // One config serves all cases; each case brings only its own condition.
  auto cfg = LoadConfig(kConfig);
  for (const PredCase& c : PredicateCases()) {
    // Adds the label to any failure below, which would otherwise show the same source line for
    // every case.
    SCOPED_TRACE(c.label);
    auto q = Query("orders", c.cond);
    // Both dialects are generated from the same query object, so the second run also relies on the
    // first having left the condition tree as it was.
    auto pg = Gen("sql", *cfg, q);
    // A fatal check, because the lines below dereference the result; it ends the whole test, so
    // later cases do not run. The error text is read only when the check fails, that is, when
    // there is an error to read.
    ASSERT_TRUE(pg) << pg.error().message();
    EXPECT_EQ(pg->SQL, "SELECT * FROM orders WHERE " + c.pgWhere);
    // The arguments are compared as JSON values, so type counts as well as content: the number 1
    // and the text "1" would not match.
    EXPECT_EQ(pg->Args, c.pgArgs);
    auto my = Gen("mysql", *cfg, q);
    ASSERT_TRUE(my) << my.error().message();
    EXPECT_EQ(my->SQL, "SELECT * FROM orders WHERE " + c.myWhere);
    EXPECT_EQ(my->Args, c.myArgs);
  }
}

// One condition that both dialects must refuse, with the message they share.
struct ErrCase {
  std::string label;
  ast::ConditionPtr cond;
  // A "%q" stands for the column order in the dialect's own quotes; the test fills that one in
  // itself.
  std::string want;  // "%s" stands for the dialect name
};

// Replaces every "%s" with the dialect name. Each round searches from the start and removes one
// marker, so the loop ends when none is left. This holds only while the name put in does not
// itself contain "%s". The text is taken by value because it is edited in place.
std::string ForDialect(std::string want, std::string_view d) {
  for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, d);
  return want;
}

// The relative date cases fail at different steps. An amount of 2000000 is over the limit of
// 1000000 and is refused before any date is computed. An amount of 8000 years passes that check
// but lands in 10024. Likewise -110000 weeks is 770000 days, roughly 2108 years, which leads back
// from 2024 to the year -85; both are refused when the timestamp is written.
std::vector<ErrCase> ErrorCases() {
  // Element positions in list messages count from 0, so the object that follows the number 1 is
  // element 1. The length is checked before the elements: the nested list case supplies exactly
  // two values to get past the count. In logical nodes the children are generated before the
  // operator is judged, so an XOR with a faulty child reports the child, and an XOR with a good
  // child reports the operator.
  return {
      {"number compared with text", Cmp("amount", "equals", Str("12")), "%s: number value is not numeric"},
      {"boolean compared with a number", Cmp("paid", "equals", Num(1)), "%s: boolean value is not a boolean"},
      {"string compared with a number", Cmp("note", "equals", Num(1)), "%s: string value is not text"},
      {"enum compared with a boolean", Cmp("status", "equals", Bool(true)), "%s: enum value is not text"},
      {"date compared with a number", Cmp("created", "after", Num(1)), "%s: date value is not text"},
      {"null payload", Cmp("amount", "gt", Val("number", json::Value())), "%s: number value is not numeric"},
      {"no value", Cmp("amount", "equals"), "%s: operator requires a value"},
      {"unknown operator", Cmp("amount", "like", Num(1)), "%s: unsupported operator \"like\""},
      {"LIKE without a value", Cmp("name", "startsWith"), "%s: LIKE requires a value on name"},
      {"LIKE on a number names the quoted column", Cmp("order", "contains", Num(1)),
       "%s: LIKE requires a string value on %q"},
      {"between with three values", Cmp("amount", "between", List({N(1), N(2), N(3)})),
       "%s: operator \"between\" requires exactly 2 values, got 3"},
      {"in with an empty list", Cmp("amount", "in", List({})), "%s: operator \"in\" requires at least one value"},
      {"notIn with a single value", Cmp("amount", "notIn", Num(1)), "%s: operator \"notIn\" requires an array value"},
      {"containsAll without value", Cmp("tags", "containsAll"), "%s: operator \"containsAll\" requires a value"},
      {"relative amount out of range", Cmp("created", "after", Rel(2000000, "day")),
       "%s: relative date amount 2000000 is out of range (max magnitude 1000000)"},
      {"relative unit unknown", Cmp("created", "after", Rel(1, "days")),
       "%s: relative date has unknown unit \"days\" (expected one of: minute, hour, day, week, month, year)"},
      {"relative date past year 9999", Cmp("created", "after", Rel(8000, "year")),
       "%s: relative date resolves to the year 10024, outside the years 0000 to 9999 that an RFC 3339 "
       "timestamp can express"},
      {"relative date before year 0", Cmp("created", "before", Rel(-110000, "week")),
       "%s: relative date resolves to the year -85, outside the years 0000 to 9999 that an RFC 3339 "
       "timestamp can express"},
      {"array of an unknown item type", Cmp("widgets", "contains", Str("x")),
       "%s: cannot bind a value for field type \"widget\""},
      {"object inside a list", Cmp("amount", "in", List({N(1), json::Value::Map()})),
       "%s: operator \"in\" element 1 is a JSON object; list elements must be texts, numbers or booleans"},
      {"null inside a list", Cmp("tags", "containsAny", List({json::Value()})),
       "%s: operator \"containsAny\" element 0 is a JSON null; list elements must be texts, numbers or booleans"},
      {"nested list", Cmp("amount", "between", List({L({N(1)}), N(2)})),
       "%s: operator \"between\" element 0 is a JSON array; list elements must be texts, numbers or booleans"},
      {"non-finite number", Cmp("amount", "gt", Num(std::numeric_limits<double>::infinity())),
       "%s: number value is not finite"},
      {"unknown condition type", Logic("AND", {[] {
                                         // Built by hand because the type has to be one the
                                         // generators do not know. The node is created mutable so
                                         // that Type can be set, then converted to the pointer
                                         // type the child list takes.
                                         auto c = std::make_shared<ast::Condition>();
                                         // Type is the only member set, so the refusal depends on
                                         // it alone. The node sits below a valid AND, which shows
                                         // that the error travels up through the parent unchanged.
                                         c->Type = "group";
                                         return ast::ConditionPtr(c);
                                       }()}),
       "%s: unknown condition type \"group\""},
      {"logical without children", Or({}), "%s: logical \"OR\" has no children"},
      {"NOT with two children", Logic("NOT", {Cmp("amount", "isNull"), Cmp("paid", "isNull")}),
       "%s: NOT must have exactly one child, got 2"},
      {"nil child", And({Cmp("amount", "isNull"), nullptr}), "%s: logical \"AND\" has a nil child"},
      {"unknown logical operator", Logic("XOR", {Cmp("amount", "isNull")}), "%s: unknown logical operator \"XOR\""},
      {"child errors come before the operator check", Logic("XOR", {Cmp("amount", "gt", Str("x"))}),
       "%s: number value is not numeric"},
      {"unconfigured name that is no identifier", Cmp("a;b", "equals", Num(1)),
       "%s: \"a;b\" is not a valid identifier: a physical column or table name must be dot-separated letters, "
       "digits and underscores, not starting with a digit"},
  };
}

TEST(SQLPredicatesTest, ErrorsNameTheDialect) {
  auto cfg = LoadConfig(kConfig);
  for (const ErrCase& c : ErrorCases()) {
    SCOPED_TRACE(c.label);
    // Every message is checked in both dialects, so wording that drifts apart in one generator
    // shows up here.
    for (std::string d : {"sql", "mysql"}) {
      std::string want = ForDialect(c.want, d);
      // The LIKE message names the column as it appears in the SQL, quotes included, so the
      // expected text differs between dialects by more than the prefix.
      const std::string quotedOrder = d == "sql" ? "\"order\"" : "`order`";
      // One replacement is enough, as no expected message holds more than one "%q". Messages
      // without the marker are left as they are.
      if (auto at = want.find("%q"); at != std::string::npos) want.replace(at, 2, quotedOrder);
      auto got = Gen(d, *cfg, Query("orders", c.cond));
      // If generation succeeds by mistake, the SQL it produced is printed. That text is read only
      // when the check fails, which is exactly when a result exists.
      ASSERT_FALSE(got) << d << " generated " << got->SQL;
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

TEST(SQLPredicatesTest, RelativeDateErrorsKeepTheirCause) {
  auto cfg = LoadConfig(kConfig);
  // The unit is unknown, so the failure arises in resolving the date and is then wrapped by the
  // generator, which adds the dialect prefix.
  auto got = Gen("sql", *cfg, Query("orders", Cmp("created", "after", Rel(1, "eon"))));
  ASSERT_FALSE(got);
  // Fatal, because the next line reads the first cause and must not index an empty list.
  ASSERT_EQ(got.error().causes().size(), 1u);
  // The cause keeps the message without the "sql: " prefix, so a caller can tell the original
  // failure from the wrapping around it.
  EXPECT_EQ(got.error().causes()[0].message(),
            "relative date has unknown unit \"eon\" (expected one of: minute, hour, day, week, month, year)");
}

// A relative date that lands on a case-insensitive string field is a
// timestamp, not text to be lower-cased.
TEST(SQLPredicatesTest, TimestampsAreNeverCaseFolded) {
  auto cfg = LoadConfig(kConfig);
  // An amount of 0 resolves to the fixed present itself. The field is case-insensitive, so an
  // equality with plain text here would have its value lowered.
  auto got = Gen("sql", *cfg, Query("orders", Cmp("name", "equals", Rel(0, "day"))));
  ASSERT_TRUE(got) << got.error().message();
  // The column is still wrapped in LOWER(), since that follows from the field and not from the
  // kind of value.
  EXPECT_EQ(got->SQL, "SELECT * FROM orders WHERE LOWER(name) = $1");
  // The capital T and Z must survive; lowering the value would bind "2024-03-01t10:00:00z"
  // instead.
  EXPECT_EQ(got->Args, std::vector<json::Value>{S("2024-03-01T10:00:00Z")});
}

}  // namespace
}  // namespace palimbra::gen
