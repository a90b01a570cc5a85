// Loading: every check's exact message, the order in which checks run, and
// the documents that must load.

#include "config/load.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/accessors.h"
#include "config/records.h"
#include "json/decode.h"
#include "json/reader.h"

namespace palimbra::config {
namespace {

// A document with the entity "order", the given fields and extra top-level
// members (already with a leading comma when non-empty).
std::string Doc(std::string_view fields, std::string_view extra = "") {
  // Doubled braces in the format text come out as single ones, while braces inside the arguments
  // are copied untouched. Callers can therefore pass plain JSON: Doc(kStatus) gives an object with
  // the entity "order" and a fields array that holds just the status field.
  return fmt::format(R"({{"entity":"order","fields":[{}]{}}})", fields, extra);
}

// The smallest field that passes each check: a name and a valid type. Rows that aim at another
// part of the document use it so that the field list itself raises no error.
constexpr std::string_view kStatus = R"({"name":"status","type":"string"})";
// A string marked for routing. It serves pattern routing and equality rules, but gt on it is
// refused, because ordering conditions need a number or a date.
constexpr std::string_view kRegion = R"({"name":"region","type":"string","routingField":true})";
// Date routing accepts this field by type; pointing it at region instead gives the wrong-type
// message.
constexpr std::string_view kCreated = R"({"name":"created","type":"date","routingField":true})";
// A rule value compared with this field must read as a finite decimal number: "1000" and "-2.5e3"
// load, while "inf", "0x1p3" and "1e999" are refused.
constexpr std::string_view kAmount = R"({"name":"amount","type":"number","routingField":true})";
// A rule value for this field must be one of its declared values, compared exactly, so "Gold"
// fails where "gold" loads.
constexpr std::string_view kTier = R"({"name":"tier","type":"enum","values":["gold","silver"],"routingField":true})";
// Marked for routing although pattern routing refuses arrays. The row thus gets past the
// routingField check and fails on the type, which is the message it is after.
constexpr std::string_view kTags = R"({"name":"tags","type":"array","routingField":true})";
// Plays the same part for booleans: the mark is there, so only the type can be the reason for the
// refusal.
constexpr std::string_view kFlag = R"({"name":"flag","type":"boolean","routingField":true})";
// Registered but without the routingField mark, so a rule that names it fails with "not marked"
// instead of "not registered".
constexpr std::string_view kPlain = R"({"name":"plain","type":"string"})";

// All routing-capable fields, so routing rows only vary the block.
std::string RoutingFields() {
  // The order does not matter to the rows, but the names do: they must stay distinct, or each
  // routing document would fail on a duplicate field before its routing block is looked at.
  return fmt::format("{},{},{},{},{},{},{}", kRegion, kCreated, kAmount, kTier, kTags, kFlag, kPlain);
}

std::string Routing(std::string_view block) {
  // After the placeholder four closing braces are left, which print as two: one ends the
  // elasticsearch block and one ends backends. The block passed in brings its own pair of braces.
  return Doc(RoutingFields(), fmt::format(R"(,"backends":{{"elasticsearch":{{"routing":{}}}}})", block));
}

// Registers status and region only. Policy rows may name these two; a name such as "nope" or
// "Region" is there to be reported as not registered, since names are compared with their case.
std::string WithPolicy(std::string_view policy) {
  return Doc(fmt::format("{},{}", kStatus, kRegion), fmt::format(R"(,"policy":{})", policy));
}

// The model block is checked before the fields are. The single good field matters for rows that
// are expected to load, and it keeps a failing row down to one fault.
std::string WithModel(std::string_view model) { return Doc(kStatus, fmt::format(R"(,"model":{})", model)); }

// The outer doubled braces become the braces of the field object, so body is just its members:
// `"name":"a"` turns into a fields array holding {"name":"a"}.
std::string FieldDoc(std::string_view body) { return Doc(fmt::format("{{{}}}", body)); }

// One bad document and the complete message it must give. Messages are compared in full, so
// rewording one in the loader means changing each row that quotes it.
struct ErrorRow {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must differ from the other rows; GoogleTest stops the program otherwise.
  std::string name;
  std::string doc;
  std::string want;
};

// GoogleTest finds this overload through the namespace of ErrorRow and uses it wherever it shows
// the parameter. Without it, the raw bytes of the struct would be printed.
void PrintTo(const ErrorRow& r, std::ostream* os) { *os << r.name; }

class LoadErrorTest : public testing::TestWithParam<ErrorRow> {};

TEST_P(LoadErrorTest, FailsWithExactMessage) {
  const ErrorRow& row = GetParam();
  auto cfg = ParseConfig(row.doc);
  // Stops here if the document loads after all, because error() below may only be read when there
  // is no value. The document is printed, since a row's name alone does not show what was
  // accepted.
  ASSERT_FALSE(cfg.has_value()) << row.doc;
  EXPECT_EQ(cfg.error().message(), row.want);
  // ParseConfig decodes the field list while reading; decoding the finished
  // document must find the same first problem.
  if (auto whole = json::ParseFirst(row.doc)) {
    // Reached only by rows whose text begins with a complete JSON value. Truncated, Empty and
    // NotJSON have nothing to decode, so for them the check through ParseConfig is the only one.
    auto direct = ParseConfigValue(whole->value);
    ASSERT_FALSE(direct.has_value());
    // Holds both ways of decoding to the same text. A check that is added to one of them, or run
    // in a different order there, shows up here even if ParseConfig still gives the right message.
    EXPECT_EQ(direct.error().message(), row.want);
  }
}

// The label that opens the messages about an elasticsearch routing block. The row OpenSearchLabel
// writes its label out in full, because it shows that the label follows the name of the back end.
const std::string kL = "backends.elasticsearch.routing";

// Several rows hold two faults and expect the one that is checked first. SQLSourceBeforeFields has
// the table "a b" and a field without a name, and the table is reported. In
// DuplicateReportedAfterOwnChecks the second status also has the type "bogus", and the type is
// reported, since a field's own checks run before its name is compared with earlier ones. Moving a
// check in the loader changes which message such a row sees.
std::vector<ErrorRow> ErrorRows() {
  // One character over the limit of 200 for displayName. The rows for description and valueHint go
  // one over their limits in the same way, with 501 and 1001, so a comparison that is off by one
  // is noticed.
  const std::string s201(201, 'x');
  // Within a routing block the default list comes first: RoutingEmptyDefaultUnknownStrategy also
  // has an unknown strategy, yet the empty default is reported. The strategy follows, then what
  // that strategy needs. In RuleDuplicate, rules 0 and 2 both ask for region equals "eu" at
  // priority 1, so the message names rules[2], the later of the two; rule 1 differs in its value
  // and is no repeat.
  return {
      // --- decoding ---
      {"UnknownTopLevelKey", R"({"entity":"o","fields":[],"colour":1})",
       R"(parse config: json: unknown field "colour")"},
      {"UnknownFieldKey", FieldDoc(R"("name":"a","type":"string","colour":"red")"),
       R"(parse config: json: unknown field "colour")"},
      // An empty key names no key of the record either (once read as a
      // table slot past the last key).
      {"EmptyFieldKey", FieldDoc(R"("name":"a","":"orders")"), R"(parse config: json: unknown field "")"},
      {"EmptyTopLevelKey", R"({"entity":"o","":1})", R"(parse config: json: unknown field "")"},
      {"UnknownBackendKey", Doc(kStatus, R"(,"backends":{"sql":{"tabel":"x"}})"),
       R"(parse config: json: unknown field "tabel")"},
      {"UnknownRoutingKey", Routing(R"({"default":["a"],"stratgy":"rules"})"),
       R"(parse config: json: unknown field "stratgy")"},
      {"UnknownModelKey", WithModel(R"({"apiKey":"x"})"), R"(parse config: json: unknown field "apiKey")"},
      {"UnknownPolicyKey", WithPolicy(R"({"maxDepth":3})"), R"(parse config: json: unknown field "maxDepth")"},
      {"EntityNumber", R"({"entity":5})",
       "parse config: json: cannot unmarshal number into field entity of type string"},
      {"FieldTypeNumber", FieldDoc(R"("name":"a","type":3)"),
       "parse config: json: cannot unmarshal number into field fields.type of type string"},
      {"FieldsObject", R"({"entity":"o","fields":{}})",
       "parse config: json: cannot unmarshal object into field fields of type array"},
      {"FieldNotObject", R"({"entity":"o","fields":["a"]})",
       "parse config: json: cannot unmarshal string into field fields of type Field"},
      {"VersionFraction", R"({"entity":"o","version":1.5})",
       "parse config: json: cannot unmarshal number 1.5 into field version of type int64"},
      {"PriorityTooLarge", FieldDoc(R"("name":"a","type":"string","priority":1e30)"),
       "parse config: json: cannot unmarshal number 1e30 into field fields.priority of type "
       "int64"},
      {"TemperatureString", WithModel(R"({"temperature":"hot"})"),
       "parse config: json: cannot unmarshal string into field model.temperature of type "
       "float64"},
      {"MappingValueNumber", FieldDoc(R"("name":"a","type":"string","mapping":{"sql":1})"),
       "parse config: json: cannot unmarshal number into field fields.mapping.sql of type "
       "string"},
      {"RoutingValueNumber", Routing(R"({"strategy":"rules","default":["a"],"rules":[{"when":{"value":1000}}]})"),
       "parse config: json: cannot unmarshal number into field "
       "backends.elasticsearch.routing.rules.when.value of type string"},
      {"FlagString", FieldDoc(R"("name":"a","type":"string","queryable":"yes")"),
       "parse config: json: cannot unmarshal string into field fields.queryable of type bool"},
      {"FirstProblemInDocumentOrder", R"({"colour":1,"entity":5})", R"(parse config: json: unknown field "colour")"},
      {"RootArray", "[]", "parse config: json: cannot unmarshal array into value of type Config"},
      {"RootString", R"("x")", "parse config: json: cannot unmarshal string into value of type Config"},
      {"Truncated", R"({"entity":)", "parse config: unexpected end of JSON input"},
      {"Empty", "", "parse config: unexpected end of JSON input"},
      {"NotJSON", "entity: x", "parse config: invalid character 'e' looking for beginning of value"},

      // --- top level (loader steps 1-2) ---
      {"EmptyObject", "{}", "config: entity is required"},
      {"NullDocument", "null", "config: entity is required"},
      {"BlankEntity", R"({"entity":"   ","fields":[{"name":"a","type":"string"}]})", "config: entity is required"},
      {"UnicodeBlankEntity", "{\"entity\":\"\u00a0\u3000\\t\",\"fields\":[]}", "config: entity is required"},
      {"EntityOnly", R"({"entity":"order"})", "config: at least one field is required"},
      {"EmptyFields", R"({"entity":"order","fields":[]})", "config: at least one field is required"},

      // --- model blocks (steps 3-4) ---
      {"APIKeyEnvLeadingDigit", WithModel(R"({"apiKeyEnv":"1KEY"})"),
       "config: model.apiKeyEnv is not a valid environment variable name (expected letters, "
       "digits and underscores, not starting with a digit — e.g. \"PL_API_KEY\"). This field "
       "takes the variable's NAME; the key itself belongs in the environment"},
      {"ProtocolUnknown", WithModel(R"({"protocol":" gemini "})"),
       "config: model.protocol \"gemini\" is not a wire dialect Palimbra implements (available: "
       "anthropic, openai). Most providers speak \"openai\" — including every OpenAI-compatible "
       "endpoint, local servers, and aggregators. Leave protocol unset to infer it from the "
       "provider name"},
      {"ApiKeyBeforeProtocol", WithModel(R"({"apiKeyEnv":"a b","protocol":"x"})"),
       "config: model.apiKeyEnv is not a valid environment variable name (expected letters, "
       "digits and underscores, not starting with a digit — e.g. \"PL_API_KEY\"). This field "
       "takes the variable's NAME; the key itself belongs in the environment"},
      {"SecondModelProtocol", Doc(kStatus, R"(,"models":[{"protocol":"openai"},{"protocol":"grpc"}])"),
       "config: models[1].protocol \"grpc\" is not a wire dialect Palimbra implements "
       "(available: anthropic, openai). Most providers speak \"openai\" — including every "
       "OpenAI-compatible endpoint, local servers, and aggregators. Leave protocol unset to "
       "infer it from the provider name"},
      {"PrimaryBeforeFurther", Doc(kStatus, R"(,"models":[{"protocol":"grpc"}],"model":{"apiKeyEnv":"-"})"),
       "config: model.apiKeyEnv is not a valid environment variable name (expected letters, "
       "digits and underscores, not starting with a digit — e.g. \"PL_API_KEY\"). This field "
       "takes the variable's NAME; the key itself belongs in the environment"},

      // --- SQL sources (step 5) ---
      {"SQLTableHyphen", Doc(kStatus, R"(,"backends":{"sql":{"table":"my-orders"}})"),
       "config: backends.sql source \"my-orders\" is not a valid SQL identifier (expected "
       "dot-separated letters, digits and underscores, not starting with a digit)"},
      {"MySQLNameSource", Doc(kStatus, R"(,"backends":{"mysql":{"name":"1orders"}})"),
       "config: backends.mysql source \"1orders\" is not a valid SQL identifier (expected "
       "dot-separated letters, digits and underscores, not starting with a digit)"},
      {"SQLSourceBeforeFields", R"({"entity":"o","fields":[{"name":""}],"backends":{"sql":{"table":"a b"}}})",
       "config: backends.sql source \"a b\" is not a valid SQL identifier (expected "
       "dot-separated letters, digits and underscores, not starting with a digit)"},

      // --- fields (step 7) ---
      {"NoNameAtThird", Doc(R"({"name":"a","type":"string"},{"name":"b","type":"string"},{"type":"string"})"),
       "config: field #2 has no name"},
      {"SQLMappingLeadingDigit", FieldDoc(R"("name":"a","type":"string","mapping":{"sql":"1a"})"),
       "config: field \"a\" has an invalid sql mapping \"1a\" (expected dot-separated letters, "
       "digits and underscores, not starting with a digit)"},
      {"MySQLMappingHyphen", FieldDoc(R"("name":"a","type":"string","mapping":{"mysql":"first-name"})"),
       "config: field \"a\" has an invalid mysql mapping \"first-name\" (expected dot-separated "
       "letters, digits and underscores, not starting with a digit)"},
      {"SQLMappingBeforeType", FieldDoc(R"("name":"a","type":"x","mapping":{"sql":"a-b"})"),
       "config: field \"a\" has an invalid sql mapping \"a-b\" (expected dot-separated letters, "
       "digits and underscores, not starting with a digit)"},
      {"NoType", FieldDoc(R"("name":"a")"), R"(config: field "a" has invalid type "")"},
      {"CapitalisedType", FieldDoc(R"("name":"a","type":"String")"), R"(config: field "a" has invalid type "String")"},
      {"EnumNoValues", FieldDoc(R"("name":"a","type":"enum")"), R"(config: enum field "a" must list values)"},
      {"EnumEmptyValues", FieldDoc(R"("name":"a","type":"enum","values":[])"),
       R"(config: enum field "a" must list values)"},
      {"UnknownOperator", FieldDoc(R"("name":"a","type":"string","operators":["equals","like"])"),
       R"(config: field "a" lists unknown operator "like")"},
      {"OperatorCase", FieldDoc(R"("name":"a","type":"string","operators":["Equals"])"),
       R"(config: field "a" lists unknown operator "Equals")"},
      {"DisplayName201", FieldDoc(fmt::format(R"("name":"a","type":"string","displayName":"{}")", s201)),
       "config: field \"a\" displayName is 201 characters, over the 200-character limit"},
      {"Description501",
       FieldDoc(fmt::format(R"("name":"a","type":"string","description":"{}")", std::string(501, 'd'))),
       "config: field \"a\" description is 501 characters, over the 500-character limit"},
      {"ValueHint1001", FieldDoc(fmt::format(R"("name":"a","type":"number","valueHint":"{}")", std::string(1001, 'v'))),
       "config: field \"a\" valueHint is 1001 characters, over the 1000-character limit"},
      {"ValueHintOnNumber", FieldDoc(R"("name":"a","type":"number","valueHint":"x")"),
       "config: field \"a\" declares valueHint but is not a searchable string field (type "
       "\"number\") — valueHint describes free-text content the model cannot otherwise see, so "
       "it only applies there"},
      {"ValueHintOnUnsearchable", FieldDoc(R"("name":"a","type":"string","searchable":false,"valueHint":" ")"),
       "config: field \"a\" declares valueHint but is not a searchable string field (type "
       "\"string\") — valueHint describes free-text content the model cannot otherwise see, so "
       "it only applies there"},
      {"ValueHintOnSearchableNumber", FieldDoc(R"("name":"a","type":"number","searchable":true,"valueHint":"x")"),
       "config: field \"a\" declares valueHint but is not a searchable string field (type "
       "\"number\") — valueHint describes free-text content the model cannot otherwise see, so "
       "it only applies there"},
      {"CustomFieldNoDescription", FieldDoc(R"("name":"attr1","type":"number","customField":true,"description":"  ")"),
       "config: field \"attr1\" is marked customField but has no description — a generically- "
       "or per-tenant-named field needs explicit context for the model to use it correctly"},
      {"CustomFieldNoValueHint", FieldDoc(R"("name":"attr1","type":"string","customField":true,"description":"d")"),
       "config: field \"attr1\" is marked customField and is a searchable free-text field, but "
       "has no valueHint — describe what this field typically contains so the model can use it"},
      {"ValueCaseCapital", FieldDoc(R"("name":"a","type":"string","valueCase":"Lower")"),
       "config: field \"a\" has invalid valueCase \"Lower\" (allowed: \"lower\", \"upper\", or "
       "omit the key)"},
      {"ValueCaseOnNumberArray", FieldDoc(R"("name":"a","type":"array","itemType":"number","valueCase":"lower")"),
       "config: field \"a\" declares valueCase \"lower\" but its values are not strings (type "
       "\"array\") — valueCase applies to string and enum fields, or arrays of them"},
      {"CaseInsensitiveOnEnum",
       FieldDoc(R"("name":"a","type":"enum","values":["x"],"caseInsensitive":true,"valueCase":"upper")"),
       "config: field \"a\" sets caseInsensitive but is type \"enum\" — caseInsensitive applies "
       "to string fields only (an enum's case belongs in its values list)"},
      {"CaseInsensitiveAndValueCase",
       FieldDoc(R"("name":"a","type":"string","caseInsensitive":true,"valueCase":"lower")"),
       "config: field \"a\" sets both caseInsensitive and valueCase \"lower\" — they solve the "
       "same mismatch from opposite ends and cannot both apply: valueCase forces one case, "
       "caseInsensitive matches any case"},
      {"KeywordMappingOnNumber",
       FieldDoc(R"("name":"a","type":"number","keywordMapping":{"elasticsearch":"a.keyword"})"),
       "config: field \"a\" declares keywordMapping but its values are not strings (type "
       "\"number\") — keywordMapping applies to string and enum fields, or arrays of them"},
      {"KeywordMappingDoubleDot", FieldDoc(R"("name":"a","type":"string","keywordMapping":{"custom":"a..keyword"})"),
       "config: field \"a\" has an invalid custom keywordMapping \"a..keyword\" (expected "
       "dot-separated segments, e.g. \"customerName.keyword\")"},
      {"MongoPathDollarName", FieldDoc(R"("name":"$where","type":"string")"),
       "config: field \"$where\" has an invalid mongo path \"$where\" (expected dot-separated "
       "segments, e.g. \"items.sku\"; no empty segments, no leading \"$\")"},
      {"MongoMappingTrailingDot", FieldDoc(R"("name":"a","type":"string","mapping":{"mongo":"a."})"),
       "config: field \"a\" has an invalid mongo path \"a.\" (expected dot-separated segments, "
       "e.g. \"items.sku\"; no empty segments, no leading \"$\")"},
      {"ElemMatchInvalid", FieldDoc(R"("name":"a","type":"string","mapping":{"mongo":"items.a"},"elemMatch":".items")"),
       "config: field \"a\" has an invalid elemMatch path \".items\" (expected the dot path of "
       "the array, e.g. \"items\")"},
      {"ElemMatchSamePath", FieldDoc(R"("name":"a","type":"string","mapping":{"mongo":"items"},"elemMatch":"items")"),
       "config: field \"a\" declares elemMatch \"items\" but its mongo path is \"items\" — the "
       "mongo path must sit inside that array (e.g. elemMatch \"items\" with mongo "
       "\"items.sku\")"},
      {"ElemMatchPrefixWithoutDot",
       FieldDoc(R"("name":"a","type":"string","mapping":{"mongo":"itemsku"},"elemMatch":"items")"),
       "config: field \"a\" declares elemMatch \"items\" but its mongo path is \"itemsku\" — the "
       "mongo path must sit inside that array (e.g. elemMatch \"items\" with mongo "
       "\"items.sku\")"},
      {"ElasticMappingInvalid", FieldDoc(R"("name":"a","type":"string","mapping":{"opensearch":"a..b"})"),
       "config: field \"a\" has an invalid opensearch path \"a..b\" (expected dot-separated "
       "segments, e.g. \"items.sku\"; no empty segments)"},
      {"NestedPathInvalid",
       FieldDoc(R"("name":"a","type":"string","nestedPath":"$items","mapping":{"elasticsearch":"x.a"})"),
       "config: field \"a\" has an invalid nestedPath \"$items\" (expected the dot path of the "
       "nested object, e.g. \"items\")"},
      {"NestedPathMappingOutside",
       FieldDoc(R"("name":"a","type":"string","nestedPath":"items","mapping":{"elasticsearch":"other.a"})"),
       "config: field \"a\" declares nestedPath \"items\" but its elasticsearch mapping "
       "\"other.a\" does not sit inside it (expected e.g. nestedPath \"items\" with mapping "
       "\"items.sku\")"},
      {"NestedPathOnlySQLMapping",
       FieldDoc(R"("name":"a","type":"string","nestedPath":"items","mapping":{"sql":"items_a"})"),
       "config: field \"a\" declares nestedPath \"items\" but has no elasticsearch/opensearch "
       "mapping pointing inside it — nestedPath only matters together with a mapping path under "
       "that object"},
      {"DuplicateField", Doc(R"({"name":"status","type":"string"},{"name":"status","type":"enum","values":["a"]})"),
       R"(config: duplicate field "status")"},
      {"DuplicateReportedAfterOwnChecks", Doc(R"({"name":"status","type":"string"},{"name":"status","type":"bogus"})"),
       R"(config: field "status" has invalid type "bogus")"},

      // --- elasticsearch / opensearch sources (step 8) ---
      {"TwoSourceModes", Doc(kStatus, R"(,"backends":{"elasticsearch":{"index":"orders","alias":"o"}})"),
       "config: backends.elasticsearch sets more than one source mode (index, indexes, alias, "
       "and routing are mutually exclusive)"},
      {"IndexUpperCase", Doc(kStatus, R"(,"backends":{"opensearch":{"index":"Orders"}})"),
       "config: backends.opensearch.index \"Orders\" is not a valid index name"},
      {"AliasInvalid", Doc(kStatus, R"(,"backends":{"elasticsearch":{"alias":"_all"}})"),
       "config: backends.elasticsearch.alias \"_all\" is not a valid alias name"},
      {"IndexesEmptyEntry", Doc(kStatus, R"(,"backends":{"elasticsearch":{"indexes":["a",""]}})"),
       "config: backends.elasticsearch.indexes[1] \"\" is not a valid index name"},
      {"IndexesRepeat", Doc(kStatus, R"(,"backends":{"elasticsearch":{"indexes":["a","b","a"]}})"),
       "config: backends.elasticsearch.indexes lists \"a\" more than once"},
      {"ElasticAfterFields", R"({"entity":"o","fields":[{"name":"a"}],"backends":{"elasticsearch":{"index":"X"}}})",
       R"(config: field "a" has invalid type "")"},

      // --- routing (step 8, after the source checks) ---
      {"RoutingNoDefault", Routing(R"({"strategy":"pattern","field":"region"})"),
       "config: " + kL +
           " requires a non-empty default — the fallback used when the routing field is absent "
           "or unresolvable, or (for rules/ifElse) nothing matches. Palimbra never falls back to "
           "an unrestricted wildcard, so this is not optional"},
      {"RoutingEmptyDefaultUnknownStrategy", Routing(R"({"strategy":"nope","default":[]})"),
       "config: " + kL +
           " requires a non-empty default — the fallback used when the routing field is absent "
           "or unresolvable, or (for rules/ifElse) nothing matches. Palimbra never falls back to "
           "an unrestricted wildcard, so this is not optional"},
      {"RoutingDefaultInvalid",
       Routing(R"({"strategy":"pattern","field":"region","indexPattern":"o-{region}","default":["Orders"]})"),
       "config: " + kL + ".default[0] \"Orders\" is not a valid index name"},
      {"RoutingStrategyCapital", Routing(R"({"strategy":"Date","default":["a"]})"),
       "config: " + kL + " has unknown strategy \"Date\" (expected pattern, date, rules, or ifElse)"},
      {"RoutingStrategyTrailingBlank", Routing(R"({"strategy":"pattern ","default":["a"]})"),
       "config: " + kL + " has unknown strategy \"pattern \" (expected pattern, date, rules, or ifElse)"},
      {"RoutingStrategyAbsent", Routing(R"({"default":["a"]})"),
       "config: " + kL + " has unknown strategy \"\" (expected pattern, date, rules, or ifElse)"},
      {"RoutingWithIndex",
       Doc(RoutingFields(), R"(,"backends":{"elasticsearch":{"index":"a","routing":{"default":["a"]}}})"),
       "config: backends.elasticsearch sets more than one source mode (index, indexes, alias, "
       "and routing are mutually exclusive)"},
      {"DateNoField", Routing(R"({"strategy":"date","default":["a"]})"),
       "config: " + kL + " strategy \"date\" requires field"},
      {"DateUnknownField", Routing(R"({"strategy":"date","field":"nope","granularity":"DAY","default":["a"]})"),
       "config: " + kL + " references field \"nope\", which is not registered"},
      {"DateNotRoutingField",
       Doc(R"({"name":"created","type":"date"})",
           R"(,"backends":{"elasticsearch":{"routing":{"strategy":"date","field":"created","granularity":"DAY","indexPattern":"l-{yyyy-MM-dd}","default":["a"]}}})"),
       "config: " + kL + " references field \"created\", which is not marked routingField:true"},
      {"DateWrongType", Routing(R"({"strategy":"date","field":"region","granularity":"DAY","default":["a"]})"),
       "config: " + kL + " field \"region\" has type \"string\", but date routing requires type \"date\""},
      {"DateGranularityLower",
       Routing(R"({"strategy":"date","field":"created","granularity":"month","default":["a"]})"),
       "config: " + kL + ".granularity \"month\" is invalid (expected YEAR, MONTH, or DAY)"},
      {"DateTokenMismatch",
       Routing(
           R"({"strategy":"date","field":"created","granularity":"DAY","indexPattern":"logs-{yyyy-MM}","default":["a"]})"),
       "config: " + kL +
           ".indexPattern \"logs-{yyyy-MM}\" has token {yyyy-MM}, but this granularity requires "
           "{yyyy-MM-dd}"},
      {"DateNoPlaceholder", Routing(R"({"strategy":"date","field":"created","granularity":"YEAR","default":["a"]})"),
       "config: " + kL + ".indexPattern \"\" must contain exactly one {token} placeholder"},
      {"PatternTwoPlaceholders",
       Routing(R"({"strategy":"pattern","field":"region","indexPattern":"orders-{a}-{b}","default":["a"]})"),
       "config: " + kL + ".indexPattern \"orders-{a}-{b}\" must contain exactly one {token} placeholder"},
      {"PatternNoPlaceholder",
       Routing(R"({"strategy":"pattern","field":"region","indexPattern":"orders-region","default":["a"]})"),
       "config: " + kL + ".indexPattern \"orders-region\" must contain exactly one {token} placeholder"},
      {"PatternReversedBraces",
       Routing(R"({"strategy":"pattern","field":"region","indexPattern":"orders-}{x","default":["a"]})"),
       "config: " + kL + ".indexPattern \"orders-}{x\" must contain exactly one {token} placeholder"},
      {"PatternEmptyToken",
       Routing(R"({"strategy":"pattern","field":"region","indexPattern":"orders-{}","default":["a"]})"),
       "config: " + kL + ".indexPattern \"orders-{}\" must contain exactly one {token} placeholder"},
      {"PatternUpperLiteral",
       Routing(R"({"strategy":"pattern","field":"region","indexPattern":"Orders-{region}","default":["a"]})"),
       "config: " + kL +
           ".indexPattern \"Orders-{region}\" has an invalid literal portion (outside {region}, "
           "only lowercase letters, digits, '-', '_', '.' are allowed)"},
      {"PatternPlusLiteral",
       Routing(R"({"strategy":"pattern","field":"region","indexPattern":"orders+{region}","default":["a"]})"),
       "config: " + kL +
           ".indexPattern \"orders+{region}\" has an invalid literal portion (outside {region}, "
           "only lowercase letters, digits, '-', '_', '.' are allowed)"},
      {"PatternNoField", Routing(R"({"strategy":"pattern","default":["a"]})"),
       "config: " + kL + " strategy \"pattern\" requires field"},
      {"PatternBoolean", Routing(R"({"strategy":"pattern","field":"flag","indexPattern":"o-{f}","default":["a"]})"),
       "config: " + kL +
           " field \"flag\" has type \"boolean\", which pattern routing does not support (use "
           "string, number, enum, or date)"},
      {"PatternArray", Routing(R"({"strategy":"pattern","field":"tags","indexPattern":"o-{f}","default":["a"]})"),
       "config: " + kL +
           " field \"tags\" has type \"array\", which pattern routing does not support (use "
           "string, number, enum, or date)"},
      {"RulesEmpty", Routing(R"({"strategy":"rules","default":["a"]})"),
       "config: " + kL + " strategy \"rules\" requires at least one rule"},
      {"RuleNoField", Routing(R"({"strategy":"rules","default":["a"],"rules":[{"indexes":["x"]}]})"),
       "config: " + kL + ".rules[0].when has no field"},
      {"RuleUnknownFieldUsesBlockLabel",
       Routing(
           R"({"strategy":"rules","default":["a"],"rules":[{"when":{"field":"nope","operator":"equals","value":"x"},"indexes":["x"]}]})"),
       "config: " + kL + " references field \"nope\", which is not registered"},
      {"RuleNotRoutingField",
       Routing(
           R"({"strategy":"rules","default":["a"],"rules":[{"when":{"field":"plain","operator":"equals","value":"x"},"indexes":["x"]}]})"),
       "config: " + kL + " references field \"plain\", which is not marked routingField:true"},
      {"RuleOperatorIn",
       Routing(
           R"({"strategy":"rules","default":["a"],"rules":[{"when":{"field":"region","operator":"in","value":"x"},"indexes":["x"]}]})"),
       "config: " + kL +
           ".rules[0].when has operator \"in\", but routing conditions only support equals, "
           "notEquals, gt, gte, lt, lte"},
      {"RuleGtOnString",
       Routing(
           R"({"strategy":"rules","default":["a"],"rules":[{"when":{"field":"region","operator":"gt","value":"x"},"indexes":["x"]}]})"),
       "config: " + kL +
           ".rules[0].when uses operator \"gt\" on field \"region\" (type \"string\") — "
           "gt/gte/lt/lte routing conditions require a number or date field"},
      {"RuleNoValue",
       Routing(
           R"({"strategy":"rules","default":["a"],"rules":[{"when":{"field":"region","operator":"equals"},"indexes":["x"]}]})"),
       "config: " + kL + ".rules[0].when has no value"},
      {"RuleBadNumber",
       Routing(
           R"({"strategy":"rules","default":["a"],"rules":[{"when":{"field":"amount","operator":"gt","value":"abc"},"indexes":["x"]}]})"),
       "config: " + kL + ".rules[0].when value \"abc\" is not a valid number for field \"amount\""},
      {"RuleInfinityNumber",
       Routing(
           R"({"strategy":"rules","default":["a"],"rules":[{"when":{"field":"amount","operator":"gt","value":"inf"},"indexes":["x"]}]})"),
       "config: " + kL + ".rules[0].when value \"inf\" is not a valid number for field \"amount\""},
      {"RuleHexNumber",
       Routing(
           R"({"strategy":"rules","default":["a"],"rules":[{"when":{"field":"amount","operator":"gt","value":"0x1p3"},"indexes":["x"]}]})"),
       "config: " + kL + ".rules[0].when value \"0x1p3\" is not a valid number for field \"amount\""},
      {"RuleOverflowNumber",
       Routing(
           R"({"strategy":"rules","default":["a"],"rules":[{"when":{"field":"amount","operator":"gt","value":"1e999"},"indexes":["x"]}]})"),
       "config: " + kL + ".rules[0].when value \"1e999\" is not a valid number for field \"amount\""},
      {"RuleEnumValue",
       Routing(
           R"({"strategy":"rules","default":["a"],"rules":[{"when":{"field":"tier","operator":"equals","value":"Gold"},"indexes":["x"]}]})"),
       "config: " + kL + ".rules[0].when value \"Gold\" is not one of field \"tier\"'s declared values"},
      {"RuleBadDate",
       Routing(
           R"({"strategy":"rules","default":["a"],"rules":[{"when":{"field":"created","operator":"gte","value":"01/02/2024"},"indexes":["x"]}]})"),
       "config: " + kL + ".rules[0].when value \"01/02/2024\" is not a valid date for field \"created\""},
      {"RuleNoIndexes",
       Routing(
           R"({"strategy":"rules","default":["a"],"rules":[{"when":{"field":"region","operator":"equals","value":"eu"}}]})"),
       "config: " + kL + ".rules[0] has no indexes"},
      {"RuleBadIndex",
       Routing(
           R"({"strategy":"rules","default":["a"],"rules":[{"when":{"field":"region","operator":"equals","value":"eu"},"indexes":["ok","-bad"]}]})"),
       "config: " + kL + ".rules[0].indexes[1] \"-bad\" is not a valid index name"},
      {"RuleDuplicate", Routing(R"({"strategy":"rules","default":["a"],"rules":[
         {"when":{"field":"region","operator":"equals","value":"eu"},"indexes":["x"],"priority":1},
         {"when":{"field":"region","operator":"equals","value":"us"},"indexes":["y"],"priority":1},
         {"when":{"field":"region","operator":"equals","value":"eu"},"indexes":["z"],"priority":1}]})"),
       "config: " + kL +
           ".rules[2] duplicates an earlier rule's condition at the same priority — identical "
           "conditions can never be disambiguated at query time"},
      {"BranchesEmpty", Routing(R"({"strategy":"ifElse","default":["a"]})"),
       "config: " + kL + " strategy \"ifElse\" requires at least one branch"},
      {"ElseNotLast",
       Routing(
           R"({"strategy":"ifElse","default":["a"],"branches":[{"else":true,"indexes":["x"]},{"if":{"field":"region","operator":"equals","value":"eu"},"indexes":["y"]}]})"),
       "config: " + kL + ".branches[0] sets else but is not the last branch"},
      {"ElseAndIfLast",
       Routing(
           R"({"strategy":"ifElse","default":["a"],"branches":[{"else":true,"if":{"field":"region","operator":"equals","value":"eu"},"indexes":["x"]}]})"),
       "config: " + kL + ".branches[0] sets both else and if"},
      {"BranchNeither", Routing(R"({"strategy":"ifElse","default":["a"],"branches":[{"indexes":["x"]}]})"),
       "config: " + kL + ".branches[0] has neither if nor else"},
      {"BranchIfNullIsAbsent",
       Routing(R"({"strategy":"ifElse","default":["a"],"branches":[{"if":null,"indexes":["x"]}]})"),
       "config: " + kL + ".branches[0] has neither if nor else"},
      {"BranchEmptyIf", Routing(R"({"strategy":"ifElse","default":["a"],"branches":[{"if":{},"indexes":["x"]}]})"),
       "config: " + kL + ".branches[0].if has no field"},
      {"ElseBranchNoIndexes",
       Routing(
           R"({"strategy":"ifElse","default":["a"],"branches":[{"if":{"field":"region","operator":"equals","value":"eu"},"indexes":["x"]},{"else":true,"indexes":[]}]})"),
       "config: " + kL + ".branches[1] has no indexes"},
      {"OpenSearchLabel",
       Doc(RoutingFields(), R"(,"backends":{"opensearch":{"routing":{"strategy":"x","default":["a"]}}})"),
       "config: backends.opensearch.routing has unknown strategy \"x\" (expected pattern, date, "
       "rules, or ifElse)"},

