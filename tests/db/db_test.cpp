// Generated SQL proven on real servers: every statement below is generated
// from a query tree, executed with its arguments bound as parameters through
// the databases' own client libraries, and must return exactly the expected
// rows. A statement that a server rejects fails the test.
//
// Settings come from the environment (`bash scripts/db.sh start` writes them
// to an env file): PALIMBRA_PG_DSN for PostgreSQL; PALIMBRA_MYSQL_HOST,
// _PORT, _USER, _PASSWORD and _DB for MariaDB. Without them every test fails,
// unless PALIMBRA_DB_TESTS=skip turns the failures into skips.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "ast/ident.h"
#include "config/load.h"
#include "config/records.h"
#include "db/db_client.h"
#include "gen/sql.h"
#include "gen/tree_builders.h"
#include "json/writer.h"
#include "text/number.h"
#include "text/quote.h"
#include "text/time.h"

namespace palimbra::dbtest {
namespace {

using namespace gentest;

// ------------------------------------------------------------ environment

std::string Env(const char* name) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  // Unset and set-to-empty therefore both come back as "", which is why MissingSettings can test
  // for either with empty().
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The value must be exactly "skip"; "SKIP" or "1" leaves the failures in place.
bool SkipRequested() { return Env("PALIMBRA_DB_TESTS") == "skip"; }

// Empty when every variable is set, else a message naming the missing ones.
std::string MissingSettings(std::initializer_list<const char*> names) {
  // Names are kept in the order the caller gives them. With only the host and port set, the
  // MariaDB fixture's message lists the user, password and database variables, joined by ", ".
  std::vector<std::string> missing;
  for (const char* n : names) {
    if (Env(n).empty()) missing.emplace_back(n);
  }
  // The empty string is the success value: the fixtures store the result in why_ and go on only
  // while it is empty.
  if (missing.empty()) return {};
  return fmt::format(
      "database settings missing: {} is not set. Start throwaway servers with `bash scripts/db.sh start` and "
      "`source` the env file it names, or set PALIMBRA_DB_TESTS=skip to skip the database tests",
      fmt::join(missing, ", "));
}

// ------------------------------------------------------------------ data

// The generation time that every relative date resolves against.
constexpr const char* kNow = "2024-03-01T10:00:00Z";

// Pinning the clock makes the relative dates land on seeded instants. One day before kNow is
// 2024-02-29T10:00:00Z, exactly row 6's created, and one hour before is row 1's, so inclusive and
// exclusive bounds give different rows. Changing kNow means recomputing every expected list that
// uses Rel.
gen::GenOptions FixedNow() { return gen::GenOptions{text::ParseRFC3339(kNow)}; }

// The PostgreSQL fixture drops this schema with CASCADE before and after the run, so the name must
// belong to these tests alone. It also goes unquoted into DDL and into the configured table path,
// so it has to stay a plain lower-case identifier.
constexpr const char* kPgSchema = "palimbra_gen";

// The configuration that both generators read. Several entries exist for one group of cases:
// "status" lives in the column order_status, "order" is a reserved word, and "bad name" holds a
// space that no generated statement may carry. "region" is a column of the table but is left out
// here, so that cases can use a name that is no configured field. The default limit of 100 must
// stay above the number of seed rows, since cases without a limit expect all of them.
std::string ConfigDoc(const std::string& mysqlDB) {
  // Doubled braces come out as single JSON braces; the two plain {} take the schema for "sql" and
  // the database name for "mysql". Both are inserted as they are, without JSON escaping, so they
  // must hold no quote or backslash.
  return fmt::format(R"({{"entity":"order","defaults":{{"limit":100}},
  "backends":{{"sql":{{"table":"{}.order"}},"mysql":{{"table":"{}.order"}}}},
  "fields":[
    {{"name":"id","type":"number","indexed":true,"priority":10}},
    {{"name":"name","type":"string","caseInsensitive":true}},
    {{"name":"code","type":"string","valueCase":"upper"}},
    {{"name":"status","type":"enum","values":["active","closed","pending"],"mapping":{{"sql":"order_status"}},
      "indexed":true}},
    {{"name":"amount","type":"number"}},
    {{"name":"qty","type":"number"}},
    {{"name":"paid","type":"boolean"}},
    {{"name":"created","type":"date","indexed":true,"priority":5}},
    {{"name":"tags","type":"array","valueCase":"lower"}},
    {{"name":"order","type":"number"}},
    {{"name":"note","type":"string","operators":["equals","contains","startsWith","endsWith","regex","in"]}},
    {{"name":"bad name","type":"string"}},
    {{"name":"label","type":"string","caseInsensitive":true}},
    {{"name":"upcode","type":"string","valueCase":"upper"}},
    {{"name":"lowcode","type":"string","valueCase":"lower"}},
    {{"name":"due","type":"date"}},
    {{"name":"ttext","type":"array"}},
    {{"name":"tvarchar","type":"array"}},
    {{"name":"tint","type":"array","itemType":"number"}},
    {{"name":"tbigint","type":"array","itemType":"number"}},
    {{"name":"tnumeric","type":"array","itemType":"number"}},
    {{"name":"tdouble","type":"array","itemType":"number"}},
    {{"name":"tbool","type":"array","itemType":"boolean"}}
  ]}})",
                     kPgSchema, mysqlDB);
}

// One base row of the order table. The expected id lists in the case functions are worked out by
// hand from these rows, so a new or changed row can alter the result of many cases at once.
struct Seed {
  int id;
  std::string name, code, status;
  double amount;
  std::optional<double> qty;
  bool paid;
  std::string created;  // RFC 3339, UTC
  // nullopt is stored as SQL NULL and an empty vector as an empty array. Rows 5 and 4 hold one of
  // each, and the isNull case on tags expects row 5 alone.
  std::optional<std::vector<std::string>> tags;
  int order;
  std::optional<std::string> note, region;
};

const std::vector<Seed>& Seeds() {
  // Values sit on the edges that the cases probe. Created of row 7 is exactly seven days before
  // kNow and that of row 8 exactly one year; -52 weeks reaches back only to 2023-03-03, so it
  // leaves row 8 out while -1 year keeps it. Row 4 spells out an empty vector for its tags because
  // a bare {} would make the optional nullopt.
  static const std::vector<Seed> seeds = {
      {1, "Smith", "AB-1", "active", 10, 1, true, "2024-03-01T09:00:00Z", {{"red", "blue"}}, 3, "hello world", "eu"},
      {2,
       "smithson",
       "AB-2",
       "closed",
       20.5,
       std::nullopt,
       false,
       "2024-02-20T10:00:00Z",
       {{"blue"}},
       1,
       "50% off",
       "us"},
      {3,
       "Émile",
       "CD-3",
       "pending",
       30,
       3,
       true,
       "2024-01-21T10:00:00Z",
       {{"green"}},
       2,
       "O'Brien\"; DROP TABLE x; --",
       "eu"},
      {4,
       "SMYTHE",
       "XY-4",
       "active",
       -5,
       4,
       false,
       "2023-01-26T10:00:00Z",
       {std::vector<std::string>{}},
       5,
       std::nullopt,
       "apac"},
      {5, "Jones", "EF-5", "closed", 0, 0, true, "2024-03-01T12:00:00Z", std::nullopt, 4, "line\nbreak $1 ? %s",
       std::nullopt},
      {6, "O'Hara", "GH_6", "active", 1e6, std::nullopt, false, "2024-02-29T10:00:00Z", {{"red"}}, 6, "a_b", "us"},
      {7, "zoë", "ÉCOLE", "pending", 2.5, 7, true, "2024-02-23T10:00:00Z", {{"red", "green", "blue"}}, 7, "A%B", "eu"},
      {8,
       "Robert'); DROP TABLE orders;--",
       "Z",
       "active",
       100,
       8,
       false,
       "2023-03-01T10:00:00Z",
       {{"<b>&"}},
       8,
       "/* c */ -- x \\d!1",
       "eu"},
  };
  return seeds;
}

