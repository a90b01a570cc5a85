// Exact find requests of the document back end: filter shapes per operator,
// the merging of AND nodes, guards under NOT, and the request around them.
#include "gen/mongo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/records.h"
#include "gen/tree_builders.h"
#include "json/reader.h"
#include "json/writer.h"
#include "text/time.h"

namespace palimbra::gen {
namespace {

using namespace gentest;

// Checks the MongoDB generator by comparing its encoded output, character by character, with
// expected JSON or error text. Tables of hand-built condition trees go through RunFilterCases and
// FilterOf, the request tests compare the whole document through DocOf, and two tests call
// mergeOperatorDocs and foldElemMatches directly. The filter tests share this field list, so
// editing an entry can shift many expectations: status must stay indexed for the ordering cases,
// and sku, qty and note must share one elemMatch array for folding. Field names such as "other",
// "a" and "b" are absent from it and act as unknown fields.
constexpr const char* kFields = R"({"entity":"orders","fields":[
  {"name":"status","type":"string","indexed":true,"priority":9},
  {"name":"region","type":"string","caseInsensitive":true},
  {"name":"code","type":"string","valueCase":"upper"},
  {"name":"kind","type":"enum","values":["a","b"]},
  {"name":"amount","type":"number"},
  {"name":"active","type":"boolean"},
  {"name":"created","type":"date"},
  {"name":"tags","type":"array"},
  {"name":"scores","type":"array","itemType":"number"},
  {"name":"customer","type":"string","mapping":{"mongo":"cust.name"}},
  {"name":"sku","type":"string","elemMatch":"items","mapping":{"mongo":"items.sku"}},
  {"name":"qty","type":"number","elemMatch":"items","mapping":{"mongo":"items.qty"}},
  {"name":"note","type":"string","elemMatch":"items","mapping":{"mongo":"items.note"},"caseInsensitive":true}]})";

// Pins the clock so that relative dates resolve to the same instant on every run. With Now at
// 2024-03-10T12:00:00.5Z, seven days back is 2024-03-03T12:00:00.5Z, the value OperatorShapes
// expects.
GenOptions At(std::string_view rfc3339) {
  GenOptions o;
  o.Now = text::ParseRFC3339(rfc3339);
  // Non-fatal on purpose of the return value: the function still has to hand back options, so an
  // unparsable time is reported here and the caller carries on with Now empty.
  EXPECT_TRUE(o.Now.has_value()) << rfc3339;
  return o;
}

// Turns an encoding failure into ordinary text, so a comparison against expected JSON fails with
// the reason shown instead of dereferencing an empty result.
std::string Text(const json::Value& v) {
  auto s = json::Encode(v);
  return s ? *s : "unencodable: " + s.error().message();
}

// The whole request as written, or the error text.
std::string DocOf(const config::Config& cfg, const ast::Query& q,
                  const GenOptions& opts = At("2024-03-10T12:00:00.5Z")) {
  // Failures come back with an "error: " prefix rather than stopping the test, which lets one
  // EXPECT_EQ cover both successful requests and refusals.
  auto r = MongoGenerator().Generate(q, cfg, opts);
  if (!r) return "error: " + r.error().message();
  if (!r->Doc) return "no document";
  return Text(*r->Doc);
}

// Only the filter, or the error text.
std::string FilterOf(const config::Config& cfg, ast::ConditionPtr filter) {
  // Wraps the condition in a minimal query, since the generator only accepts whole requests, and
  // uses the same fixed clock as DocOf so that relative dates agree between the two helpers.
  auto r = MongoGenerator().Generate(Query("orders", std::move(filter)), cfg, At("2024-03-10T12:00:00.5Z"));
  if (!r) return "error: " + r.error().message();
  const json::Value* f = r->Doc->Find("filter");
  return f ? Text(*f) : "no filter";
}

// One row of a filter table. The want text is either the encoded filter or the "error: ..." string
// from FilterOf, and it is matched exactly, so key order and escaping count.
struct FilterCase {
  std::string name;
  ast::ConditionPtr filter;
  std::string want;
};

