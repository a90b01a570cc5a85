/*
 * Checks the JSON Schema that Build derives from a query configuration, mostly by comparing
 * encoded pieces of it with literal text. A configuration goes through load and Build, then the
 * tests read Schema.Doc for the shape and Schema.Degraded for the reductions made to fit the
 * limits. MeasureSchema counts a finished document and Within judges the counts, so the size tests
 * run both on what Build returns. One test gives MeasureSchema a hand-written document, which pins
 * the counting rules independently of Build.
 */
#include "constrain/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/load.h"
#include "config/records.h"
#include "json/reader.h"
#include "json/writer.h"

namespace palimbra::constrain {
namespace {

// A parse error is recorded as a non-fatal failure and comes back as a null pointer, so each
// caller must ASSERT the result before dereferencing it.
std::shared_ptr<const config::Config> load(const std::string& text) {
  auto cfg = config::ParseConfig(text);
  if (!cfg) {
    ADD_FAILURE() << cfg.error().message();
    return nullptr;
  }
  return *cfg;
}

// Comparing encoded text makes member order part of the expectation. An encoding failure becomes a
// marker that matches no expected schema, so the comparison fails instead of dereferencing an
// empty result.
std::string enc(const json::Value& v) {
  auto s = json::Encode(v);
  return s ? *s : "<unencodable>";
}

// The node alternatives of a schema, compact.
std::vector<std::string> alternatives(const json::Value& schema) {
  std::vector<std::string> out;
  // A schema that needs no filter nodes has no $defs and yields an empty list. Once $defs exists,
  // node and its anyOf must exist too, since both are dereferenced unchecked.
  const json::Value* defs = schema.Find("$defs");
  if (defs == nullptr) return out;
  for (const json::Value& alt : defs->Find("node")->Find("anyOf")->items()) out.push_back(enc(alt));
  return out;
}

// Each field isolates a rule: hidden can be filtered but neither selected nor sorted, created is
// the reverse, and secret must appear nowhere.
const std::string kOrders = R"({"entity":"orders","backends":{"sql":{"table":"orders"}},
  "fields":[
    {"name":"status","type":"enum","values":["paid","shipped"]},
    {"name":"total","type":"number"},
    {"name":"email","type":"string","operators":["equals","regex","contains"]},
    {"name":"code","type":"string","searchable":false},
    {"name":"tags","type":"array"},
    {"name":"secret","type":"string","queryable":false},
    {"name":"hidden","type":"number","returnable":false,"sortable":false},
    {"name":"created","type":"date","filterable":false}],
  "defaults":{"maxLimit":200},
  "policy":{"denyRegexOn":["email"],"maxListLength":5}})";