// Columns for the corners of case mapping, calendar dates and array element
// types, set on the first rows after the seed rows are in.
struct Extra {
  // Must be the id of a seed row: the values are written with UPDATE ... WHERE id, and an UPDATE
  // that matches no row reports no error. Rows without an Extra keep NULL in these columns, so
  // "due" isNull expects 4 to 8.
  int id;
  std::optional<std::string> label, upcode, lowcode, due;
  std::optional<std::vector<std::string>> texts;  // ttext and tvarchar
  // All four are held as double, although the PostgreSQL columns are integer, bigint, numeric and
  // double precision. A double represents whole numbers exactly up to 2^53, so 3000000000 passes
  // through unchanged.
  std::optional<std::vector<double>> ints, bigints, numerics, doubles;
  std::optional<std::vector<bool>> bools;
};

const std::vector<Extra>& Extras() {
  // label holds text in its original case, while upcode and lowcode hold text already cased with
  // full mappings: "STRASSE" has SS for the sharp s, and lowcode of row 1 begins with "i" plus
  // U+0307. Row 3 has empty arrays for the integer, bigint and boolean columns, so the array
  // operators meet an empty array as well as the NULLs of rows 4 to 8.
  static const std::vector<Extra> extras = {
      {1,
       "\u0130stanbul",
       "STRASSE",
       "i\u0307stanbul",
       "2024-02-01",
       {{"red", "<b>&"}},
       {{1, 2, 3}},
       {{1, 3000000000}},
       {{1.5, 2}},
       {{2.5, 3}},
       {{true, false}}},
      {2,
       "\u039f\u0394\u039f\u03a3",
       "FILE",
       "\u03bf\u03b4\u03bf\u03c2",
       "2024-01-31",
       {{"R&D"}},
       {{2}},
       {{2}},
       {{2}},
       {{2}},
       {{false}}},
      {3,
       "Stra\u00dfe",
       std::nullopt,
       "stra\u00dfe",
       "2024-02-29",
       {{"a\u2028b", ">"}},
       {std::vector<double>{}},
       {std::vector<double>{}},
       {{0.1}},
       {{0.1}},
       {std::vector<bool>{}}},
  };
  return extras;
}

// A default json::Value is JSON null, which both clients bind as SQL NULL. An empty string stays
// an empty string and does not become NULL.
json::Value Opt(const std::optional<std::string>& s) { return s ? S(*s) : json::Value(); }
json::Value Opt(const std::optional<double>& d) { return d ? N(*d) : json::Value(); }