void RunFilterCases(const config::Config& cfg, const std::vector<FilterCase>& cases) {
  for (const FilterCase& c : cases) {
    // Adds the row's name to any failure below; since the check is an EXPECT, a failing row does
    // not keep the later ones from running.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FilterOf(cfg, c.filter), c.want);
  }
}

// One row per operator, plus the value conversions. Negative operators list null because MongoDB's
// $ne and $nin also match documents that lack the field; hence notEquals "closed" becomes $nin
// ["closed", null]. Date operands are normalised to UTC, so 10:00+02:00 is written as 08:00Z,
// while text that does not parse as a date passes through unchanged, alone or inside a list. For
// contains, the field type decides: a regex on text, plain membership on an array.
TEST(MongoFilterTest, OperatorShapes) {
  auto cfg = LoadConfig(kFields);
  RunFilterCases(
      *cfg,
      {
          {"equals", Cmp("status", "equals", Str("open")), R"({"status":"open"})"},
          {"equals number", Cmp("amount", "equals", Num(5)), R"({"amount":5})"},
          {"equals boolean", Cmp("active", "equals", Bool(true)), R"({"active":true})"},
          {"mapped path", Cmp("customer", "equals", Str("ann")), R"({"cust.name":"ann"})"},
          {"unknown field keeps its name and the value's type", Cmp("other", "equals", Num(2)), R"({"other":2})"},
          {"notEquals excludes null and missing", Cmp("status", "notEquals", Str("closed")),
           R"({"status":{"$nin":["closed",null]}})"},
          {"gt", Cmp("amount", "gt", Num(100)), R"({"amount":{"$gt":100}})"},
          {"gte", Cmp("amount", "gte", Num(1.5)), R"({"amount":{"$gte":1.5}})"},
          {"lt", Cmp("amount", "lt", Num(-3)), R"({"amount":{"$lt":-3}})"},
          {"lte", Cmp("amount", "lte", Num(0)), R"({"amount":{"$lte":0}})"},
          {"after is inclusive", Cmp("created", "after", Date("2024-01-15")),
           R"({"created":{"$gte":"2024-01-15T00:00:00Z"}})"},
          {"before is inclusive, offset converted to UTC", Cmp("created", "before", Date("2024-03-01T10:00:00+02:00")),
           R"({"created":{"$lte":"2024-03-01T08:00:00Z"}})"},
          {"between dates", Cmp("created", "between", List({S("2024-01-01"), S("2024-01-31")})),
           R"({"created":{"$gte":"2024-01-01T00:00:00Z","$lte":"2024-01-31T00:00:00Z"}})"},
          {"between numbers", Cmp("amount", "between", List({N(1), N(9)})), R"({"amount":{"$gte":1,"$lte":9}})"},
          {"in", Cmp("status", "in", List({S("a"), S("b")})), R"({"status":{"$in":["a","b"]}})"},
          {"notIn adds null", Cmp("amount", "notIn", List({N(1), N(2)})), R"({"amount":{"$nin":[1,2,null]}})"},
          {"contains on text is always case-insensitive", Cmp("status", "contains", Str("a.b")),
           R"({"status":{"$options":"i","$regex":"a\\.b"}})"},
          {"contains on an array field is membership", Cmp("tags", "contains", Str("red")), R"({"tags":"red"})"},
          {"contains on a number array converts by item type", Cmp("scores", "contains", Num(3)), R"({"scores":3})"},
          {"startsWith", Cmp("status", "startsWith", Str("a.b")), R"({"status":{"$regex":"^a\\.b"}})"},
          {"endsWith", Cmp("status", "endsWith", Str("(x)")), R"({"status":{"$regex":"\\(x\\)$"}})"},
          {"regex as written", Cmp("status", "regex", Str("^o.*n$")), R"({"status":{"$regex":"^o.*n$"}})"},
          {"containsAll", Cmp("tags", "containsAll", List({S("x"), S("y")})), R"({"tags":{"$all":["x","y"]}})"},
          {"containsAny", Cmp("tags", "containsAny", List({S("x")})), R"({"tags":{"$in":["x"]}})"},
          {"isNull", Cmp("status", "isNull"), R"({"status":null})"},
          {"isNotNull", Cmp("status", "isNotNull"), R"({"status":{"$ne":null}})"},
          {"date text that is no date stays text", Cmp("created", "equals", Date("03/01/2024")),
           R"({"created":"03/01/2024"})"},
          {"relative date keeps the fraction", Cmp("created", "gte", Rel(-7, "day")),
           R"({"created":{"$gte":"2024-03-03T12:00:00.5Z"}})"},
          {"date list elements are parsed, other elements kept",
           Cmp("created", "in", List({S("2024-01-15"), S("soon"), N(3), S("2024-01-15T10:00:00+02:00")})),
           R"({"created":{"$in":["2024-01-15T00:00:00Z","soon",3,"2024-01-15T08:00:00Z"]}})"},
          {"enum", Cmp("kind", "equals", Val("enum", S("a"))), R"({"kind":"a"})"},
          {"characters that HTML would read are escaped", Cmp("status", "equals", Str("<&>")),
           R"({"status":"\u003c\u0026\u003e"})"},
      });
}