      // --- policy (steps 9-10) ---
      {"RequireNoField", WithPolicy(R"({"requires":[{"requireAlsoOneOf":["status"]}]})"),
       "config: policy.requires[0].when.field is required"},
      {"RequireUnknownField", WithPolicy(R"({"requires":[{"when":{"field":"nope"},"requireAlsoOneOf":["status"]}]})"),
       "config: policy.requires[0].when references field \"nope\", which is not registered"},
      {"RequireUnknownOperator",
       WithPolicy(
           R"({"requires":[{"when":{"field":"status"},"requireAlsoOneOf":["status"]},{"when":{"field":"status","operators":["equals","eq"]},"requireAlsoOneOf":["status"]}]})"),
       "config: policy.requires[1].when.operators lists unknown operator \"eq\""},
      {"RequireEmptyAlso", WithPolicy(R"({"requires":[{"when":{"field":"status"}}]})"),
       "config: policy.requires[0].requireAlsoOneOf must list at least one field"},
      {"RequireAlsoUnknown",
       WithPolicy(R"({"requires":[{"when":{"field":"status"},"requireAlsoOneOf":["region","Region"]}]})"),
       "config: policy.requires[0].requireAlsoOneOf references field \"Region\", which is not "
       "registered"},
      {"ScopeFieldsEmpty", WithPolicy(R"({"requiredScope":{"mode":"fields"}})"),
       "config: policy.requiredScope.mode is \"fields\", so \"fields\" must list at least one "
       "scope key (use mode \"any\" to require a scope without naming keys)"},
      {"ScopeEntryBlank", WithPolicy(R"({"requiredScope":{"mode":"fields","fields":["a"," "]}})"),
       "config: policy.requiredScope.fields[1] is empty; every entry must name a scope key"},
      {"ScopeEntryHyphen", WithPolicy(R"({"requiredScope":{"mode":"fields","fields":[" tenant-id "]}})"),
       "config: policy.requiredScope.fields[0] is \" tenant-id \", which is not a valid scope "
       "key; a scope key is one or more dot-separated identifiers (letters, digits and "
       "underscores, not starting with a digit)"},
      {"ScopeEntryRepeat", WithPolicy(R"({"requiredScope":{"mode":"fields","fields":["tenant"," tenant "]}})"),
       "config: policy.requiredScope.fields[1] repeats scope key \"tenant\"; list it once"},
      {"ScopeAnyWithFields", WithPolicy(R"({"requiredScope":{"mode":"any","fields":["a","b"]}})"),
       "config: policy.requiredScope.mode is \"any\", which ignores the 2 name(s) in \"fields\"; "
       "use mode \"fields\" to require those names, or remove them"},
      {"ScopeModeCapitals", WithPolicy(R"({"requiredScope":{"mode":"ANY"}})"),
       "config: policy.requiredScope.mode is \"ANY\"; it must be \"any\" (a scope must be "
       "passed) or \"fields\" (these scope keys must be passed)"},
      {"ScopeModeEmpty", WithPolicy(R"({"requiredScope":{}})"),
       "config: policy.requiredScope.mode is \"\"; it must be \"any\" (a scope must be passed) "
       "or \"fields\" (these scope keys must be passed)"},
      {"RequiresBeforeScope", WithPolicy(R"({"requiredScope":{"mode":"x"},"requires":[{"when":{}}]})"),
       "config: policy.requires[0].when.field is required"},
      {"RoutingBeforePolicy",
       Doc(RoutingFields(), R"(,"policy":{"requires":[{}]},"backends":{"elasticsearch":{"routing":{"default":[]}}})"),
       "config: " + kL +
           " requires a non-empty default — the fallback used when the routing field is absent "
           "or unresolvable, or (for rules/ifElse) nothing matches. Palimbra never falls back to "
           "an unrestricted wildcard, so this is not optional"},
  };
}