// An array input literal: every element double-quoted, with " and \ escaped.
std::string PgArrayLiteral(const std::vector<std::string>& items) {
  // Quoting each element keeps commas, braces, an empty text and the word NULL from being read as
  // array syntax. The items red and <b>& give {"red","<b>&"}, and an empty vector gives {}.
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::string PgArrayLiteral(const std::vector<bool>& items) {
  std::vector<std::string> texts;
  // Iterating a vector<bool> yields proxies, and the loop variable converts each to a real bool.
  // Quoted elements are still read by the element type's own input routine, so {"true","false"} is
  // a valid boolean[] literal.
  for (bool b : items) texts.push_back(b ? "true" : "false");
  return PgArrayLiteral(texts);
}

std::string PgArrayLiteral(const std::vector<double>& items) {
  std::vector<std::string> texts;
  // The same text has to suit integer[], bigint[], numeric[] and double precision[]. Whole numbers
  // must therefore be plain digits: integer input rejects "3.0", and bigint input rejects an
  // exponent form of 3000000000.
  for (double d : items) texts.push_back(text::FormatJSONNumber(d));
  return PgArrayLiteral(texts);
}

// A JSON array as an application stores it: markup characters and line
// separators as they are, not as \u escapes.
template <class T>
std::string JSONList(const std::vector<T>& items) {
  std::vector<json::Value> v;
  for (const auto& e : items) {
    // The choice has to be made with if constexpr: in a plain if, all three branches would have to
    // compile for every T, and S(e) would be asked to take a double. Whatever is neither string
    // nor bool is treated as a number.
    if constexpr (std::is_same_v<T, std::string>)
      v.push_back(S(e));
    else if constexpr (std::is_same_v<T, bool>)
      v.push_back(B(e));
    else
      v.push_back(N(e));
  }
  return json::Encode(json::Value::Array(std::move(v)), false, json::Escaping::Plain).value();
}

template <class T>
json::Value PgArray(const std::optional<std::vector<T>>& items) {
  // A missing list becomes SQL NULL, while an empty one becomes the text {}, so the difference
  // between NULL and an empty array reaches the table.
  return items ? S(PgArrayLiteral(*items)) : json::Value();
}
template <class T>
json::Value JSONArray(const std::optional<std::vector<T>>& items) {
  // The MariaDB counterpart of PgArray. A missing list is bound as SQL NULL and not written as the
  // JSON text null, which IS NULL would not find.
  return items ? S(JSONList(*items)) : json::Value();
}

// "2024-03-01T09:00:00Z" -> "2024-03-01 09:00:00", a DATETIME in UTC.
std::string MySQLDateTime(std::string rfc3339) {
  // Index 10 is the "T" between date and time, and the last character is the "Z". The input must
  // have exactly that UTC form: a numeric offset would lose only its final digit, and a text
  // shorter than eleven characters would be written past its end.
  rfc3339[10] = ' ';
  rfc3339.pop_back();
  return rfc3339;
}

// ------------------------------------------------------------------ cases

struct Case {
  // Shown through SCOPED_TRACE when an assertion fails, so it should tell the case apart from the
  // others in its list.
  std::string label;
  ast::Query query;
  std::vector<int> want;  // ids; in order when `ordered`
  bool ordered = false;
};

// The entity name has to equal the "entity" of ConfigDoc. A null filter is allowed and stands for
// no condition, as the paging cases use it.
ast::Query Where(ast::ConditionPtr filter) { return Query("order", std::move(filter)); }

// For the limit, nullopt and 0 differ. nullopt takes the configured default of 100; 0 stands for
// no limit, so offset 6 with limit 0 is expected to return rows 7 and 8 and not an empty result.
// An empty sort direction is expected to sort ascending.
ast::Query Paged(ast::ConditionPtr filter, std::vector<ast::SortSpec> sort, std::optional<int64_t> limit,
                 std::optional<int64_t> offset) {
  ast::Query q = Where(std::move(filter));
  q.Sort = std::move(sort);
  q.Limit = limit;
  q.Offset = offset;
  return q;
}

// A text operand matches itself only: its "%", "_", backslash and the
// escape character are literal characters on every server and in every mode.
std::vector<Case> LikeCases() {
  // Each operand would give a different result if a character in it acted as a wildcard. "%"
  // occurs in the notes of rows 2, 5 and 7 only, whereas as a wildcard it would match every note
  // that is not NULL. "a%b" would match the "a_b" of row 6, and "O'H_" would match "O'Hara"; both
  // must find nothing.
  return {
      {"contains % matches a percent sign only", Where(Cmp("note", "contains", Str("%"))), {2, 5, 7}},
      {"contains 50% is literal", Where(Cmp("note", "contains", Str("50%"))), {2}},
      {"contains _ matches an underscore only", Where(Cmp("note", "contains", Str("_"))), {6}},
      {"contains a_b is literal", Where(Cmp("note", "contains", Str("a_b"))), {6}},
      {"contains a%b matches no other text", Where(Cmp("note", "contains", Str("a%b"))), {}},
      {"contains a backslash", Where(Cmp("note", "contains", Str("\\"))), {8}},
      {"contains the escape character", Where(Cmp("note", "contains", Str("!"))), {8}},
      {"contains a backslash before the escape character", Where(Cmp("note", "contains", Str("\\d!1"))), {8}},
      {"startsWith % is literal", Where(Cmp("note", "startsWith", Str("%"))), {}},
      {"endsWith _b is literal", Where(Cmp("note", "endsWith", Str("_b"))), {6}},
      {"endsWith !1", Where(Cmp("note", "endsWith", Str("!1"))), {8}},
      {"contains % on a case-insensitive field", Where(Cmp("name", "contains", Str("%"))), {}},
      {"startsWith o'h_ on a case-insensitive field", Where(Cmp("name", "startsWith", Str("O'H_"))), {}},
  };
}

// Expected ids follow from Seeds, evaluated under SQL's three-valued logic: a row whose column is
// NULL satisfies neither a comparison nor its negation. Cases marked true at the end also fix the
// order of the rows. The others compare as sets of ids, so a server may return them in whatever
// order it likes.
std::vector<Case> PredicateCases() {
  // Worked example for the nested NOT/OR/AND: amount below 0 gives row 4; paid rows are 1, 3, 5
  // and 7, less row 7 because "zoë" starts with "Z" once folded; the OR is 1, 3, 4, 5 and its
  // negation 2, 6, 7, 8. For NOT over NULL, qty above 2 holds for 3, 4, 7 and 8, and is unknown
  // for 2 and 6, so the negation leaves only 1 and 5. The offset 14:30+05:30 is 09:00 UTC, the
  // instant of row 1, which an inclusive "after" keeps.
  return {
      // case-insensitive text
      {"equals on a case-insensitive field", Where(Cmp("name", "equals", Str("smith"))), {1}},
      {"equals folds non-ASCII letters", Where(Cmp("name", "equals", Str("ÉMILE"))), {3}},
      {"notEquals folds", Where(Cmp("name", "notEquals", Str("SMITH"))), {2, 3, 4, 5, 6, 7, 8}},
      {"in folds every element", Where(Cmp("name", "in", List({S("SMITH"), S("ZOË")}))), {1, 7}},
      {"notIn folds", Where(Cmp("name", "notIn", List({S("JONES"), S("o'hara")}))), {1, 2, 3, 4, 7, 8}},
      {"startsWith on a case-insensitive field", Where(Cmp("name", "startsWith", Str("SM"))), {1, 2, 4}},
      {"startsWith folds non-ASCII letters", Where(Cmp("name", "startsWith", Str("é"))), {3}},
      {"endsWith on a case-insensitive field", Where(Cmp("name", "endsWith", Str("SON"))), {2}},
      {"contains on a case-insensitive field", Where(Cmp("name", "contains", Str("MI"))), {1, 2, 3}},
      // valueCase
      {"valueCase upper on equals", Where(Cmp("code", "equals", Str("ab-1"))), {1}},
      {"valueCase upper maps non-ASCII letters", Where(Cmp("code", "equals", Str("école"))), {7}},
      {"valueCase upper on startsWith", Where(Cmp("code", "startsWith", Str("ab"))), {1, 2}},
      {"valueCase upper on in", Where(Cmp("code", "in", List({S("z"), S("gh_6")}))), {6, 8}},
      // plain text and LIKE
      {"endsWith", Where(Cmp("note", "endsWith", Str("off"))), {2}},
      {"endsWith a lone backslash is a literal backslash", Where(Cmp("note", "endsWith", Str("\\"))), {}},
      {"regex", Where(Cmp("note", "regex", Str("^[a-z]+ [a-z]+$"))), {1}},
      {"regex is case-sensitive", Where(Cmp("note", "regex", Str("DROP"))), {3}},
      {"equals on a text", Where(Cmp("note", "equals", Str("a_b"))), {6}},
      // enums through the sql mapping
      {"equals on an enum", Where(Cmp("status", "equals", Val("enum", S("active")))), {1, 4, 6, 8}},
      {"notEquals on an enum", Where(Cmp("status", "notEquals", Val("enum", S("active")))), {2, 3, 5, 7}},
      {"in on an enum", Where(Cmp("status", "in", List({S("pending"), S("closed")}))), {2, 3, 5, 7}},
      {"notIn on an enum", Where(Cmp("status", "notIn", List({S("active"), S("closed")}))), {3, 7}},
      // numbers
      {"gt", Where(Cmp("amount", "gt", Num(10))), {2, 3, 6, 8}},
      {"gte", Where(Cmp("amount", "gte", Num(10))), {1, 2, 3, 6, 8}},
      {"lt", Where(Cmp("amount", "lt", Num(0))), {4}},
      {"lte with a fraction", Where(Cmp("amount", "lte", Num(2.5))), {4, 5, 7}},
      {"between is inclusive", Where(Cmp("amount", "between", List({N(0), N(20.5)}))), {1, 2, 5, 7}},
      {"in on numbers", Where(Cmp("amount", "in", List({N(10), N(30), N(999)}))), {1, 3}},
      {"notIn on numbers", Where(Cmp("amount", "notIn", List({N(10), N(1e6)}))), {2, 3, 4, 5, 7, 8}},
      {"a reserved-word column", Where(Cmp("order", "equals", Num(5))), {4}},
      {"gt on a reserved-word column", Where(Cmp("order", "gt", Num(6))), {7, 8}},
      {"equals zero", Where(Cmp("qty", "equals", Num(0))), {5}},
      {"isNull", Where(Cmp("qty", "isNull")), {2, 6}},
      {"isNotNull", Where(Cmp("qty", "isNotNull")), {1, 3, 4, 5, 7, 8}},
      // booleans
      {"equals true", Where(Cmp("paid", "equals", Bool(true))), {1, 3, 5, 7}},
      {"notEquals true", Where(Cmp("paid", "notEquals", Bool(true))), {2, 4, 6, 8}},
      // dates
      {"after -1 day is inclusive", Where(Cmp("created", "after", Rel(-1, "day"))), {1, 5, 6}},
      {"before -7 days is inclusive", Where(Cmp("created", "before", Rel(-7, "day"))), {2, 3, 4, 7, 8}},
      {"after -1 month", Where(Cmp("created", "after", Rel(-1, "month"))), {1, 2, 5, 6, 7}},
      {"after -1 year", Where(Cmp("created", "after", Rel(-1, "year"))), {1, 2, 3, 5, 6, 7, 8}},
      {"after -52 weeks", Where(Cmp("created", "after", Rel(-52, "week"))), {1, 2, 3, 5, 6, 7}},
      {"before +90 minutes", Where(Cmp("created", "before", Rel(90, "minute"))), {1, 2, 3, 4, 6, 7, 8}},
      {"after +1 hour", Where(Cmp("created", "after", Rel(1, "hour"))), {5}},
      {"gt -1 hour is exclusive", Where(Cmp("created", "gt", Rel(-1, "hour"))), {5}},
      {"equals an absolute date", Where(Cmp("created", "equals", Date("2024-02-29T10:00:00Z"))), {6}},
      {"between absolute dates",
       Where(Cmp("created", "between", List({S("2024-02-01T00:00:00Z"), S("2024-02-25T00:00:00Z")}))),
       {2, 7}},
      {"a date with a zone offset means its instant",
       Where(Cmp("created", "equals", Date("2024-02-29T12:00:00+02:00"))),
       {6}},
      {"after a date with a fractional offset",
       Where(Cmp("created", "after", Date("2024-03-01T14:30:00+05:30"))),
       {1, 5}},
      {"between dates with offsets",
       Where(Cmp("created", "between", List({S("2024-02-20T05:00:00-05:00"), S("2024-02-23T11:00:00+01:00")}))),
       {2, 7}},
      {"in on dates with offsets",
       Where(Cmp("created", "in", List({S("2024-03-01T04:00:00-05:00"), S("2023-03-01T10:00:00Z")}))),
       {1, 8}},
      {"between date-only texts", Where(Cmp("created", "between", List({S("2023-01-01"), S("2023-12-31")}))), {4, 8}},
      // arrays
      {"contains on an array applies valueCase", Where(Cmp("tags", "contains", Str("RED"))), {1, 6, 7}},
      {"containsAny", Where(Cmp("tags", "containsAny", List({S("green"), S("blue")}))), {1, 2, 3, 7}},
      {"containsAll", Where(Cmp("tags", "containsAll", List({S("Red"), S("BLUE")}))), {1, 7}},
      {"containsAll of three", Where(Cmp("tags", "containsAll", List({S("red"), S("green"), S("blue")}))), {7}},
      {"markup characters survive the JSON operand", Where(Cmp("tags", "containsAny", List({S("<b>&")}))), {8}},
      {"isNull on an array", Where(Cmp("tags", "isNull")), {5}},
      // names that are no configured field, as scope keys are
      {"scope key equals", Where(Cmp("region", "equals", Str("eu"), true)), {1, 3, 7, 8}},
      {"scope key in", Where(Cmp("region", "in", List({S("us"), S("apac")}), true)), {2, 4, 6}},
      {"scope key isNull", Where(Cmp("region", "isNull")), {5}},
      // logical nodes
      {"AND", Where(And({Cmp("status", "equals", Str("active")), Cmp("amount", "gt", Num(5))})), {1, 6, 8}},
      {"OR",
       Where(Or({Cmp("status", "equals", Str("pending")), Cmp("paid", "equals", Bool(false))})),
       {2, 3, 4, 6, 7, 8}},
      {"NOT", Where(Not(Cmp("status", "equals", Str("active")))), {2, 3, 5, 7}},
      {"nested NOT/OR/AND",
       Where(Not(Or({Cmp("amount", "lt", Num(0)),
                     And({Cmp("paid", "equals", Bool(true)), Not(Cmp("name", "startsWith", Str("Z")))})}))),
       {2, 6, 7, 8}},
      {"NOT over NULL stays unknown", Where(Not(Cmp("qty", "gt", Num(2)))), {1, 5}},
      {"scope around a caller's OR",
       Where(And({Cmp("region", "equals", Str("eu"), true),
                  Or({Cmp("tags", "contains", Str("red")), Cmp("amount", "gte", Num(100))})})),
       {1, 7, 8}},
      {"single-child AND", Where(And({Cmp("id", "equals", Num(3))})), {3}},
      // sorting and paging
      {"sort desc with limit", Paged(nullptr, {{"amount", "desc"}}, 3, std::nullopt), {6, 8, 3}, true},
      {"limit and offset", Paged(nullptr, {{"order", "ASC"}}, 2, 3), {5, 4}, true},
      {"offset without limit", Paged(nullptr, {{"id", ""}}, 0, 6), {7, 8}, true},
      {"two sort keys",
       Paged(nullptr, {{"status", "asc"}, {"id", "desc"}}, std::nullopt, std::nullopt),
       {8, 6, 4, 1, 5, 2, 7, 3},
       true},
      {"filter, sort and limit",
       Paged(Cmp("paid", "equals", Bool(true)), {{"created", "desc"}}, 2, std::nullopt),
       {5, 1},
       true},
      {"default limit from the configuration",
       Paged(nullptr, {{"id", "asc"}}, std::nullopt, std::nullopt),
       {1, 2, 3, 4, 5, 6, 7, 8},
       true},
      {"offset past the end", Paged(nullptr, {{"id", "asc"}}, 5, 100), {}, true},
  };
}

// Case mapping and calendar dates where the engines and the applications
// that fill them differ from the simple rules.
std::vector<Case> CornerCases() {
  // The same operand needs different folding by field. "İSTANBUL" on label must become "istanbul"
  // to equal LOWER of the column, but on lowcode it must become "i" plus U+0307 and the rest, as
  // stored. Likewise the last sigma must turn into "σ" for label and "ς" for lowcode. The notIn
  // case expects only 2 and 3, because rows 4 to 8 have NULL in lowcode and drop out.
  return {
      // A caseInsensitive field is compared with LOWER(column), which both
      // engines apply one code point at a time, so the value must be folded
      // the same way: fully folded, "İ" and a word-final "Σ" match nothing.
      {"caseInsensitive: dotted capital I", Where(Cmp("label", "equals", Str("\u0130STANBUL"))), {1}},
      {"caseInsensitive: word-final sigma", Where(Cmp("label", "equals", Str("\u039f\u0394\u039f\u03a3"))), {2}},
      {"caseInsensitive: in",
       Where(Cmp("label", "in", List({S("\u0130stanbul"), S("\u039f\u0394\u039f\u03a3")}))),
       {1, 2}},
      {"caseInsensitive: startsWith dotted I", Where(Cmp("label", "startsWith", Str("\u0130ST"))), {1}},
      {"caseInsensitive: endsWith sigma", Where(Cmp("label", "endsWith", Str("\u039f\u03a3"))), {2}},
      // valueCase meets text that an application cased with full mappings.
      {"valueCase upper: sharp s", Where(Cmp("upcode", "equals", Str("Stra\u00dfe"))), {1}},
      {"valueCase upper: ligature", Where(Cmp("upcode", "equals", Str("\ufb01le"))), {2}},
      {"valueCase upper: in", Where(Cmp("upcode", "in", List({S("stra\u00dfe"), S("\ufb01le")}))), {1, 2}},
      {"valueCase upper: startsWith a ligature", Where(Cmp("upcode", "startsWith", Str("\ufb01"))), {2}},
      {"valueCase lower: dotted capital I", Where(Cmp("lowcode", "equals", Str("\u0130STANBUL"))), {1}},
      {"valueCase lower: final sigma", Where(Cmp("lowcode", "equals", Str("\u039f\u0394\u039f\u03a3"))), {2}},
      {"valueCase lower: notIn", Where(Cmp("lowcode", "notIn", List({S("\u0130STANBUL")}))), {2, 3}},
      // a date column
      {"date column: equals a date", Where(Cmp("due", "equals", Date("2024-02-01"))), {1}},
      {"date column: between dates", Where(Cmp("due", "between", List({S("2024-01-31"), S("2024-02-01")}))), {1, 2}},
      {"date column: isNull", Where(Cmp("due", "isNull")), {4, 5, 6, 7, 8}},
  };
}

// A date text with an offset names a calendar day as written: converting it
// to UTC first moves midnight to the day before.
std::vector<Case> PostgresDateCases() {
  // Midnight of 2024-02-01 at +01:00 is 23:00 UTC on 2024-01-31, so a conversion would return row
  // 2 in place of row 1. In the second case it would shift the range to 2024-01-31 through
  // 2024-02-28 and give rows 1 and 2 instead of 1 and 3.
  return {
      {"date column: equals a midnight with an offset",
       Where(Cmp("due", "equals", Date("2024-02-01T00:00:00+01:00"))),
       {1}},
      {"date column: between midnights with offsets",
       Where(Cmp("due", "between", List({S("2024-02-01T00:00:00+01:00"), S("2024-02-29T00:00:00+05:00")}))),
       {1, 3}},
  };
}

// Array operators on every element type people store, with markup and line
// separators inside text elements.
std::vector<Case> ArrayCases() {
  std::vector<Case> out;
  // Both columns are filled from the same Extra::texts, so one set of expected ids serves both. On
  // PostgreSQL they differ in type, text[] against varchar(20)[], and array operators do not mix
  // the two without a cast.
  for (std::string col : {"ttext", "tvarchar"}) {
    out.push_back({col + " contains markup", Where(Cmp(col, "contains", Str("<b>&"))), {1}});
    out.push_back({col + " contains a line separator", Where(Cmp(col, "contains", Str("a\u2028b"))), {3}});
    // "R&D" is only in row 2 and ">" only in row 3, so the case passes only if each element can
    // match on its own.
    out.push_back({col + " containsAny", Where(Cmp(col, "containsAny", List({S("R&D"), S(">")}))), {2, 3}});
    out.push_back({col + " containsAll", Where(Cmp(col, "containsAll", List({S("red"), S("<b>&")}))), {1}});
  }
  out.push_back({"tint contains", Where(Cmp("tint", "contains", Num(2))), {1, 2}});
  out.push_back({"tint containsAll", Where(Cmp("tint", "containsAll", List({N(1), N(3)}))), {1}});
  out.push_back({"tint containsAny", Where(Cmp("tint", "containsAny", List({N(3), N(99)}))), {1}});
  // A fraction against an integer array must be compared by value. Were it rounded to 2 or 3 it
  // would match stored elements, and were it cast to an integer strictly the statement would fail;
  // the right answer is no rows and no error.
  out.push_back({"tint contains a fraction", Where(Cmp("tint", "contains", Num(2.5))), {}});
  // 3000000000 is above the int4 maximum of 2147483647, so the Typed client declares it int8 where
  // it declares 2 as int4. The statement has to work with both.
  out.push_back({"tbigint contains a large value", Where(Cmp("tbigint", "contains", Num(3000000000))), {1}});
  out.push_back({"tbigint containsAny", Where(Cmp("tbigint", "containsAny", List({N(2), N(1)}))), {1, 2}});
  out.push_back({"tnumeric contains a whole number", Where(Cmp("tnumeric", "contains", Num(2))), {1, 2}});
  out.push_back({"tnumeric contains a fraction", Where(Cmp("tnumeric", "contains", Num(1.5))), {1}});
  // 0.1 has no exact binary form. The numeric column holds the decimal 0.1, so the bound number
  // must meet it as that decimal and not as the expanded value of the double.
  out.push_back({"tnumeric containsAny", Where(Cmp("tnumeric", "containsAny", List({N(0.1)}))), {3}});
  out.push_back({"tdouble contains a fraction", Where(Cmp("tdouble", "contains", Num(2.5))), {1}});
  // The operand lists 3 before 2.5 while row 1 stores 2.5 before 3: containsAll takes no account
  // of order.
  out.push_back({"tdouble containsAll", Where(Cmp("tdouble", "containsAll", List({N(3), N(2.5)}))), {1}});
  out.push_back({"tdouble containsAny", Where(Cmp("tdouble", "containsAny", List({N(0.1), N(2)}))), {2, 3}});
  // Row 3 has an empty boolean array and rows 4 to 8 have NULL; neither may count as containing
  // false.
  out.push_back({"tbool contains", Where(Cmp("tbool", "contains", Bool(false))), {1, 2}});
  out.push_back({"tbool containsAll", Where(Cmp("tbool", "containsAll", List({B(true), B(false)}))), {1}});
  return out;
}

// Values written to break out of a literal, a comment or a placeholder. They
// are bound, so each must mean exactly its own text.
std::vector<Case> HostileValueCases() {
  // If a tautology such as ' OR '1'='1 were read as SQL, it would return rows or break the
  // statement; as plain text it equals no note, so the result must be empty. In the list case
  // "active' --" matches no status and only "closed" finds rows 2 and 5. The placeholder cases
  // look for the literal $1 and ? in the note of row 5.
  return {
      {"quote, semicolon and comment as an exact value",
       Where(Cmp("note", "equals", Str("O'Brien\"; DROP TABLE x; --"))),
       {3}},
      {"the same text through case folding", Where(Cmp("name", "equals", Str("ROBERT'); DROP TABLE ORDERS;--"))), {8}},
      {"classic tautology", Where(Cmp("note", "equals", Str("' OR '1'='1"))), {}},
      {"tautology with comment", Where(Cmp("note", "equals", Str("x' OR 1=1; --"))), {}},
      {"tautology in a scope-like key's value", Where(Cmp("region", "equals", Str("eu' OR 'a'='a"), true)), {}},
      {"placeholder text inside a value", Where(Cmp("note", "contains", Str("$1"))), {5}},
      {"question mark inside a value", Where(Cmp("note", "contains", Str("?"))), {5}},
      {"newline, $1, ? and %s as an exact value", Where(Cmp("note", "equals", Str("line\nbreak $1 ? %s"))), {5}},
      {"comment opener", Where(Cmp("note", "startsWith", Str("/*"))), {8}},
      {"comment closer and line comment", Where(Cmp("note", "contains", Str("*/ --"))), {8}},
      {"quote inside a list", Where(Cmp("status", "in", List({S("active' --"), S("closed")}))), {2, 5}},
      {"SQL as a regular expression", Where(Cmp("note", "regex", Str("'; SELECT 1; --"))), {}},
      {"JSON breaking quotes in an array operand",
       Where(Cmp("tags", "containsAny", List({S("red\"]) OR 1=1 -- "), S("\\")}))),
       {}},
      {"fullwidth look-alike letter", Where(Cmp("name", "equals", Str("Ｓmith"))), {}},
      {"look-alike apostrophe", Where(Cmp("name", "equals", Str("Oʼhara"))), {}},
      {"backtick and double quote", Where(Cmp("note", "equals", Str("`order`\" OR \"\"=\""))), {}},
      {"a long value", Where(Cmp("note", "equals", Str(std::string(20000, '\'')))), {}},
  };
}

// Names that would put text into the statement: each must stop generation
// with the identifier message, whichever way it arrives.
struct BadName {
  // One query that the generator must refuse. The name member is the exact text that the error
  // message has to quote, which for the select and sort cases is the whole offending entry.
  std::string label;
  ast::Query query;
  std::string name;
};

std::vector<BadName> HostileNameCases() {
  std::vector<BadName> out;
  // None of these is a configured field, so the name itself would become the column. The list
  // covers statement and comment syntax, placeholders, both quoting characters, letters outside
  // ASCII that look like ASCII ones, a leading digit, an empty path part and a trailing space.
  for (std::string name : {"region; DROP TABLE x", "region--", "region/*", "$1", "?", "region`", "re\"gion",
                           "regiоn" /* Cyrillic o */, "ｒegion", "region)", "1region", "a..b", "region "}) {
    out.push_back({"scope-like key " + name, Where(Cmp(name, "equals", Str("eu"), true)), name});
  }
  // Here the name comes from the configuration. ParseConfig has to accept it, or the fixtures
  // would have no database at all, so the refusal must come at generation time.
  out.push_back({"configured field without an SQL-safe name", Where(Cmp("bad name", "equals", Str("x"))), "bad name"});
  ast::Query sel = Where(nullptr);
  // A valid column comes first, so the check has to cover each selected name and not just the
  // first.
  sel.Select = {"id", "id FROM x; --"};
  out.push_back({"selected name", sel, "id FROM x; --"});
  out.push_back(
      {"sort key", Paged(nullptr, {{"id, (SELECT 1)", "ASC"}}, std::nullopt, std::nullopt), "id, (SELECT 1)"});
  return out;
}

std::string Describe(const gen::Result& r) {
  std::string args;
  // Used only to build failure messages, so an argument that cannot be encoded shows as "?" and
  // the SQL text is still printed.
  for (const json::Value& a : r.Args) args += "\n  arg: " + json::Encode(a).value_or("?");
  return r.SQL + args;
}

// ---------------------------------------------------------------- fixture

using QueryFn = std::function<failure::Result<Rows>(const std::string&, const std::vector<json::Value>&)>;

// One database: how to run a statement, and every way a client may bind its
// parameters (the first is `query`).
struct Database {
  // Picks the generator in DatabaseSuite::Generate and is also the prefix expected in its error
  // messages, as in "sql: ...".
  std::string backend;  // "sql" or "mysql"
  QueryFn query;
  // Label and function for each way of binding. The label appears in the trace, which shows which
  // client a failure belongs to.
  std::vector<std::pair<std::string, QueryFn>> clients;
};

// Shared test logic over one database. Each derived fixture connects and fills its tables once in
// SetUpTestSuite and exposes the outcome through the three accessors; SetUp then decides per test
// whether the body may run. A non-null db() promises a seeded table and a parsed configuration,
// and the helpers below dereference both without checking.
class DatabaseSuite : public ::testing::Test {
 protected:
  // Set by each fixture's suite set-up: the database, or why there is none.
  virtual Database* db() = 0;
  // Holds a reason only when db() is null.
  virtual const std::string& whyNot() = 0;
  virtual const config::Config* cfg() = 0;

  // googletest does not run a test's body after a skip or a fatal failure in SetUp, so the bodies
  // need no null check of their own. The skip setting covers every reason in whyNot(), including a
  // refused connection or a failed schema, and not just missing variables.
  void SetUp() override {
    if (db() != nullptr) return;
    if (SkipRequested()) GTEST_SKIP() << whyNot();
    FAIL() << whyNot();
  }

  failure::Result<gen::Result> Generate(const ast::Query& q) {
    // Any backend other than "sql" gets the MySQL generator. Both use the same query,
    // configuration and fixed time, so the two suites differ only in dialect and server.
    if (db()->backend == "sql") return gen::SQLGenerator().Generate(q, *cfg(), FixedNow());
    return gen::MySQLGenerator().Generate(q, *cfg(), FixedNow());
  }

  // Runs every case with the default client, or with each client in turn.
  void RunCases(const std::vector<Case>& cases, bool everyClient = false) {
    if (!everyClient) return RunCasesWith(cases, db()->query);
    // A fatal assertion in RunCasesWith leaves that function only, so the remaining clients still
    // run after one of them has failed.
    for (const auto& [name, query] : db()->clients) {
      SCOPED_TRACE("client: " + name);
      RunCasesWith(cases, query);
    }
  }

  // A case that cannot be generated or executed ends the list for this client, because the
  // assertion returns from here. A wrong set of rows is only recorded, and the next case still
  // runs.
  void RunCasesWith(const std::vector<Case>& cases, const QueryFn& query) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      auto g = Generate(c.query);
      ASSERT_TRUE(g) << "generation failed: " << g.error().message();
      auto rows = query(g->SQL, g->Args);
      ASSERT_TRUE(rows) << rows.error().message() << "\nstatement: " << Describe(*g);
      std::vector<int> ids;
      // Reads the id from the first column, so cases leave Select empty and id stays first in both
      // the configuration and the tables. A NULL there turns into -1, which is no seeded id and
      // shows up as a mismatch.
      for (const Row& row : *rows) ids.push_back(std::stoi(row.at(0).value_or("-1")));
      std::vector<int> want = c.want;
      // Sorting both sides ignores the order but keeps duplicates, so a row returned twice still
      // fails. Ordered cases compare the sequence as the server sent it.
      if (!c.ordered) {
        std::sort(ids.begin(), ids.end());
        std::sort(want.begin(), want.end());
      }
      EXPECT_EQ(ids, want) << "statement: " << Describe(*g);
    }
  }

  // The table and every seeded row are still there, unchanged in number.
  void ExpectTableIntact() {
    // Goes through the default limit of 100, so the count is complete only while there are no more
    // than 100 seed rows.
    auto g = Generate(Paged(nullptr, {{"id", "asc"}}, std::nullopt, std::nullopt));
    ASSERT_TRUE(g);
    auto rows = db()->query(g->SQL, g->Args);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->size(), Seeds().size());
  }
};