// Case-insensitive equality is written as a regex, so the operand must be escaped and anchored:
// without ^ and $, "eu" would also match "neu". MongoDB does not accept $regex documents inside
// $in, hence one $or branch per value. A $not also matches a missing field, so notEquals and notIn
// add a null check, one for the whole list. The valueCase rule rewrites the operand instead, "ab"
// to "AB", but leaves regex patterns alone, where a change of case could alter the meaning, as
// with \d and \D.
TEST(MongoFilterTest, CaseRules) {
  auto cfg = LoadConfig(kFields);
  RunFilterCases(
      *cfg,
      {
          {"equals anchored and escaped", Cmp("region", "equals", Str("A.B")),
           R"({"region":{"$options":"i","$regex":"^A\\.B$"}})"},
          {"every metacharacter quoted", Cmp("region", "equals", Str(R"(\.+*?()|[]{}^$-)")),
           R"({"region":{"$options":"i","$regex":"^\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$-$"}})"},
          {"notEquals", Cmp("region", "notEquals", Str("eu")),
           R"({"region":{"$ne":null,"$not":{"$options":"i","$regex":"^eu$"}}})"},
          {"in", Cmp("region", "in", List({S("eu"), S("us")})),
           R"({"$or":[{"region":{"$options":"i","$regex":"^eu$"}},{"region":{"$options":"i","$regex":"^us$"}}]})"},
          {"notIn", Cmp("region", "notIn", List({S("eu"), S("us")})),
           R"({"$and":[{"region":{"$not":{"$options":"i","$regex":"^eu$"}}},)"
           R"({"region":{"$not":{"$options":"i","$regex":"^us$"}}},{"region":{"$ne":null}}]})"},
          {"startsWith carries the option", Cmp("region", "startsWith", Str("e")),
           R"({"region":{"$options":"i","$regex":"^e"}})"},
          {"endsWith carries the option", Cmp("region", "endsWith", Str("u")),
           R"({"region":{"$options":"i","$regex":"u$"}})"},
          {"regex carries no option", Cmp("region", "regex", Str("^e")), R"({"region":{"$regex":"^e"}})"},
          {"ordering stays exact", Cmp("region", "gt", Str("m")), R"({"region":{"$gt":"m"}})"},
          {"value case on equals", Cmp("code", "equals", Str("ab")), R"({"code":"AB"})"},
          {"value case on in", Cmp("code", "in", List({S("a"), S("b")})), R"({"code":{"$in":["A","B"]}})"},
          {"value case on contains", Cmp("code", "contains", Str("ab")), R"({"code":{"$options":"i","$regex":"AB"}})"},
          {"value case on startsWith, no option", Cmp("code", "startsWith", Str("ab")), R"({"code":{"$regex":"^AB"}})"},
          {"value case not on regex", Cmp("code", "regex", Str("ab")), R"({"code":{"$regex":"ab"}})"},
      });
}