// Makes one test per row, named after it, for example
// Checks/LoadErrorTest.FailsWithExactMessage/EmptyObject. A single row can thus be run by filter,
// and a failing row does not keep the others from running.
INSTANTIATE_TEST_SUITE_P(Checks, LoadErrorTest, testing::ValuesIn(ErrorRows()),
                         [](const testing::TestParamInfo<ErrorRow>& i) { return i.param.name; });

// A document that must load. It carries no expected value, because the test compares the two ways
// of decoding with each other instead.
struct AcceptRow {
  // Shown in the test's name, under the same rules as in ErrorRow: letters, digits and
  // underscores, and no repeats within this list.
  std::string name;
  std::string doc;
};

// Needed separately from the overload for ErrorRow, since GoogleTest picks the printer by the type
// of the parameter.
void PrintTo(const AcceptRow& r, std::ostream* os) { *os << r.name; }

class LoadAcceptTest : public testing::TestWithParam<AcceptRow> {};

TEST_P(LoadAcceptTest, Loads) {
  auto cfg = ParseConfig(GetParam().doc);
  // ASSERT leaves the test at once, so the config is not dereferenced below when loading failed.
  // The message says which check refused the document.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // A config without fields is an error, so an empty list here would mean that the list was lost
  // between reading and finishing.
  EXPECT_FALSE((*cfg)->Fields.empty());
  auto whole = json::ParseFirst(GetParam().doc);  // some documents carry more after the first value
  ASSERT_TRUE(whole.has_value());
  // Decodes the finished document without any fields read ahead, the second way to the same
  // config.
  auto direct = ParseConfigValue(whole->value);
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  // Compares whole field records, so a member that only one of the two ways fills in makes the row
  // fail.
  EXPECT_EQ((*direct)->Fields, (*cfg)->Fields);
}