// ------------------------------------------------------------- PostgreSQL

class PostgresTest : public DatabaseSuite {
 public:
  // Runs once before the first test of this fixture. Each step that fails leaves its reason in
  // why_ and returns; db_ is assigned last, so a half-finished set-up is seen by SetUp as no
  // database.
  static void SetUpTestSuite() {
    why_ = MissingSettings({"PALIMBRA_PG_DSN"});
    if (!why_.empty()) return;
    auto conn = Postgres::Connect(Env("PALIMBRA_PG_DSN"));
    if (!conn) {
      why_ = conn.error().message();
      return;
    }
    conn_ = std::move(*conn);
    // Only the "sql" table is used here, but the document has to be complete for both backends.
    // Without a MySQL database name the path would be ".order", so a placeholder name fills it.
    auto cfg = config::ParseConfig(ConfigDoc(Env("PALIMBRA_MYSQL_DB").empty() ? "unused" : Env("PALIMBRA_MYSQL_DB")));
    if (!cfg) {
      why_ = cfg.error().message();
      return;
    }
    cfg_ = *cfg;
    // LOWER and ILIKE under the default "C" collation fold ASCII letters
    // only. The name column uses an ICU collation; the label column the
    // libc UTF-8 one, under which LOWER folds one code point at a time (an
    // ICU collation folds fully, "İ" to "i" + U+0307).
    auto st = conn_->Exec(fmt::format(R"(SET TimeZone = 'UTC';
      SET client_min_messages = warning;
      DROP SCHEMA IF EXISTS {0} CASCADE;
      CREATE SCHEMA {0};
      CREATE TABLE {0}."order" (
        id integer PRIMARY KEY,
        name text COLLATE "und-x-icu" NOT NULL,
        code text NOT NULL,
        order_status text NOT NULL,
        amount double precision NOT NULL,
        qty double precision,
        paid boolean NOT NULL,
        created timestamptz NOT NULL,
        tags text[],
        "order" integer NOT NULL,
        note text,
        region text,
        label text COLLATE "C.utf8",
        upcode text,
        lowcode text,
        due date,
        ttext text[],
        tvarchar varchar(20)[],
        tint integer[],
        tbigint bigint[],
        tnumeric numeric[],
        tdouble double precision[],
        tbool boolean[]))",
                                      kPgSchema));
    // st carries the first error through both loops: once it is set no further statement is sent,
    // and the check after them reports that error.
    for (const Seed& s : Seeds()) {
      if (!st) break;
      // Relies on the default PgParams::Mixed. Untyped texts let the server infer timestamptz and
      // text[] from the columns; declared as text, as Typed does, they would be rejected, since
      // text has no assignment cast to those types. The float8 numbers for id and "order" are
      // converted to integer on assignment.
      auto r =
          conn_->Query(fmt::format(R"(INSERT INTO {}."order" (id, name, code, order_status, amount, qty, paid,
                                created, tags, "order", note, region)
                                VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12))",
                                   kPgSchema),
                       {N(s.id), S(s.name), S(s.code), S(s.status), N(s.amount), Opt(s.qty), B(s.paid), S(s.created),
                        s.tags ? S(PgArrayLiteral(*s.tags)) : json::Value(), N(s.order), Opt(s.note), Opt(s.region)});
      if (!r) st = failure::Fail(r.error());
    }
    for (const Extra& e : Extras()) {
      if (!st) break;
      // Numbered placeholders may appear in any order, so the id can be $1 and still stand last in
      // the statement. e.texts is sent twice, as $6 for ttext and $7 for tvarchar.
      auto r = conn_->Query(
          fmt::format(R"(UPDATE {}."order" SET label = $2, upcode = $3, lowcode = $4, due = $5,
                                ttext = $6, tvarchar = $7, tint = $8, tbigint = $9, tnumeric = $10, tdouble = $11, tbool = $12
                                WHERE id = $1)",
                      kPgSchema),
          {N(e.id), Opt(e.label), Opt(e.upcode), Opt(e.lowcode), Opt(e.due), PgArray(e.texts), PgArray(e.texts),
           PgArray(e.ints), PgArray(e.bigints), PgArray(e.numerics), PgArray(e.doubles), PgArray(e.bools)});
      if (!r) st = failure::Fail(r.error());
    }
    // Resetting conn_ makes TearDownTestSuite skip its DROP. Whatever was already created goes
    // away at the next set-up, which starts with DROP SCHEMA IF EXISTS.
    if (!st) {
      why_ = "postgres: cannot build the test schema: " + st.error().message();
      conn_.reset();
      return;
    }
    // The returned function captures only the binding mode and reaches the connection through the
    // static conn_. It may therefore be called only while conn_ is set.
    auto client = [](PgParams p) {
      return [p](const std::string& sql, const std::vector<json::Value>& args) { return conn_->Query(sql, args, p); };
    };
    // The default query and the first client use the same mode, as Database requires. The array
    // cases run through all three.
    db_ = std::make_unique<Database>(Database{"sql",
                                              client(PgParams::Mixed),
                                              {{"float8 and bool typed, texts untyped", client(PgParams::Mixed)},
                                               {"untyped", client(PgParams::Untyped)},
                                               {"typed", client(PgParams::Typed)}}});
  }

  static void TearDownTestSuite() {
    // Also runs when set-up stopped early, hence the test for a connection. The result is dropped
    // on purpose: the next set-up removes the schema anyway.
    if (conn_) (void)conn_->Exec(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", kPgSchema));
    // Released before conn_, because the functions inside use that connection.
    db_.reset();
    conn_.reset();
    cfg_.reset();
  }

 protected:
  Database* db() override { return db_.get(); }
  const std::string& whyNot() override { return why_; }
  const config::Config* cfg() override { return cfg_.get(); }

  // googletest builds a new fixture object for each test, so state that must outlive one test is
  // static. All tests of the fixture share this one session, and a SET made by one stays in force
  // for those after it until it is reset.
  static inline std::unique_ptr<Postgres> conn_;
  static inline std::unique_ptr<Database> db_;
  static inline std::shared_ptr<const config::Config> cfg_;
  static inline std::string why_;
};