// An AND is flattened into one document only while the children's keys differ; a repeated key, be
// it amount or $or, needs an explicit $and or one condition would replace the other. NOT becomes
// $nor, which also matches documents without the field, so a plain comparison gets a $ne null
// guard. Null tests go without: adding the guard to NOT isNotNull would leave a filter that
// matches nothing. The guard depends on the condition node, not the rendered filter: NOT over a
// one-child AND stays unguarded although that AND renders as its child.
TEST(MongoFilterTest, LogicalNodes) {
  auto cfg = LoadConfig(kFields);
  RunFilterCases(
      *cfg,
      {
          {"AND of distinct fields is one document",
           And({Cmp("amount", "gt", Num(100)), Cmp("status", "equals", Str("open"))}),
           R"({"amount":{"$gt":100},"status":"open"})"},
          {"AND with one field twice keeps both, indexed first",
           And({Cmp("amount", "gt", Num(100)), Cmp("amount", "lt", Num(500))}),
           R"({"$and":[{"amount":{"$gt":100}},{"amount":{"$lt":500}}]})"},
          {"AND of two ORs collides on $or",
           And({Or({Cmp("a", "equals", Num(1)), Cmp("b", "equals", Num(2))}),
                Or({Cmp("c", "equals", Num(3)), Cmp("d", "equals", Num(4))})}),
           R"({"$and":[{"$or":[{"a":1},{"b":2}]},{"$or":[{"c":3},{"d":4}]}]})"},
          {"AND with one child is that child", And({Cmp("amount", "gt", Num(1))}), R"({"amount":{"$gt":1}})"},
          {"OR keeps emission order: indexed status first",
           Or({Cmp("amount", "gt", Num(1)), Cmp("status", "equals", Str("x"))}),
           R"({"$or":[{"status":"x"},{"amount":{"$gt":1}}]})"},
          {"NOT of a comparison is guarded", Not(Cmp("status", "equals", Str("open"))),
           R"({"$and":[{"$nor":[{"status":"open"}]},{"status":{"$ne":null}}]})"},
          {"guard uses the mapped path", Not(Cmp("customer", "equals", Str("x"))),
           R"({"$and":[{"$nor":[{"cust.name":"x"}]},{"cust.name":{"$ne":null}}]})"},
          {"NOT isNull is not guarded", Not(Cmp("status", "isNull")), R"({"$nor":[{"status":null}]})"},
          {"NOT isNotNull is not guarded", Not(Cmp("status", "isNotNull")), R"({"$nor":[{"status":{"$ne":null}}]})"},
          {"NOT over a group is not guarded", Not(And({Cmp("status", "equals", Str("a"))})),
           R"({"$nor":[{"status":"a"}]})"},
          {"NOT of an element match is not guarded", Not(Cmp("sku", "equals", Str("A"))),
           R"({"$nor":[{"items":{"$elemMatch":{"sku":"A"}}}]})"},
      });
}

// Conditions on one array must be met by the same element, so within an AND they share a single
// $elemMatch; two separate ones could be satisfied by different elements. Inside it, operators on
// one field merge while their keys differ: $gte 1 and $lte 9 become one document. On a clash the
// later condition moves to an inner $and, so $gte 1 stays under qty and $gte 2 goes into the list.
// If the first condition already brought an $and, the later one is appended to that list whole, as
// the two notIn conditions show. Branches of an OR are never folded.
TEST(MongoFilterTest, ElementMatches) {
  auto cfg = LoadConfig(kFields);
  RunFilterCases(*cfg,
                 {
                     {"single", Cmp("sku", "equals", Str("A")), R"({"items":{"$elemMatch":{"sku":"A"}}})"},
                     {"folded in one AND", And({Cmp("sku", "equals", Str("A")), Cmp("qty", "gt", Num(2))}),
                      R"({"items":{"$elemMatch":{"qty":{"$gt":2},"sku":"A"}}})"},
                     {"folded next to other keys",
                      And({Cmp("sku", "equals", Str("A")), Cmp("amount", "gt", Num(1)), Cmp("qty", "gt", Num(2))}),
                      R"({"amount":{"$gt":1},"items":{"$elemMatch":{"qty":{"$gt":2},"sku":"A"}}})"},
                     {"bounds merge", And({Cmp("qty", "gte", Num(1)), Cmp("qty", "lte", Num(9))}),
                      R"({"items":{"$elemMatch":{"qty":{"$gte":1,"$lte":9}}}})"},
                     {"same bound twice overflows", And({Cmp("qty", "gte", Num(1)), Cmp("qty", "gte", Num(2))}),
                      R"({"items":{"$elemMatch":{"$and":[{"qty":{"$gte":2}}],"qty":{"$gte":1}}}})"},
                     {"two equalities overflow", And({Cmp("sku", "equals", Str("A")), Cmp("sku", "equals", Str("B"))}),
                      R"({"items":{"$elemMatch":{"$and":[{"sku":"B"}],"sku":"A"}}})"},
                     {"inside OR they stay apart", Or({Cmp("sku", "equals", Str("A")), Cmp("qty", "gt", Num(2))}),
                      R"({"$or":[{"items":{"$elemMatch":{"sku":"A"}}},{"items":{"$elemMatch":{"qty":{"$gt":2}}}}]})"},
                     {"case-insensitive in inside", Cmp("note", "in", List({S("x")})),
                      R"({"items":{"$elemMatch":{"$or":[{"note":{"$options":"i","$regex":"^x$"}}]}}})"},
                     {"overflow joins an existing $and list",
                      And({Cmp("note", "notIn", List({S("x")})), Cmp("note", "notIn", List({S("y")}))}),
                      R"({"items":{"$elemMatch":{"$and":[{"note":{"$not":{"$options":"i","$regex":"^x$"}}},)"
                      R"({"note":{"$ne":null}},)"
                      R"({"$and":[{"note":{"$not":{"$options":"i","$regex":"^y$"}}},{"note":{"$ne":null}}]}]}}})"},
                 });
}

