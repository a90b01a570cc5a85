// Generated find requests run by a real in-memory MongoDB query engine
// (Node.js, tests/js) over sample documents: each tree must select exactly
// the documents its meaning selects. A request the engine rejects, or one
// that selects differently, is a generator fault.
#include "support/mongo_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gen/mongo.h"
#include "gen/tree_builders.h"
#include "json/reader.h"
#include "text/time.h"

namespace palimbra::gen {
namespace {

using namespace gentest;
namespace fs = std::filesystem;

// A default limit of 0 keeps requests unlimited, so a case sees every matching document unless it
// sets its own limit. sku, qty and note share the array items, which makes conditions on them in
// one AND apply to the same element.
constexpr const char* kConfig = R"({"entity":"orders","defaults":{"limit":0},"fields":[
  {"name":"status","type":"string","indexed":true},
  {"name":"region","type":"string","caseInsensitive":true},
  {"name":"code","type":"string","valueCase":"upper"},
  {"name":"amount","type":"number"},
  {"name":"active","type":"boolean"},
  {"name":"created","type":"date"},
  {"name":"tags","type":"array"},
  {"name":"scores","type":"array","itemType":"number"},
  {"name":"customer","type":"string","mapping":{"mongo":"cust.name"}},
  {"name":"sku","type":"string","elemMatch":"items","mapping":{"mongo":"items.sku"}},
  {"name":"qty","type":"number","elemMatch":"items","mapping":{"mongo":"items.qty"}},
  {"name":"note","type":"string","elemMatch":"items","mapping":{"mongo":"items.note"},"caseInsensitive":true}]})";

// Missing fields and explicit nulls for the guards, mixed case for the
// case-insensitive fields, arrays of sub-documents for element matches,
// and a timestamp with a fraction.
constexpr const char* kDocs = R"docs([
  {"_id":1,"status":"open","region":"EU","code":"AB","amount":100,"active":true,
   "created":"2024-01-15T00:00:00Z","tags":["red","blue"],"scores":[1,3],"cust":{"name":"Ann"},
   "items":[{"sku":"A","qty":1,"note":"Gift"},{"sku":"B","qty":5}]},
  {"_id":2,"status":"closed","region":"eu","code":"CD","amount":250.5,"active":false,
   "created":"2024-02-20T10:30:00.25Z","tags":["green"],"cust":{"name":"Bob"},
   "items":[{"sku":"A","qty":7},{"sku":"C","qty":2,"note":"gift wrap"}]},
  {"_id":3,"status":null,"region":"US","amount":50,"created":"2024-03-05T08:00:00Z","tags":[],
   "items":[{"sku":"B","qty":3}]},
  {"_id":4,"region":"u.s","amount":500,"active":true,"created":"2023-12-31T23:59:59Z","tags":["red"],
   "items":[]},
  {"_id":5,"status":"Open","region":null,"code":"AB.X","amount":0,"created":"2024-03-09T12:00:00Z",
   "cust":{"name":null},"items":[{"sku":"D","qty":9,"note":"(x)"
}]
},
  {"_id":6,"status":"open.x","region":"Eu","code":"XAB","amount":-3,
   "items":[{"sku":"A","qty":2},{"sku":"B","qty":9}]}
])docs";

// One tree with the documents it must select. The results are matched with these cases by
// position, and the name serves only for messages.
struct EngineCase {
  std::string name;
  ast::Query query;
  // The comparison is exact, order included. Cases without a sort list their ids in the order of
  // the sample documents.
  std::vector<int> ids;                // in the order returned
  // The default lets most rows end after their ids; only a projection case needs to name the
  // members that come back.
  std::vector<std::string> keys = {};  // checked when not empty
};

// A null filter is allowed and gives a request that selects all documents.
ast::Query Q(ast::ConditionPtr filter) { return Query("orders", std::move(filter)); }