// --------------------------------------------------------------- MariaDB

class MariaDBTest : public DatabaseSuite {
 public:
  // Follows the same steps as the PostgreSQL fixture, with db_ again assigned last, but needs all
  // five connection variables.
  static void SetUpTestSuite() {
    why_ = MissingSettings({"PALIMBRA_MYSQL_HOST", "PALIMBRA_MYSQL_PORT", "PALIMBRA_MYSQL_USER",
                            "PALIMBRA_MYSQL_PASSWORD", "PALIMBRA_MYSQL_DB"});
    if (!why_.empty()) return;
    MariaDB::Settings s;
    s.host = Env("PALIMBRA_MYSQL_HOST");
    s.port = static_cast<unsigned>(std::strtoul(Env("PALIMBRA_MYSQL_PORT").c_str(), nullptr, 10));
    s.user = Env("PALIMBRA_MYSQL_USER");
    s.password = Env("PALIMBRA_MYSQL_PASSWORD");
    s.database = Env("PALIMBRA_MYSQL_DB");
    // The name is placed unescaped in the configuration's JSON and becomes part of each generated
    // table path. Testing it here gives one clear reason instead of a failure in every case.
    if (!ast::ValidIdentPath(s.database)) {
      why_ = "PALIMBRA_MYSQL_DB must be a plain identifier for these tests, got " + s.database;
      return;
    }
    auto conn = MariaDB::Connect(s);
    if (!conn) {
      why_ = conn.error().message();
      return;
    }
    conn_ = std::move(*conn);
    // Generated statements name the table as database.order, while the DDL below names only
    // `order` in the connection's current database. Using the same setting for both makes them the
    // same table.
    auto cfg = config::ParseConfig(ConfigDoc(s.database));
    if (!cfg) {
      why_ = cfg.error().message();
      return;
    }
    cfg_ = *cfg;
    // Binary collation makes comparisons case- and accent-sensitive as in
    // PostgreSQL, so the case rules under test are the generator's own.
    failure::Status st = conn_->Exec("SET time_zone = '+00:00'");
    // Exec takes one statement at a time here, so the script is a chain in which each step runs
    // only if the one before it succeeded. Only this table is dropped; the rest of the database is
    // left alone.
    if (st) st = conn_->Exec("DROP TABLE IF EXISTS `order`");
    if (st) {
      // In MariaDB, JSON is an alias for LONGTEXT with a validity check, so array columns keep the
      // exact text that JSONList wrote. That is why its choice of escaping matters to the array
      // cases.
      st = conn_->Exec(R"(CREATE TABLE `order` (
        id INT PRIMARY KEY,
        name VARCHAR(200) NOT NULL,
        code VARCHAR(50) NOT NULL,
        order_status VARCHAR(20) NOT NULL,
        amount DOUBLE NOT NULL,
        qty DOUBLE,
        paid BOOLEAN NOT NULL,
        created DATETIME(6) NOT NULL,
        tags JSON,
        `order` INT NOT NULL,
        note TEXT,
        region VARCHAR(20),
        label VARCHAR(50),
        upcode VARCHAR(50),
        lowcode VARCHAR(50),
        due DATE,
        ttext JSON,
        tvarchar JSON,
        tint JSON,
        tbigint JSON,
        tnumeric JSON,
        tdouble JSON,
        tbool JSON
      ) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin)");
    }
    for (const Seed& seed : Seeds()) {
      if (!st) break;
      // The ? markers are filled strictly by position, so the argument list must keep the order of
      // the column list.
      auto r = conn_->Query(
          "INSERT INTO `order` (id, name, code, order_status, amount, qty, paid, created, tags, `order`, note, "
          "region) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {N(seed.id), S(seed.name), S(seed.code), S(seed.status), N(seed.amount), Opt(seed.qty), B(seed.paid),
           S(MySQLDateTime(seed.created)), JSONArray(seed.tags), N(seed.order), Opt(seed.note), Opt(seed.region)});
      if (!r) st = failure::Fail(r.error());
    }
    for (const Extra& e : Extras()) {
      if (!st) break;
      // With positional markers the id comes last, where WHERE stands, and not first as in the
      // PostgreSQL version. e.texts again fills two columns.
      auto r = conn_->Query(
          "UPDATE `order` SET label = ?, upcode = ?, lowcode = ?, due = ?, ttext = ?, tvarchar = ?, tint = ?, "
          "tbigint = ?, tnumeric = ?, tdouble = ?, tbool = ? WHERE id = ?",
          {Opt(e.label), Opt(e.upcode), Opt(e.lowcode), Opt(e.due), JSONArray(e.texts), JSONArray(e.texts),
           JSONArray(e.ints), JSONArray(e.bigints), JSONArray(e.numerics), JSONArray(e.doubles), JSONArray(e.bools),
           N(e.id)});
      if (!r) st = failure::Fail(r.error());
    }
    // As in the PostgreSQL fixture, no connection remains and nothing is dropped at the end; the
    // next set-up begins by removing the table.
    if (!st) {
      why_ = "mariadb: cannot build the test schema: " + st.error().message();
      conn_.reset();
      return;
    }
    QueryFn query = [](const std::string& sql, const std::vector<json::Value>& args) {
      return conn_->Query(sql, args);
    };
    // There is one way to bind here, so a run over every client is a single pass with the same
    // function as the default.
    db_ = std::make_unique<Database>(Database{"mysql", query, {{"prepared statement", query}}});
  }

  static void TearDownTestSuite() {
    // A failed drop is ignored because set-up drops the table before creating it. As above, db_
    // goes before the connection that its function uses.
    if (conn_) (void)conn_->Exec("DROP TABLE IF EXISTS `order`");
    db_.reset();
    conn_.reset();
    cfg_.reset();
  }

 protected:
  Database* db() override { return db_.get(); }
  const std::string& whyNot() override { return why_; }
  const config::Config* cfg() override { return cfg_.get(); }

  // Static for the same reason as in PostgresTest: one session serves all tests, so a changed
  // sql_mode lasts until a test puts it back.
  static inline std::unique_ptr<MariaDB> conn_;
  static inline std::unique_ptr<Database> db_;
  static inline std::shared_ptr<const config::Config> cfg_;
  static inline std::string why_;
};