// Many rows are the accepted neighbour of a row in ErrorRows. RulesDifferentPriorities repeats the
// condition amount gt 1000, but at priorities 1 and 2, so it is no duplicate. Index255 is the
// longest index name allowed. ElemMatchInside has the path "items.sku" inside "items", where the
// refused row has "itemsku" without the dot.
std::vector<AcceptRow> AcceptRows() {
  // One hundred times é, which takes two bytes in UTF-8: 100 characters in 200 bytes. Neither
  // count is above the displayName limit of 200.
  std::string two_byte_200;
  for (int i = 0; i < 100; ++i) two_byte_200 += "é";
  // Other rows show what the loader leaves alone. The table "Ignored" under elasticsearch has a
  // capital that no index name may have, but table is no source mode there. A back end with an
  // unknown name and a routing block under mongo are not checked. An empty sql or keyword mapping
  // counts as absent, and a null block counts as not given.
  return {
      {"CapitalEntityKey", R"({"Entity":"order","FIELDS":[{"Name":"a","TYPE":"string"}]})"},
      {"RegexOnlyOperators", FieldDoc(R"("name":"a","type":"number","operators":["regex"])")},
      {"EnumWithValuesNoOperators", FieldDoc(R"("name":"a","type":"enum","values":["x"])")},
      {"DisplayName200",
       FieldDoc(fmt::format(R"("name":"a","type":"string","displayName":"{}")", std::string(200, 'x')))},
      {"DisplayName100TwoByte",
       FieldDoc(fmt::format(R"("name":"a","type":"string","displayName":"{}")", two_byte_200))},
      {"StatusAndCapitalStatus", Doc(R"({"name":"status","type":"string"},{"name":"Status","type":"string"})")},
      {"NameOnlySpaces", FieldDoc(R"("name":"  ","type":"string")")},
      {"NoModel", Doc(kStatus)},
      {"NullModelAndPolicy", Doc(kStatus, R"(,"model":null,"models":null,"policy":null,"backends":null)")},
      {"UnknownBackendName", Doc(kStatus, R"(,"backends":{"cassandra":{"table":"a-b"}})")},
      {"RoutingUnderMongoIgnored", Doc(kStatus, R"(,"backends":{"mongo":{"routing":{"strategy":"x"}}})")},
      {"SQLTableSchemaDotTable", Doc(kStatus, R"(,"backends":{"sql":{"table":"sales.orders"}})")},
      {"SQLNoSource", Doc(kStatus, R"(,"backends":{"sql":{}})")},
      {"MongoCollectionHyphen", Doc(kStatus, R"(,"backends":{"mongo":{"collection":"my-orders"}})")},
      {"FieldNameWithSpace", FieldDoc(R"("name":"first name","type":"string")")},
      {"ElemMatchInside",
       FieldDoc(R"("name":"sku","type":"string","elemMatch":"items","mapping":{"mongo":"items.sku"})")},
      {"NestedPathInside",
       FieldDoc(
           R"("name":"sku","type":"string","nestedPath":"items","mapping":{"elasticsearch":"items.sku","sql":"sku"})")},
      {"ValueCaseOnPlainArray", FieldDoc(R"("name":"a","type":"array","valueCase":"lower")")},
      {"ValueCaseOnEnumArray",
       FieldDoc(R"("name":"a","type":"array","itemType":"enum","values":["A"],"valueCase":"upper")")},
      {"KeywordMappingEmptyValueIgnored",
       FieldDoc(R"("name":"a","type":"number","keywordMapping":{"elasticsearch":""})")},
      {"SQLMappingTableColumn", FieldDoc(R"("name":"a","type":"string","mapping":{"sql":"orders.customer_id"})")},
      {"HyphenUnderMongoMapping", FieldDoc(R"("name":"a","type":"string","mapping":{"mongo":"first-name"})")},
      {"EmptySQLMappingSkipped", FieldDoc(R"("name":"a","type":"string","mapping":{"sql":""})")},
      {"UnsearchableCustomNeedsNoHint",
       FieldDoc(R"("name":"a","type":"string","customField":true,"description":"d","searchable":false)")},
      {"CustomWithHint",
       FieldDoc(R"("name":"a","type":"string","customField":true,"description":"d","valueHint":"h")")},
      {"ValidatorsMinAboveMax", FieldDoc(R"("name":"a","type":"number","validators":{"min":5,"max":1})")},
      {"Index255",
       Doc(kStatus, fmt::format(R"(,"backends":{{"elasticsearch":{{"index":"{}"}}}})", std::string(255, 'a')))},
      {"IndexWithPlusAndDot", Doc(kStatus, R"(,"backends":{"elasticsearch":{"index":"logs+2024.01"}}})")},
      {"ElasticNoSourceMode", Doc(kStatus, R"(,"backends":{"elasticsearch":{"table":"Ignored"}})")},
      {"PatternRouting",
       Routing(R"({"strategy":"pattern","field":"region","indexPattern":"orders-{region}","default":["orders-all"]})")},
      {"PatternTokenAlone",
       Routing(R"({"strategy":"pattern","field":"region","indexPattern":"{region}","default":["a"]})")},
      {"PatternOnEnum", Routing(R"({"strategy":"pattern","field":"tier","indexPattern":"o-{t}","default":["a"]})")},
      {"PatternOnNumber",
       Routing(R"({"strategy":"pattern","field":"amount","indexPattern":"o_{t}.x","default":["a"]})")},
      {"DateRoutingDay",
       Routing(
           R"({"strategy":"date","field":"created","granularity":"DAY","indexPattern":"logs-{yyyy-MM-dd}","default":["logs"]})")},
      {"DateRoutingYear",
       Routing(
           R"({"strategy":"date","field":"created","granularity":"YEAR","indexPattern":"logs-{yyyy}","default":["logs"]})")},
      {"RulesDifferentPriorities",
       Routing(R"({"strategy":"rules","default":["a"],"field":"ignored","indexPattern":"ignored","rules":[
         {"when":{"field":"amount","operator":"gt","value":"1000"},"indexes":["big"],"priority":1},
         {"when":{"field":"amount","operator":"gt","value":"1000"},"indexes":["big2"],"priority":2},
         {"when":{"field":"amount","operator":"lte","value":"-2.5e3"},"indexes":["neg"]},
         {"when":{"field":"created","operator":"gte","value":"2024-01-01"},"indexes":["new"]},
         {"when":{"field":"tier","operator":"notEquals","value":"gold"},"indexes":["t"]},
         {"when":{"field":"region","operator":"equals","value":"eu"},"indexes":["eu"]}]})")},
      {"IfElse",
       Routing(
           R"({"strategy":"ifElse","default":["a"],"branches":[{"if":{"field":"region","operator":"equals","value":"eu"},"indexes":["eu"]},{"else":true,"indexes":["rest"]}]})")},
      {"RequirementOnLaterField",
       Doc(R"({"name":"a","type":"string"},{"name":"b","type":"string"})",
           R"(,"policy":{"requires":[{"when":{"field":"b","operators":["regex"]},"requireAlsoOneOf":["b"]}]})")},
      {"ScopeFieldsTwoKeys", WithPolicy(R"({"requiredScope":{"mode":"fields","fields":["tenant","org.id"]}})")},
      {"ScopeAnyNoFields", WithPolicy(R"({"requiredScope":{"mode":"any"}})")},
      {"NegativeLimits", WithPolicy(R"({"maxListLength":-1,"maxNestingDepth":-1})")},
      {"APIKeyEnvNames",
       Doc(kStatus,
           R"(,"model":{"apiKeyEnv":"PL_API_KEY"},"models":[{"apiKeyEnv":"_x"},{"apiKeyEnv":"a1_B"},{"apiKeyEnv":"   "}])")},
      {"ProtocolCaseAndSpaces",
       Doc(kStatus, R"(,"model":{"protocol":"Anthropic"},"models":[{"protocol":" openai "}])")},
      {"OnlyFirstValueRead", Doc(kStatus) + " trailing garbage"},
  };
}