std::vector<EngineCase> Cases() {
  // Expected ids follow from the sample documents. Status notEquals open gives 2, 5 and 6:
  // document 3 holds null, 4 has no status, and "Open" in 5 differs by case. The relative date
  // counts seven days back from March 10 at noon, so March 5 and March 9 qualify. For sku A with
  // qty above 2, only document 2 has one element with both, A with 7; document 1 has A with 1 and
  // B with 5, and document 6 has A with 2 and B with 9.
  std::vector<EngineCase> cs = {
      {"equals", Q(Cmp("status", "equals", Str("open"))), {1}},
      {"notEquals skips null and missing", Q(Cmp("status", "notEquals", Str("open"))), {2, 5, 6}},
      {"NOT equals skips null and missing", Q(Not(Cmp("status", "equals", Str("open")))), {2, 5, 6}},
      {"NOT isNull", Q(Not(Cmp("status", "isNull"))), {1, 2, 5, 6}},
      {"isNull takes null and missing", Q(Cmp("status", "isNull")), {3, 4}},
      {"isNotNull", Q(Cmp("status", "isNotNull")), {1, 2, 5, 6}},
      {"regex", Q(Cmp("status", "regex", Str("^o.*n"))), {1, 6}},
      {"in", Q(Cmp("status", "in", List({S("open"), S("closed")}))), {1, 2}},
      {"notIn skips null and missing", Q(Cmp("status", "notIn", List({S("open")}))), {2, 5, 6}},
      {"contains ignores case", Q(Cmp("status", "contains", Str("pen"))), {1, 5, 6}},
      {"startsWith escapes the dot", Q(Cmp("status", "startsWith", Str("open."))), {6}},
      {"startsWith keeps case", Q(Cmp("status", "startsWith", Str("Op"))), {5}},
      {"ci equals", Q(Cmp("region", "equals", Str("eu"))), {1, 2, 6}},
      {"ci equals escapes the dot", Q(Cmp("region", "equals", Str("U.S"))), {4}},
      {"ci notEquals skips null", Q(Cmp("region", "notEquals", Str("eu"))), {3, 4}},
      {"ci in", Q(Cmp("region", "in", List({S("eu"), S("us")}))), {1, 2, 3, 6}},
      {"ci notIn skips null", Q(Cmp("region", "notIn", List({S("eu")}))), {3, 4}},
      {"ci NOT equals skips null", Q(Not(Cmp("region", "equals", Str("us")))), {1, 2, 4, 6}},
      {"value case on endsWith", Q(Cmp("code", "endsWith", Str("ab"))), {1, 6}},
      {"value case on equals", Q(Cmp("code", "equals", Str("ab.x"))), {5}},
      {"value case on contains", Q(Cmp("code", "contains", Str("b.x"))), {5}},
      {"gt", Q(Cmp("amount", "gt", Num(100))), {2, 4}},
      {"between numbers", Q(Cmp("amount", "between", List({N(50), N(250.5)}))), {1, 2, 3}},
      {"lte", Q(Cmp("amount", "lte", Num(0))), {5, 6}},
      {"after is inclusive", Q(Cmp("created", "after", Date("2024-02-20"))), {2, 3, 5}},
      {"before is inclusive", Q(Cmp("created", "before", Date("2024-01-15"))), {1, 4}},
      {"relative date", Q(Cmp("created", "gte", Rel(-7, "day"))), {3, 5}},
      {"between with a fraction",
       Q(Cmp("created", "between", List({S("2024-02-20T10:30:00.25Z"), S("2024-03-05")}))),
       {2}},
      {"equals with an offset", Q(Cmp("created", "equals", Date("2024-02-20T12:30:00.25+02:00"))), {2}},
      {"date in list", Q(Cmp("created", "in", List({S("2024-03-05T08:00:00Z"), S("2023-12-31T23:59:59")}))), {3, 4}},
      {"array contains", Q(Cmp("tags", "contains", Str("red"))), {1, 4}},
      {"containsAll", Q(Cmp("tags", "containsAll", List({S("red"), S("blue")}))), {1}},
      {"containsAny", Q(Cmp("tags", "containsAny", List({S("green"), S("blue")}))), {1, 2}},
      {"number array contains", Q(Cmp("scores", "contains", Num(3))), {1}},
      {"boolean", Q(Cmp("active", "equals", Bool(true))), {1, 4}},
      {"mapped path", Q(Cmp("customer", "equals", Str("Bob"))), {2}},
      {"NOT on a mapped path skips null and missing", Q(Not(Cmp("customer", "equals", Str("Ann")))), {2}},
      {"one element satisfies both", Q(And({Cmp("sku", "equals", Str("A")), Cmp("qty", "gt", Num(2))})), {2}},
      {"OR of element matches", Q(Or({Cmp("sku", "equals", Str("A")), Cmp("qty", "gt", Num(8))})), {1, 2, 5, 6}},
      {"merged bounds on one element", Q(And({Cmp("qty", "gte", Num(2)), Cmp("qty", "lte", Num(3))})), {2, 3, 6}},
      {"overflowing bounds on one element", Q(And({Cmp("qty", "gte", Num(1)), Cmp("qty", "gte", Num(6))})), {2, 5, 6}},
      {"ci element match", Q(Cmp("note", "equals", Str("gift"))), {1}},
      {"NOT element match", Q(Not(Cmp("sku", "equals", Str("A")))), {3, 4, 5}},
      {"ci notIn in an element", Q(Cmp("note", "notIn", List({S("gift")}))), {2, 5}},
      {"element match beside a plain field",
       Q(And({Cmp("sku", "equals", Str("A")), Cmp("status", "isNotNull"), Cmp("qty", "lte", Num(2))})),
       {1, 6}},
      {"AND of distinct fields", Q(And({Cmp("status", "equals", Str("open")), Cmp("amount", "gt", Num(50))})), {1}},
      {"AND on one field twice", Q(And({Cmp("amount", "gt", Num(0)), Cmp("amount", "lt", Num(200))})), {1, 3}},
      {"OR over AND",
       Q(Or({Cmp("status", "equals", Str("closed")),
             And({Cmp("region", "equals", Str("us")), Cmp("amount", "lt", Num(100))})})),
       {2, 3}},
      // No guard under a NOT over a group: documents without a status pass.
      {"NOT over OR",
       Q(Not(Or({Cmp("status", "equals", Str("open")), Cmp("status", "equals", Str("closed"))}))),
       {3, 4, 5, 6}},
      {"AND of NOTs",
       Q(And({Not(Cmp("status", "equals", Str("open"))), Not(Cmp("status", "equals", Str("closed")))})),
       {5, 6}},
  };

  // All six amounts are at least -10, so the filter drops nothing. In descending order the ids are
  // 4, 2, 1, 3, 5, 6; skipping one and taking three leaves 2, 1, 3. Applying the limit before the
  // skip would give only 2 and 1.
  ast::Query paged = Q(Cmp("amount", "gte", Num(-10)));
  paged.Sort = {{"amount", "desc"}};
  paged.Offset = 1;
  paged.Limit = 3;
  cs.push_back({"sort, skip and limit", paged, {2, 1, 3}});

  // Only documents 1 and 2 have a customer name that is not null. Descending order puts Bob before
  // Ann, which works only if the sort uses the path cust.name as the filter does.
  ast::Query byName = Q(Cmp("customer", "isNotNull"));
  byName.Sort = {{"customer", "DESC"}};
  cs.push_back({"sort on a mapped path", byName, {2, 1}});

  // MongoDB sorts null and a missing field as equal and before any text, so documents 3 and 4 tie
  // on status and the amount decides: 500 before 50. The third is "Open", since upper case sorts
  // before lower case in the default order.
  ast::Query twoKeys = Q(nullptr);
  twoKeys.Sort = {{"status", "asc"}, {"amount", "desc"}};
  twoKeys.Limit = 3;
  cs.push_back({"no filter, two sort keys", twoKeys, {4, 3, 5}});

  ast::Query projected = Q(Cmp("status", "equals", Str("open")));
  projected.Select = {"status", "customer"};
  // customer is projected by its path cust.name, so the returned document has cust as a member.
  // MongoDB adds _id unless a projection turns it off.
  cs.push_back({"projection", projected, {1}, {"_id", "cust", "status"}});
  return cs;
}