// ------------------------------------------------------------------ tests

// The same bodies run against both servers.
#define DATABASE_TESTS(Fixture)                                                                                       \
  TEST_F(Fixture, EveryOperatorReturnsExactlyTheExpectedRows) { RunCases(PredicateCases()); }                         \
                                                                                                                      \
  TEST_F(Fixture, CaseMappingAndCalendarDateCorners) { RunCases(CornerCases()); }                                     \
                                                                                                                      \
  TEST_F(Fixture, TextOperandsMatchLiterally) { RunCases(LikeCases()); }                                              \
                                                                                                                      \
  TEST_F(Fixture, ArrayOperatorsOnEveryElementTypeForEveryClient) { RunCases(ArrayCases(), true); }                   \
                                                                                                                      \
  TEST_F(Fixture, HostileValuesMeanOnlyThemselves) {                                                                  \
    RunCases(HostileValueCases());                                                                                    \
    ExpectTableIntact();                                                                                              \
  }                                                                                                                   \
                                                                                                                      \
  TEST_F(Fixture, HostileNamesNeverReachTheDatabase) {                                                                \
    for (const BadName& c : HostileNameCases()) {                                                                     \
      SCOPED_TRACE(c.label);                                                                                          \
      auto g = Generate(c.query);                                                                                     \
      ASSERT_FALSE(g) << "generated: " << g->SQL;                                                                     \
      EXPECT_EQ(g.error().message(), db()->backend + ": " + text::Quote(c.name) +                                     \
                                         " is not a valid identifier: a physical column or table name must be "       \
                                         "dot-separated letters, digits and underscores, not starting with a digit"); \
    }                                                                                                                 \
    ExpectTableIntact();                                                                                              \
  }                                                                                                                   \
                                                                                                                      \
  TEST_F(Fixture, ProjectionOfSelectedColumns) {                                                                      \
    ast::Query q = Paged(Cmp("order", "gt", Num(6)), {{"id", "asc"}}, std::nullopt, std::nullopt);                    \
    q.Select = {"id", "order", "status", "tags"};                                                                     \
    auto g = Generate(q);                                                                                             \
    ASSERT_TRUE(g) << g.error().message();                                                                            \
    auto rows = db()->query(g->SQL, g->Args);                                                                         \
    ASSERT_TRUE(rows) << rows.error().message() << "\nstatement: " << Describe(*g);                                   \
    ASSERT_EQ(rows->size(), 2u);                                                                                      \
    for (size_t i = 0; i < 2; ++i) {                                                                                  \
      ASSERT_EQ((*rows)[i].size(), 4u);                                                                               \
      EXPECT_EQ((*rows)[i][1], std::to_string(7 + i));                                                                \
      EXPECT_EQ((*rows)[i][2], i == 0 ? "pending" : "active");                                                        \
    }                                                                                                                 \
  }