// Uses its own prefix, Documents, so accepted and refused rows can be selected separately when
// filtering the tests.
INSTANTIATE_TEST_SUITE_P(Documents, LoadAcceptTest, testing::ValuesIn(AcceptRows()),
                         [](const testing::TestParamInfo<AcceptRow>& i) { return i.param.name; });

TEST(LoadTest, TypeMismatchKeepsItsPayload) {
  // "indexed" must be a bool, so the text "yes" stops decoding before any check of the loader
  // proper runs.
  auto cfg = ParseConfig(FieldDoc(R"("name":"a","type":"string","indexed":"yes")"));
  ASSERT_FALSE(cfg.has_value());
  // As gives a pointer to the typed cause, or null if the error has another one. That it is found
  // here means that putting "parse config: " in front of the message did not flatten the error to
  // plain text.
  const json::TypeMismatch* tm = cfg.error().As<json::TypeMismatch>();
  ASSERT_NE(tm, nullptr);
  // The path names keys only. The position in the array is left out, so this is "fields.indexed"
  // for whichever field is at fault.
  EXPECT_EQ(tm->path, "fields.indexed");
  EXPECT_EQ(tm->want, "bool");
  EXPECT_EQ(tm->got, "string");
}

TEST(LoadTest, RepeatedKeysLastWins) {
  auto cfg = ParseConfig(
      R"({"entity":"a","Entity":"b","fields":[{"name":"x","type":"number","name":"y","type":"string"}],
          "fields":[{"name":"z","type":"string"}]})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // "Entity" folds onto entity, so the two are repeats of one key and the later value "b" stays.
  EXPECT_EQ((*cfg)->Entity, "b");
  // The second list replaces the first as a whole and is not appended to it. One field named z
  // remains, and neither x nor y from the first list is left over.
  ASSERT_EQ((*cfg)->Fields.size(), 1u);
  EXPECT_EQ((*cfg)->Fields[0].Name, "z");
}