TEST(ConstrainSchema, ShapesFollowTheConfiguration) {
  auto cfg = load(kOrders);
  ASSERT_TRUE(cfg);
  Schema s = Build(*cfg);
  EXPECT_TRUE(s.Degraded.empty());
  // Refers into s.Doc, so s has to outlive it.
  const json::Value& props = *s.Doc.Find("properties");
  EXPECT_EQ(enc(*props.Find("version")), R"({"type":"string","enum":["1.0"]})");
  EXPECT_EQ(enc(*props.Find("entity")), R"({"type":"string","enum":["orders"]})");
  // Not queryable and not returnable fields cannot be selected; arrays and
  // fields marked so cannot be sort keys.
  EXPECT_EQ(enc(*props.Find("select")),
            R"({"anyOf":[{"type":"array","items":{"type":"string","enum":["status","total","email","code","tags",)"
            R"("created"]}},{"type":"null"}]})");
  EXPECT_EQ(enc(*props.Find("sort")),
            R"({"anyOf":[{"type":"array","items":{"type":"object","properties":{"field":{"type":"string",)"
            R"("enum":["status","total","email","code","created"]},"dir":{"type":"string","enum":["ASC","DESC"]}},)"
            R"("required":["field","dir"],"additionalProperties":false}},{"type":"null"}]})");
  // The maximum of 200 is maxLimit from the configuration's defaults.
  EXPECT_EQ(enc(*props.Find("limit")), R"({"type":["integer","null"],"minimum":0,"maximum":200})");
  EXPECT_EQ(enc(*props.Find("offset")), R"({"type":["integer","null"],"minimum":0})");
  EXPECT_EQ(enc(*props.Find("unsupported")), R"({"type":["string","null"]})");
  // All eight properties are required, so a query leaves out a clause such as sort or limit by
  // giving null, which their types admit.
  EXPECT_EQ(enc(*s.Doc.Find("required")),
            R"(["version","entity","select","filter","sort","limit","offset","unsupported"])");

  std::vector<std::string> alts = alternatives(s.Doc);
  auto has = [&](const std::string& want) { return std::find(alts.begin(), alts.end(), want) != alts.end(); };
  // fields and ops are lists already quoted and joined with commas, and value is a complete
  // schema; all three are pasted in verbatim.
  auto cmp = [](std::string fields, std::string ops, std::string value) {
    return R"({"type":"object","properties":{"type":{"type":"string","enum":["comparison"]},"field":{"type":"string",)"
           R"("enum":[)" +
           fields + R"(]},"operator":{"type":"string","enum":[)" + ops + R"(]},"value":)" + value +
           R"(},"required":["type","field","operator","value"],"additionalProperties":false})";
  };
  // Unlike the arguments of cmp, kind is passed bare and gets its quotes here.
  auto val = [](std::string kind, std::string v) {
    return R"({"type":"object","properties":{"kind":{"type":"string","enum":[")" + kind + R"("]},"v":)" + v +
           R"(},"required":["kind","v"],"additionalProperties":false})";
  };
  EXPECT_EQ(alts.front(),
            R"({"type":"object","properties":{"type":{"type":"string","enum":["logical"]},"op":{"type":"string",)"
            R"("enum":["AND","OR","NOT"]},"children":{"type":"array","items":{"$ref":"#/$defs/node"},"minItems":1}},)"
            R"("required":["type","op","children"],"additionalProperties":false})");
  // Alike fields share one alternative; null tests take a null value.
  // email lists its own operators, without the null tests.
  EXPECT_TRUE(has(cmp(R"("status","total","code","tags","hidden")", R"("isNull","isNotNull")", R"({"type":"null"})")));
  EXPECT_TRUE(has(
      cmp(R"("status")", R"("equals","notEquals")", val("enum", R"({"type":"string","enum":["paid","shipped"]})"))));
  // The upper bound of 5 is the policy's maxListLength.
  EXPECT_TRUE(has(cmp(R"("status")", R"("in","notIn")",
                      val("array", R"({"type":"array","items":{"type":"string","enum":["paid","shipped"]},)"
                                   R"("minItems":1,"maxItems":5})"))));
  // total and hidden are both numbers with the same operators, so they share this entry. A range
  // needs exactly two bounds, hence 2 for both item counts rather than the policy's 5.
  EXPECT_TRUE(has(cmp(R"("total","hidden")", R"("between")",
                      val("array", R"({"type":"array","items":{"type":"number"},"minItems":2,"maxItems":2})"))));
  // regex is denied on email by policy; contains stays (email is searchable).
  EXPECT_TRUE(has(cmp(R"("email")", R"("equals","contains")", val("string", R"({"type":"string"})"))));
  // code is not searchable: no text-search operators.
  EXPECT_TRUE(has(cmp(R"("code")", R"("equals","notEquals")", val("string", R"({"type":"string"})"))));
  // Arrays compare their elements.
  EXPECT_TRUE(has(cmp(R"("tags")", R"("contains")", val("string", R"({"type":"string"})"))));
  // The quotes in the search text make it match a whole name or operator, not part of a longer
  // one.
  for (const std::string& a : alts) {
    EXPECT_EQ(a.find("\"secret\""), std::string::npos) << a;   // not queryable
    EXPECT_EQ(a.find("\"created\""), std::string::npos) << a;  // not filterable
    EXPECT_EQ(a.find("\"regex\""), std::string::npos) << a;
  }
  Measure m = MeasureSchema(s.Doc);
  EXPECT_TRUE(Within(m));
  // The root object and a sort entry make two levels, as do a comparison and its value object. The
  // total stays 2 only because definitions are counted from their own top and the recursive $ref
  // adds no depth.
  EXPECT_EQ(m.Nesting, 2u);
}

TEST(ConstrainSchema, DatesTakeRelativeValuesAndNoFilterMeansNull) {
  auto cfg = load(R"({"entity":"e","backends":{"sql":{"table":"t"}},
    "fields":[{"name":"at","type":"date","operators":["after"]}]})");
  ASSERT_TRUE(cfg);
  Schema s = Build(*cfg);
  std::vector<std::string> alts = alternatives(s.Doc);
  // One logical node plus one comparison for the single field and operator; the check also guards
  // the alts[1] accesses below.
  ASSERT_EQ(alts.size(), 2u);
  EXPECT_NE(alts[1].find(R"({"anyOf":[{"type":"object","properties":{"kind":{"type":"string","enum":["date"]},)"
                         R"("v":{"type":"string"}})"),
            std::string::npos)
      << alts[1];
  EXPECT_NE(alts[1].find(R"("kind":{"type":"string","enum":["relative_date"]},"unit":{"type":"string","enum":)"
                         R"(["minute","hour","day","week","month","year"]},"amount":{"type":"integer",)"
                         R"("minimum":-1000000,"maximum":1000000}})"),
            std::string::npos)
      << alts[1];

  auto none = load(R"({"entity":"e","backends":{"sql":{"table":"t"}},
    "fields":[{"name":"a","type":"string","filterable":false,"returnable":false,"sortable":false}]})");
  ASSERT_TRUE(none);
  Schema n = Build(*none);
  // With no filterable field there is no comparison to build, so the filter can only be null.
  EXPECT_EQ(enc(*n.Doc.Find("properties")->Find("filter")), R"({"type":"null"})");
  // With no names to list, maxItems 0 allows only an empty array, and no empty enum is needed.
  const std::string emptyOrNull =
      R"({"anyOf":[{"type":"array","items":{"type":"null"},"maxItems":0},{"type":"null"}]})";
  EXPECT_EQ(enc(*n.Doc.Find("properties")->Find("select")), emptyOrNull);
  EXPECT_EQ(enc(*n.Doc.Find("properties")->Find("sort")), emptyOrNull);
  EXPECT_EQ(n.Doc.Find("$defs"), nullptr);
}