// All requests are generated first and then sent to the engine in one run. A tree that fails to
// generate ends the test before the engine starts, while a wrong selection is reported per case.
TEST(MongoEngineTest, RequestsSelectWhatTheTreesMean) {
  const fs::path source = PALIMBRA_SOURCE_DIR;
  // Without the engine the test is skipped with the reason in the message, so a missing
  // installation does not look like a generator fault.
  if (std::string why = testsupport::MongoEngineMissing(source); !why.empty()) GTEST_SKIP() << why;
  auto cfg = LoadConfig(kConfig);
  GenOptions opts;
  // A fixed clock keeps the relative date case stable. With the real time, seven days back would
  // soon lie after all sample documents.
  opts.Now = text::ParseRFC3339("2024-03-10T12:00:00Z");

  json::Value input = json::Value::Object();
  // JSON has no date type, so the input names the field whose texts are to be treated as dates,
  // beside the documents themselves.
  input.Add("dateFields", L({S("created")}));
  auto docs = json::Parse(kDocs);
  ASSERT_TRUE(docs) << docs.error().message();
  input.Add("docs", std::move(*docs));
  json::Value list = json::Value::Array();
  const std::vector<EngineCase> cases = Cases();
  for (const EngineCase& c : cases) {
    auto r = MongoGenerator().Generate(c.query, *cfg, opts);
    // The request is dereferenced below, so a failed generation must stop here; the case name goes
    // into the message because no trace is active in this loop.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    json::Value one = json::Value::Object();
    one.Add("name", S(c.name));
    one.Add("request", *r->Doc);
    list.Push(std::move(one));
  }
  input.Add("cases", std::move(list));

  auto results = testsupport::RunMongoEngine(source, input);
  ASSERT_TRUE(results) << results.error().message();
  // Results carry over to cases by index. A shorter or longer list must end the test before the
  // loop reads past its end or compares the wrong pairs.
  ASSERT_EQ(results->items().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const EngineCase& c = cases[i];
    const json::Value& got = results->items()[i];
    // Adds the case name to every failure reported in this pass, including the ones without a
    // message of their own.
    SCOPED_TRACE(c.name);
    if (const json::Value* err = got.Find("error")) {
      ADD_FAILURE() << "engine rejected the request: " << err->str();
      // A rejected request is not expected to have ids, and the code below follows that pointer
      // without a check. Going on to the next case also keeps the remaining results visible.
      continue;
    }
    std::vector<int> ids;
    // Ids come back as JSON numbers and are read as doubles; the small whole numbers used here
    // convert to int exactly.
    for (const json::Value& id : got.Find("ids")->items()) ids.push_back(static_cast<int>(id.AsDouble()));
    EXPECT_EQ(ids, c.ids);
    // An empty list means that the case makes no claim about the members, not that the document
    // should have none.
    if (!c.keys.empty()) {
      std::vector<std::string> keys;
      for (const json::Value& k : got.Find("keys")->items()) keys.push_back(k.str());
      EXPECT_EQ(keys, c.keys);
    }
  }
}

}  // namespace
}  // namespace palimbra::gen