TEST(LoadTest, KeysDifferingInCaseAreRepeats) {
  // "Queryable" folds onto queryable, so it is a repeat and the later one
  // wins.
  auto cfg = ParseConfig(FieldDoc(R"("name":"a","type":"string","queryable":false,"Queryable":true)"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_TRUE(EffectiveQueryable((*cfg)->Fields[0]));  // last repeat wins
}

TEST(LoadTest, NullFlagIsAbsent) {
  // The later null takes back the earlier true; it is not skipped as if the key had not been
  // written. An array is used because it is not sortable by default, so a true left behind would
  // be seen through the accessor as well.
  auto cfg = ParseConfig(FieldDoc(R"("name":"a","type":"array","sortable":true,"sortable":null)"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_FALSE((*cfg)->Fields[0].Sortable.has_value());
  EXPECT_FALSE(EffectiveSortable((*cfg)->Fields[0]));
}

TEST(LoadTest, EntityKeepsSurroundingSpaces) {
  // The check for an empty entity looks past blanks, as the blank rows above show, but the stored
  // value is not trimmed. Code that uses the entity gets the surrounding blanks too.
  auto cfg = ParseConfig(R"({"entity":" order ","fields":[{"name":"a","type":"string"}]})");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)->Entity, " order ");
}

TEST(LoadTest, ParseConfigValueTreatsNullAsNullText) {
  // A default json::Value is null, which must act like the text "null". Both are read as a config
  // with nothing set and end in the message that the entity is required, not in a type mismatch.
  auto a = ParseConfigValue(json::Value());
  auto b = ParseConfig("null");
  ASSERT_FALSE(a.has_value());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(a.error().message(), b.error().message());
}

TEST(LoadTest, ParseConfigValueMatchesText) {
  std::string doc = Doc(kStatus, R"(,"policy":{"maxFilterNodes":7})");
  // The whole document is parsed first and no fields are read ahead, which is how a caller that
  // already holds a JSON value comes in.
  auto parsed = json::Parse(doc);
  ASSERT_TRUE(parsed.has_value());
  auto cfg = ParseConfigValue(*parsed);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // The limit 7 differs from the default of 500, so the result shows that the policy block was
  // really read.
  EXPECT_EQ(EffectiveMaxFilterNodes((*cfg)->Policy), 7);
}

// ParseConfig decodes each element of the field list as soon as it is read;
// decoding the whole document afterwards must come to the same result or
// the same first problem, wherever the list and its problems stand.
TEST(LoadTest, FieldListReadAheadMatchesTheDocument) {
  // Building blocks for the documents below: many holds 100 good fields f0 to f99, many_bad is the
  // same list with one bad element, and values holds the 100 enum values v0 to v99.
  std::string many, many_bad, values;
  for (int i = 0; i < 100; ++i) {
    // The comma goes in front of each element except the first, where i is 0, so the list ends
    // without a trailing comma.
    many += fmt::format(R"({}{{"name":"f{}","type":"string"}})", i ? "," : "", i);
    // Element 70 has a number as its type and brings its own leading comma. The fault lies deep in
    // the list, so 70 fields have been decoded well before it is met.
    many_bad +=
        i == 70 ? R"(,{"name":"x","type":5})" : fmt::format(R"({}{{"name":"f{}","type":"string"}})", i ? "," : "", i);
    values += fmt::format(R"({}"v{}")", i ? "," : "", i);
  }
  // The documents put the bad list before and after other faults. With `"entity":5` in front of
  // it, the entity is the first problem; with a bad policy behind it, the list is. Others repeat
  // the list under keys of another case, replace it by null or an object, or repeat a nested
  // block. The expected outcome is not written down: the two ways only have to agree.
  const std::vector<std::string> docs = {
      Doc(many, R"(,"policy":{"maxFilterNodes":7})"),
      R"({"fields":[)" + many_bad + R"(],"entity":"e"})",
      R"({"entity":5,"fields":[)" + many_bad + "]}",
      R"({"entity":"e","fields":[)" + many_bad + R"(],"policy":{"maxFilterNodes":"x"}})",
      R"({"entity":"e","fields":[)" + many_bad + R"(],"Fields":[)" + many + "]}",
      R"({"entity":"e","fields":[)" + many + R"(],"FIELDS":[{"name":"z","type":"number"}]})",
      R"({"entity":"e","fields":[)" + many + R"(],"fields":null})",
      R"({"entity":"e","fields":[]})",
      R"({"entity":"e","fields":{"name":"a"}})",
      R"({"entity":"e","fields":[{"name":"a","type":"string"},"b"]})",
      R"({"entity":"e","fields":[{"name":"a","type":"string"},{"name":"a","type":"string"}]})",
      R"({"entity":"e","fields":[{"name":"a","type":"enum","values":[)" + values +
          R"(]},{"name":"b","type":"string","unknown":1}]})",
      R"({"entity":"e","fields":[{"name":"a","type":"number"},{"name":"b","type":"number","validators":{"min":1e400}}]})",
      R"({"entity":"e","fields":[)" + many + R"(],"version":1e400})",
      R"({"entity":"e","fields":[{"name":"a","type":"number","validators":{"min":-1,"max":null},"validators":{}}]})",
      R"({"entity":"e","fields":[{"name":"a","type":"string","mapping":{"sql":"x"},"mapping":{"mysql":"y"}}]})",
      R"({"entity":"e","fields":[{"name":"a","type":"string"}],"policy":{"requiredScope":{"mode":"fields","fields":["a"]}}})",
  };
  for (const std::string& doc : docs) {
    // Decodes the field elements during reading, before the rest of the document is known. A later
    // key can still replace that list, which is why repeated lists are among the documents.
    auto read_ahead = ParseConfig(doc);
    auto whole = json::Parse(doc);
    // Each document has to be well-formed JSON, those with 1e400 included, so a number too large
    // for a double is no error of the reader. Whatever is refused below is refused while decoding
    // or checking.
    ASSERT_TRUE(whole.has_value()) << doc;
    auto direct = ParseConfigValue(*whole);
    // Stops at the first document on which one way loads and the other does not; reading value or
    // error from both would make no sense after that.
    ASSERT_EQ(read_ahead.has_value(), direct.has_value()) << doc;
    if (!direct) {
      // Equal messages mean that both ways found the same first problem, not just some problem
      // each.
      EXPECT_EQ(read_ahead.error().message(), direct.error().message()) << doc;
      // There is no config to compare after an error, so the loop goes on to the next document.
      continue;
    }
    // Only the fields and the entity are compared. The policy and the version of the two configs
    // are not looked at here.
    EXPECT_EQ((*read_ahead)->Fields, (*direct)->Fields) << doc;
    EXPECT_EQ((*read_ahead)->Entity, (*direct)->Entity) << doc;
  }
}

TEST(LoadTest, FieldsReadAheadAreTakenOnce) {
  // Collects the field records while the document is read, so it belongs to that one read: it has
  // to be passed to ParseFirst and then, with the resulting value, to ParseConfigValue.
  FieldPrefetch fields({});
  auto doc = json::ParseFirst(Doc(kStatus), &fields);
  ASSERT_TRUE(doc.has_value());
  // Takes the records out of the prefetch and into the config. After this call the prefetch has
  // nothing left to give.
  auto first = ParseConfigValue(doc->value, &fields);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)->Fields.size(), 1u);
  // The records moved into the first configuration: a document read ahead
  // is refused, never loaded as a list of nulls.
  auto second = ParseConfigValue(doc->value, &fields);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "parse config: config fields were already taken from this read");
  // Without the prefetch the value alone is not enough, since its field list was read elsewhere.
  // The message differs from the one above, so a caller can tell a forgotten prefetch from one
  // used twice.
  auto without = ParseConfigValue(doc->value);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().message(), "parse config: config fields were read ahead elsewhere");
}