// A configuration of `n` fields of every type, many enum values each.
std::string wide(int n, int enumValues) {
  std::string fields;
  // Types repeat every six fields, so 12 fields give two of each, with the enums at indexes 4 and
  // 10.
  const char* types[] = {"string", "number", "boolean", "date", "enum", "array"};
  for (int i = 0; i < n; ++i) {
    if (!fields.empty()) fields += ",";
    std::string type = types[i % 6];
    fields += R"({"name":"field_)" + std::to_string(i) + R"(","type":")" + type + "\"";
    if (type == "enum") {
      fields += R"(,"values":[)";
      // The field index in each value keeps values distinct across fields: field_4 gets 4_v0, 4_v1
      // and so on. With 60 fields of 50 values, ten enum fields give 500 different values.
      for (int v = 0; v < enumValues; ++v)
        fields += (v ? ",\"" : "\"") + std::to_string(i) + "_v" + std::to_string(v) + "\"";
      fields += "]";
    }
    fields += "}";
  }
  return R"({"entity":"wide","backends":{"sql":{"table":"t"}},"fields":[)" + fields + "]}";
}

TEST(ConstrainSchema, DegradesInStepsAndAlwaysFits) {
  struct Row {
    int fields;
    int enumValues;
    std::vector<std::string> steps;
  };
  // Field names dominate the count of enum values: a full schema names a
  // field once per operand shape it takes, plus select and sort; without
  // pairing, three times. Enum values follow their fields until the kinds
  // go, then appear once, until they go too.
  const std::vector<Row> rows = {
      {12, 3, {}},
      {150, 3, {"operator_pairing"}},
      {60, 50, {"operator_pairing", "value_kinds"}},
      {60, 100, {"operator_pairing", "value_kinds", "enum_values"}},
      {400, 2, {"operator_pairing", "value_kinds", "enum_values", "field_names"}},
  };
  for (const Row& r : rows) {
    auto cfg = load(wide(r.fields, r.enumValues));
    ASSERT_TRUE(cfg);
    Schema s = Build(*cfg);
    // Comparing whole vectors checks the order of the steps as well as which were taken.
    EXPECT_EQ(s.Degraded, r.steps) << r.fields << " fields";
    Measure m = MeasureSchema(s.Doc);
    EXPECT_TRUE(Within(m)) << r.fields << " fields: " << m.EnumValues << " enum values, " << m.Properties
                           << " properties, " << m.NameChars << " name characters";
  }
  // Tighter limits take more steps on the same configuration.
  auto cfg = load(wide(12, 3));
  ASSERT_TRUE(cfg);
  Limits tight;
  // The same 12 fields took no step under the default limits, so this lower limit alone forces the
  // reduction.
  tight.MaxEnumValues = 60;
  Schema s = Build(*cfg, tight);
  EXPECT_FALSE(s.Degraded.empty());
  EXPECT_TRUE(Within(MeasureSchema(s.Doc, tight), tight));
}

TEST(ConstrainSchema, MeasureCountsWhatTheLimitsCount) {
  auto doc = json::Parse(R"({"type":"object","properties":{"ab":{"type":"object","properties":{"c":{"enum":["xy","z"]}},
    "required":["c"],"additionalProperties":false}},"required":["ab"],"additionalProperties":false,
    "$defs":{"node":{"anyOf":[{"type":"object","properties":{"d":{"const":"qq"}}}]}}})");
  ASSERT_TRUE(doc);
  Measure m = MeasureSchema(*doc);
  // The properties are ab, c and d; node is a definition's name and counts only towards the
  // characters.
  EXPECT_EQ(m.Properties, 3u);
  EXPECT_EQ(m.Nesting, 2u);
  // Only xy and z count here: the const qq adds name characters but no enum value.
  EXPECT_EQ(m.EnumValues, 2u);
  // ab, c, xy, z, node, d, qq
  EXPECT_EQ(m.NameChars, 2u + 1 + 2 + 1 + 4 + 1 + 2);
  Limits l;
  // Only this limit is lowered, so two levels against one must be enough for Within to refuse.
  l.MaxNesting = 1;
  EXPECT_FALSE(Within(m, l));
}

}  // namespace
}  // namespace palimbra::constrain