TEST(MongoMergeTest, OperatorDocuments) {
  // Returns an empty value after reporting bad input, so a typing mistake in the table shows up as
  // a failed check and not as a dereference of a failed parse.
  auto parse = [](std::string_view s) {
    auto v = json::Parse(s);
    EXPECT_TRUE(v) << s;
    return v ? *v : json::Value();
  };
  struct Case {
    std::string a, b, want;  // want empty: no merge
  };
  // Merging needs two non-empty operator documents with no key in common. The refusals cover each
  // condition in turn: a shared $gte, a plain key beside an operator, an empty document and a bare
  // scalar. In the last row the merged keys come out sorted, with $lt between $in and $ne, rather
  // than in the order they were joined.
  const std::vector<Case> cases = {
      {R"({"$gt":5})", R"({"$lt":9})", R"({"$gt":5,"$lt":9})"},
      {R"({"$gte":1})", R"({"$gte":2})", ""},
      {R"({"$gt":1})", R"({"x":2})", ""},
      {R"({})", R"({"$lt":2})", ""},
      {R"(5)", R"({"$lt":2})", ""},
      {R"({"$in":[1],"$ne":null})", R"({"$lt":2})", R"({"$in":[1],"$lt":2,"$ne":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    auto m = mergeOperatorDocs(parse(c.a), parse(c.b));
    if (c.want.empty()) {
      EXPECT_FALSE(m.has_value());
    } else {
      // Fatal, unlike the other checks in this loop, because the next line dereferences the
      // result.
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(Text(*m), c.want);
    }
  }
}

// Folding joins later matches on an array into the first one and leaves everything else where it
// was. In the second row the last document's condition on r moves into the x document at the
// front, the list shrinks from four entries to three, and y keeps its place after a. Documents
// that do not have the exact element-match form neither absorb others nor get absorbed.
TEST(MongoMergeTest, FoldElemMatchesKeepsFirstPlacePerArray) {
  struct Case {
    std::string in, want;  // a list of documents each
  };
  const std::vector<Case> cases = {
      {R"([{"a":1},{"b":2}])", R"([{"a":1},{"b":2}])"},
      {R"([{"x":{"$elemMatch":{"p":1}}},{"a":1},{"y":{"$elemMatch":{"q":1}}},{"x":{"$elemMatch":{"r":{"$gt":2}}}}])",
       R"([{"x":{"$elemMatch":{"p":1,"r":{"$gt":2}}}},{"a":1},{"y":{"$elemMatch":{"q":1}}}])"},
      // Not an element match: a second operator beside it, or no document inside.
      {R"([{"x":{"$elemMatch":{"p":1},"$size":2}},{"x":{"$elemMatch":{"p":2}}}])",
       R"([{"x":{"$elemMatch":{"p":1},"$size":2}},{"x":{"$elemMatch":{"p":2}}}])"},
      {R"([{"x":{"$elemMatch":5}},{"x":{"$elemMatch":{"p":2}}}])",
       R"([{"x":{"$elemMatch":5}},{"x":{"$elemMatch":{"p":2}}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto in = json::Parse(c.in);
    ASSERT_TRUE(in);
    std::vector<json::Value> docs;
    for (const json::Value& d : in->items()) {
      // Parsed objects keep document order; generated documents are maps.
      json::Value m = json::Value::Map();
      // Only the outer object is rebuilt as a map; the values beneath it are taken over as parsed,
      // in document order.
      for (const json::Member& mem : d.members()) m.Set(mem.first, mem.second);
      docs.push_back(std::move(m));
    }
    EXPECT_EQ(Text(json::Value::Array(foldElemMatches(std::move(docs)))), c.want);
  }
}

// Exact messages for trees the generator must refuse. Children are rendered before the logical
// operator is judged, so XOR over a "like" condition reports "like". Case-insensitive fields
// demand strings because their values become regex text. The two large relative dates hit separate
// limits: 1000001 days exceeds the allowed magnitude, whereas 1000000 years is within it but lands
// in 2024 + 1000000 = 1002024, past the last year that can be written.
TEST(MongoFilterTest, Failures) {
  auto cfg = LoadConfig(kFields);
  // Sets the condition's type by hand, to reach the branch for a type the generator does not know.
  auto odd = [](std::string type) {
    auto c = std::make_shared<ast::Condition>();
    c->Type = std::move(type);
    return ast::ConditionPtr(c);
  };
  RunFilterCases(
      *cfg,
      {
          {"unknown type", odd("leaf"), R"(error: mongo: unknown condition type "leaf")"},
          {"no children", Logic("AND", {}), R"(error: mongo: logical "AND" has no children)"},
          {"NOT with two", Logic("NOT", {Cmp("a", "isNull"), Cmp("b", "isNull")}),
           "error: mongo: NOT must have exactly one child, got 2"},
          {"nil child", Or({Cmp("a", "isNull"), nullptr}), R"(error: mongo: logical "OR" has a nil child)"},
          {"unknown logical op after its children", Logic("XOR", {Cmp("a", "isNull")}),
           R"(error: mongo: unknown logical operator "XOR")"},
          {"a child's failure comes first", Logic("XOR", {Cmp("a", "like", Str("x"))}),
           R"(error: mongo: unsupported operator "like")"},
          {"unknown operator", Cmp("status", "like", Str("x")), R"(error: mongo: unsupported operator "like")"},
          {"missing value", Cmp("status", "equals"), "error: mongo: predicate requires a value"},
          {"text operator without value", Cmp("status", "startsWith"),
           R"(error: mongo: operator "startsWith" requires a value)"},
          {"text operator with a number", Cmp("status", "regex", Num(1)),
           R"(error: mongo: operator "regex" requires a string value)"},
          {"case-insensitive equals with a number", Cmp("region", "equals", Num(1)),
           R"(error: mongo: operator "equals" requires a string value)"},
          {"case-insensitive in with a number", Cmp("region", "in", List({S("x"), N(3)})),
           R"(error: mongo: caseInsensitive field "region" requires string values, got float64)"},
          {"case-insensitive notIn with a boolean", Cmp("region", "notIn", List({B(true)})),
           R"(error: mongo: caseInsensitive field "region" requires string values, got bool)"},
          {"between needs two", Cmp("amount", "between", List({N(1), N(2), N(3)})),
           R"(error: mongo: operator "between" requires exactly 2 values, got 3)"},
          {"empty in", Cmp("amount", "in", List({})), R"(error: mongo: operator "in" requires at least one value)"},
          {"in with a scalar", Cmp("amount", "in", Str("x")), R"(error: mongo: operator "in" requires an array value)"},
          {"operator document as a list element", Cmp("tags", "containsAll", List({json::Value::Map()})),
           R"(error: mongo: operator "containsAll" element 0 is a JSON object; list elements must be texts, )"
           "numbers or booleans"},
          {"relative date unit", Cmp("created", "gte", Rel(1, "days")),
           R"(error: mongo: relative date has unknown unit "days" (expected one of: minute, hour, day, week, month, year))"},
          {"relative date range", Cmp("created", "gte", Rel(1000001, "day")),
           "error: mongo: relative date amount 1000001 is out of range (max magnitude 1000000)"},
          {"relative date beyond year 9999", Cmp("created", "gte", Rel(1000000, "year")),
           "error: mongo: relative date resolves to the year 1002024, outside the years 0000 to 9999 that an RFC 3339 "
           "timestamp can express"},
      });
}

// Covers everything around the filter. A query without a condition still carries an empty filter
// document, and the projection, sort and paging members appear only when there is something to put
// in them.
TEST(MongoRequestTest, CollectionProjectionSortPaging) {
  // The status field is stored as "st", so a projection or sort that skipped the mapping would
  // show up. The field "ghost", used further down, is left out and keeps its own name.
  const std::string fields = R"("fields":[{"name":"id","type":"number"},
    {"name":"status","type":"string","mapping":{"mongo":"st"}}])";
  struct Case {
    std::string name;
    std::string backends;
    std::string want;
  };
  // The collection name comes from the mongo block's non-empty sources and otherwise falls back to
  // the entity name; an empty string counts as not set.
  const std::vector<Case> cases = {
      {"entity without a block", "{}", R"({"collection":"orders","filter":{}})"},
      {"collection", R"({"mongo":{"collection":"orders_v2"}})", R"({"collection":"orders_v2","filter":{}})"},
      {"table serves too", R"({"mongo":{"table":"t"}})", R"({"collection":"t","filter":{}})"},
      {"empty sources fall back", R"({"mongo":{"collection":"","name":""}})", R"({"collection":"orders","filter":{}})"},
      {"another back end's block is not read", R"({"sql":{"table":"sql_orders"}})",
       R"({"collection":"orders","filter":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadConfig(R"({"entity":"orders",)" + fields + R"(,"backends":)" + c.backends + "}");
    EXPECT_EQ(DocOf(*cfg, Query("orders")), c.want);
  }

  // The query below sets no limit at first, so the default of 25 is what appears in the expected
  // request.
  auto cfg = LoadConfig(R"({"entity":"orders",)" + fields + R"(,"defaults":{"limit":25}})");
  auto q = Query("orders", Cmp("id", "gt", Num(1)));
  q.Select = {"status", "id", "ghost"};
  // Directions are accepted in either letter case, and an empty one means ascending: the three
  // entries give -1, 1 and 1.
  q.Sort = {{"status", "desc"}, {"id", "ASC"}, {"ghost", ""}};
  q.Offset = 50;
  // The request's own members keep their documented order.
  EXPECT_EQ(DocOf(*cfg, q),
            R"({"collection":"orders","filter":{"id":{"$gt":1}},"projection":{"ghost":1,"id":1,"st":1},)"
            R"("sort":[{"field":"st","order":-1},{"field":"id","order":1},{"field":"ghost","order":1}],)"
            R"("limit":25,"skip":50})");
  // A direction outside the vocabulary is refused, as on every back end.
  q.Sort.push_back({"id", "sideways"});
  EXPECT_EQ(DocOf(*cfg, q), R"(error: mongo: invalid sort direction "sideways" (use ASC or DESC))");
  // An explicit zero differs from an unset limit: it switches off the default of 25, and no limit
  // member is written. Clearing the sort below also removes the invalid direction that made the
  // previous request fail.
  q.Limit = 0;
  q.Offset = 0;
  q.Sort.clear();
  EXPECT_EQ(DocOf(*cfg, q),
            R"({"collection":"orders","filter":{"id":{"$gt":1}},"projection":{"ghost":1,"id":1,"st":1}})");
}

// Without a Select, the projection is derived from the returnable fields, and it is needed as soon
// as one field is marked otherwise. Here a is left out while b appears under its mapped path x.b.
TEST(MongoRequestTest, ProjectionFollowsReturnableFields) {
  auto hidden = LoadConfig(R"({"entity":"o","fields":[{"name":"a","type":"number","returnable":false},
    {"name":"b","type":"string","mapping":{"mongo":"x.b"}},{"name":"c","type":"number"}]})");
  EXPECT_EQ(DocOf(*hidden, Query("o")), R"({"collection":"o","filter":{},"projection":{"c":1,"x.b":1}})");
  // With nothing returnable the generator must fail, since MongoDB treats an empty projection as a
  // request for all fields.
  auto none = LoadConfig(R"({"entity":"o","fields":[{"name":"a","type":"number","returnable":false}]})");
  EXPECT_EQ(DocOf(*none, Query("o")),
            "error: generate mongo: no returnable fields: the config marks every field returnable:false, so the "
            "projection would be empty");
  // A non-empty Select takes the place of the derived projection, so the error above does not
  // arise for the same config.
  auto q = Query("o");
  q.Select = {"a"};
  EXPECT_EQ(DocOf(*none, q), R"({"collection":"o","filter":{},"projection":{"a":1}})");
}