TEST(LoadTest, FinalizeChecksConfigsBuiltInCode) {
  // Built member by member, so no decoding takes place and only the checks made by Finalize can
  // refuse it.
  Config c;
  c.Entity = "order";
  c.Fields.resize(2);
  c.Fields[0].Name = "a";
  c.Fields[0].Type = "string";
  // Same name as the first field but a different type. Both fields are fine taken by themselves,
  // so the repeat is the only fault.
  c.Fields[1].Name = "a";
  c.Fields[1].Type = "number";
  // Takes the config without using it up: c is changed and finalized again below, after the first
  // attempt has failed.
  auto bad = Finalize(c);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(config: duplicate field "a")");
  c.Fields[1].Name = "b";
  auto good = Finalize(c);
  ASSERT_TRUE(good.has_value());
  // Lookup by name works on the finished config although nothing was prepared for it by hand. The
  // fields were filled in directly, so Finalize is the step to call before a config built in code
  // is used.
  ASSERT_NE(FieldByName(**good, "b"), nullptr);
  EXPECT_EQ(FieldByName(**good, "b")->Type, "number");
}

TEST(LoadTest, MessagesQuoteControlCharacters) {
  // A raw literal, so the JSON text holds the escapes themselves and the reader turns them into a
  // real line feed and a real NUL inside the name and the type.
  auto cfg = ParseConfig(FieldDoc(R"("name":"a\nb","type":"x\u0000")"));
  ASSERT_FALSE(cfg.has_value());
  // The expected text is raw as well: the message must contain a backslash and an n, and \x00 for
  // the NUL. Control characters in a config can thus neither break a message over two lines nor
  // cut it short.
  EXPECT_EQ(cfg.error().message(), R"(config: field "a\nb" has invalid type "x\x00")");
}