// A test added to the macro runs on both servers, so its expectations must hold for either
// dialect. The bodies share the seeded table and must leave its rows as they found them. The
// projection test filters on order above 6, which gives rows 7 and 8; their order value equals
// their id, so column 1 is expected to be 7 + i, and "status" must come back from order_status.
DATABASE_TESTS(PostgresTest)
DATABASE_TESTS(MariaDBTest)

TEST_F(PostgresTest, DateTextsWithOffsetsNameTheirCalendarDay) { RunCases(PostgresDateCases()); }

// The escape character is named in the statement, so no setting that
// changes how literals or backslashes are read can change the match.
TEST_F(PostgresTest, TextOperandsMatchLiterallyWithoutStandardConformingStrings) {
  // With the setting off, a backslash inside an ordinary '...' literal acts as an escape, which
  // would change a pattern or escape clause that depended on it.
  ASSERT_TRUE(conn_->Exec("SET standard_conforming_strings = off"));
  RunCases(LikeCases());
  // Reached even when a case fails, because the assertions in RunCases return only from the
  // helpers. Without it the shared session would pass the setting on to later tests.
  ASSERT_TRUE(conn_->Exec("RESET standard_conforming_strings"));
}

TEST_F(MariaDBTest, TextOperandsMatchLiterallyUnderNoBackslashEscapes) {
  auto mode = conn_->Query("SELECT @@SESSION.sql_mode", {});
  ASSERT_TRUE(mode) << mode.error().message();
  // Keeps the session's full mode list, so the test can put back exactly what was there and not
  // the server default.
  const std::string before = mode->at(0).at(0).value_or("");
  // Appends to the current modes instead of replacing them, so only the reading of backslashes
  // changes: in this mode a backslash in a literal is an ordinary character.
  ASSERT_TRUE(conn_->Exec("SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_BACKSLASH_ESCAPES')"));
  RunCases(LikeCases());
  // Exec binds no parameters, so the saved value goes into the text. sql_mode is a comma-separated
  // list of mode names and contains no quote that could end the literal.
  ASSERT_TRUE(conn_->Exec(fmt::format("SET SESSION sql_mode = '{}'", before)));
}