TEST(MongoRequestTest, ResultCarriesBackendAndWarnings) {
  auto cfg = LoadConfig(R"({"entity":"o","fields":[{"name":"a","type":"number"},
    {"name":"b","type":"number","indexed":true}]})");
  // Fetches the generator by name, which also checks its registration. No clock is set because the
  // tree holds no relative dates. Field a is filtered on twice but must give one warning, and the
  // indexed b none.
  auto r = DefaultRegistry().Get("mongo")->Generate(
      Query("o", And({Cmp("a", "gt", Num(1)), Or({Cmp("a", "lt", Num(9)), Cmp("b", "equals", Num(2))})})), *cfg,
      GenOptions{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Backend, "mongo");
  EXPECT_TRUE(r->SQL.empty());
  EXPECT_TRUE(r->Args.empty());
  EXPECT_EQ(r->Warnings, std::vector<std::string>{R"(filtering on non-indexed field "a" may be slow)"});
}

// Trees built in code have no depth limit; no depth may crash generation.
TEST(MongoRequestTest, DeepNestingGenerates) {
  auto cfg = LoadConfig(kFields);
  constexpr int kDepth = 60000;
  ast::ConditionPtr node = Cmp("status", "equals", Str("x"));
  // Alternates the two wrappers, OR for even i and NOT for odd. The innermost wrapper (i = 0) is
  // an OR, so no NOT sits directly on the comparison and no null guard adds a second condition. A
  // one-child OR also keeps its list, unlike a one-child AND, so each level stays countable.
  for (int i = 0; i < kDepth; ++i) node = (i % 2) ? Not(node) : Or({node});
  auto r = MongoGenerator().Generate(Query("orders", node), *cfg, GenOptions{});
  ASSERT_TRUE(r) << r.error().message();
  // Walk down (and take apart, so that nothing is destroyed recursively):
  // every level is a document with one key holding a one-element list.
  json::Value cur = std::move(*r->Doc->Find("filter"));
  r->Doc.reset();
  // Runs from the last wrapper added to the first, because the outermost level was built last: i =
  // 59999 is odd and must show $nor.
  for (int i = kDepth - 1; i >= 0; --i) {
    ASSERT_EQ(cur.members().size(), 1u) << i;
    EXPECT_EQ(cur.members()[0].first, (i % 2) ? "$nor" : "$or");
    ASSERT_EQ(cur.members()[0].second.items().size(), 1u) << i;
    // The child is moved to a separate value first, because it lives inside cur; assigning it
    // directly would overwrite the value that owns it.
    json::Value next = std::move(cur.members()[0].second.items()[0]);
    cur = std::move(next);
  }
  EXPECT_EQ(Text(cur), R"({"status":"x"})");
  // Frees the condition tree one level at a time. Holding the child before node lets go of its
  // parent keeps the child alive, so releasing a parent does not set off a chain of 60000 nested
  // destructors. The loop ends at the comparison, whose type is not "logical".
  while (node->Type == "logical") {
    ast::ConditionPtr next = node->Children[0];
    node = std::move(next);
  }
}

}  // namespace
}  // namespace palimbra::gen