TEST(LoadTest, ManyFieldsIndexedAndDuplicateFound) {
  std::string fields;
  // Large enough that a lookup which walked the list each time would make the loop below take some
  // 200 million comparisons, half of 20000 times 20000.
  constexpr int kN = 20000;
  for (int i = 0; i < kN; ++i) {
    // Commas go between elements only; a trailing one would make the document invalid JSON.
    if (i) fields += ',';
    fields += fmt::format(R"({{"name":"field_{}","type":"string"}})", i);
  }
  auto cfg = ParseConfig(Doc(fields));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // Checked before the loop below, which reaches into Fields by position.
  ASSERT_EQ((*cfg)->Fields.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) {
    const config::Field* f = FieldByName(**cfg, fmt::format("field_{}", i));
    ASSERT_NE(f, nullptr) << i;
    // Compares addresses, not contents: the lookup has to return the element of the list at the
    // same position, not a copy or another field. ASSERT ends the loop at the first miss instead
    // of printing thousands.
    ASSERT_EQ(f, &(*cfg)->Fields[i]);
  }
  // Near misses of real names: the bare prefix, the number one past the last, another case, the
  // empty name and a trailing blank. Each has to be rejected by the full comparison of the name.
  for (const char* absent : {"field_", "field_20000", "Field_1", "", "field_1 "}) {
    EXPECT_EQ(FieldByName(**cfg, absent), nullptr) << absent;
  }

  // The repeat comes last, at position 20000, while the original is at position 7. It is found
  // however far apart the two stand.
  auto dup = ParseConfig(Doc(fields + R"(,{"name":"field_7","type":"string"})"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), R"(config: duplicate field "field_7")");
}

TEST(LoadTest, DeepNestingFailsCleanly) {
  std::string deep = R"({"entity":"o","fields":[{"name":"a","type":"string","mapping":)";
  // The value of mapping is an array nested 5000 deep where an object belongs. The last part
  // closes the field, the list and the document again, so the text is well-formed JSON.
  deep += std::string(5000, '[') + std::string(5000, ']') + "}]}";
  // The reader has to get through 5000 levels, and the decoder has to stop at the outermost array.
  // The message therefore speaks of the mapping and not of the depth.
  auto cfg = ParseConfig(deep);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "parse config: json: cannot unmarshal array into field fields.mapping of type object");
  // Four times as deep, and with an array at the root, which is no config either. Only the prefix
  // is asserted, so the test does not fix which of the two reasons is given; what counts is an
  // ordinary error instead of an exhausted stack.
  auto too_deep = ParseConfig(std::string(20000, '[') + std::string(20000, ']'));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(too_deep.error().message().starts_with("parse config: "));
}

TEST(LoadTest, OutOfRangeNumberFails) {
  // A double ends at about 1.8e308, so 1e999 has no finite value. It has to be refused rather than
  // stored as infinity in the temperature.
  auto cfg = ParseConfig(WithModel(R"({"temperature":1e999})"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().message().starts_with("parse config: ")) << cfg.error().message();
}

TEST(LoadTest, InvalidUTF8Fails) {
  // Written as an ordinary literal, because a raw one would not turn \xff into the single byte
  // 0xFF, which cannot occur in valid UTF-8.
  std::string doc = "{\"entity\":\"\xff\",\"fields\":[]}";
  auto cfg = ParseConfig(doc);
  ASSERT_FALSE(cfg.has_value());
  // The field list is empty too, so a reader that let the byte through would still end in an
  // error, but in the one about missing fields. Checking the prefix tells the two apart.
  EXPECT_TRUE(cfg.error().message().starts_with("parse config: invalid UTF-8")) << cfg.error().message();
}

}  // namespace
}  // namespace palimbra::config