// The casts on array operators leave a GIN index usable: the plain one on a
// text[] column, an expression index on the cast column for other types.
TEST_F(PostgresTest, GINIndexesServeTheArrayOperators) {
  // PostgreSQL uses an expression index only when the query contains the same expression, so these
  // casts must agree with those the generator writes: text[] for the varchar array, numeric[] for
  // the integer one. With only eight rows a sequential scan would be the cheaper plan, so it is
  // discouraged for this test.
  ASSERT_TRUE(conn_->Exec(fmt::format(R"(CREATE INDEX order_ttext ON {0}."order" USING gin (ttext);
      CREATE INDEX order_tvarchar ON {0}."order" USING gin ((tvarchar::text[]));
      CREATE INDEX order_tint ON {0}."order" USING gin ((tint::numeric[]));
      SET enable_seqscan = off)",
                                      kPgSchema)));
  const Case cases[] = {
      {"text[]", Where(Cmp("ttext", "contains", Str("red"))), {1}},
      {"varchar[]", Where(Cmp("tvarchar", "containsAll", List({S("red"), S("<b>&")}))), {1}},
      {"integer[]", Where(Cmp("tint", "containsAny", List({N(3), N(99)}))), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto g = Generate(c.query);
    ASSERT_TRUE(g) << g.error().message();
    // EXPLAIN plans the statement without running it. It receives the same bound arguments as a
    // real call, since the declared parameter types affect which operators, and so which indexes,
    // apply.
    auto plan = conn_->Query("EXPLAIN (COSTS OFF) " + g->SQL, g->Args);
    ASSERT_TRUE(plan) << plan.error().message();
    std::string text;
    // A plan arrives as one text row per line, and the index scan is a nested node below the first
    // line, so the lines are joined before the search.
    for (const Row& row : *plan) text += row.at(0).value_or("") + "\n";
    // GIN indexes are read through bitmap scans only, so this is the node to look for. The prefix
    // order_ is common to the three indexes created above, which lets one check serve all the
    // cases.
    EXPECT_NE(text.find("Bitmap Index Scan on order_"), std::string::npos) << text << Describe(*g);
  }
  (void)conn_->Exec(fmt::format(R"(RESET enable_seqscan;
      DROP INDEX {0}.order_ttext; DROP INDEX {0}.order_tvarchar; DROP INDEX {0}.order_tint)",
                                kPgSchema));
}

}  // namespace
}  // namespace palimbra::dbtest
