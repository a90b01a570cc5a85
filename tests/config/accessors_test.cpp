// Accessors of a loaded configuration: capability defaults, operator sets,
// case conversion, physical names, sources, limits and model settings.

#include "config/accessors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ast/ast.h"
#include "config/backend_name.h"
#include "config/checks.h"
#include "config/load.h"
#include "config/model.h"
#include "config/records.h"

namespace palimbra::config {
namespace {

// On a document that fails to load, the test is marked failed and an empty Config is returned, so
// callers can dereference the result without checking it.
std::shared_ptr<const Config> MustLoad(std::string_view doc) {
  auto cfg = ParseConfig(doc);
  // The streamed part is evaluated only when the expectation fails, so error() is not touched on a
  // loaded config.
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  return cfg.has_value() ? *cfg : std::make_shared<const Config>();
}

// Leaves every flag, list and item type unset, so what an accessor returns for this field comes
// from its type alone.
Field Typed(std::string_view type) {
  Field f;
  f.Name = "f";
  f.Type = type;
  return f;
}

TEST(CapabilityTest, DefaultsFollowType) {
  struct Row {
    std::string type;
    bool searchable, sortable;
  };
  // Only string is searchable by default, and only array is not sortable. The other three
  // capabilities are on for each type, so they need no column.
  for (const Row& r : std::vector<Row>{{"string", true, true},
                                       {"enum", false, true},
                                       {"number", false, true},
                                       {"boolean", false, true},
                                       {"date", false, true},
                                       {"array", false, false}}) {
    Field f = Typed(r.type);
    EXPECT_TRUE(EffectiveQueryable(f)) << r.type;
    EXPECT_TRUE(EffectiveFilterable(f)) << r.type;
    EXPECT_TRUE(EffectiveReturnable(f)) << r.type;
    EXPECT_EQ(EffectiveSearchable(f), r.searchable) << r.type;
    EXPECT_EQ(EffectiveSortable(f), r.sortable) << r.type;
  }
}

TEST(CapabilityTest, ExplicitFlagsWin) {
  // An array is used because sortable and searchable default to false for it while the other three
  // default to true. Each flag set here is thus the opposite of its default.
  Field f = Typed("array");
  f.Sortable = true;
  f.Searchable = true;
  f.Queryable = false;
  f.Filterable = false;
  f.Returnable = false;
  EXPECT_TRUE(EffectiveSortable(f));
  EXPECT_TRUE(EffectiveSearchable(f));
  EXPECT_FALSE(EffectiveQueryable(f));
  EXPECT_FALSE(EffectiveFilterable(f));
  EXPECT_FALSE(EffectiveReturnable(f));
  // String is the one type searchable by default, so a false result can only come from the flag.
  Field s = Typed("string");
  s.Searchable = false;
  EXPECT_FALSE(EffectiveSearchable(s));
  // An unset flag yields the fallback, while a flag set to false is kept even though the fallback
  // is true.
  EXPECT_TRUE(boolOr(std::nullopt, true));
  EXPECT_FALSE(boolOr(false, true));
}

TEST(OperatorTest, DefaultSetsInOrder) {
  using V = std::vector<std::string>;
  // Vector equality compares the order too, so moving an operator within a default set breaks
  // these lines.
  EXPECT_EQ(defaultOperatorsFor("number"),
            (V{"equals", "notEquals", "gt", "lt", "gte", "lte", "between", "in", "notIn", "isNull", "isNotNull"}));
  EXPECT_EQ(defaultOperatorsFor("string"),
            (V{"equals", "notEquals", "contains", "startsWith", "endsWith", "in", "notIn", "isNull", "isNotNull"}));
  EXPECT_EQ(defaultOperatorsFor("date"), (V{"before", "after", "between", "equals", "isNull", "isNotNull"}));
  EXPECT_EQ(defaultOperatorsFor("enum"), (V{"equals", "notEquals", "in", "notIn", "isNull", "isNotNull"}));
  EXPECT_EQ(defaultOperatorsFor("array"), (V{"contains", "containsAny", "containsAll", "isNull", "isNotNull"}));
  EXPECT_EQ(defaultOperatorsFor("boolean"), (V{"equals", "notEquals", "isNull", "isNotNull"}));
  // Type names match exactly, and an unknown type gets an empty set instead of that of some other
  // type.
  EXPECT_TRUE(defaultOperatorsFor("String").empty());
  EXPECT_TRUE(defaultOperatorsFor("").empty());
}

// A field accepts regex only if its own operators list names it.
TEST(OperatorTest, NoDefaultSetHoldsRegex) {
  for (std::string_view t : {"number", "string", "date", "enum", "array", "boolean"}) {
    EXPECT_FALSE(AllowsOperator(Typed(t), "regex")) << t;
  }
}

TEST(OperatorTest, ExplicitListReplacesDefaultsAsWritten) {
  Field f = Typed("boolean");
  // The list replaces the default set and is not checked against the type here: gt becomes allowed
  // on a boolean, and equals, which the default set holds, is lost.
  f.Extra.Mut().Operators = {"gt", "regex"};
  EXPECT_EQ(EffectiveOperators(f), (std::vector<std::string>{"gt", "regex"}));
  EXPECT_TRUE(AllowsOperator(f, "gt"));
  EXPECT_TRUE(AllowsOperator(f, "regex"));
  EXPECT_FALSE(AllowsOperator(f, "equals"));
  Field s = Typed("string");
  // The nine operators of the default string set, since this field has no list of its own.
  EXPECT_EQ(EffectiveOperators(s).size(), 9u);
  EXPECT_TRUE(AllowsOperator(s, "startsWith"));
  EXPECT_FALSE(AllowsOperator(s, "StartsWith"));
}

TEST(OperatorTest, VocabularyAndTextSearch) {
  for (std::string_view op : ast::AllOperators) EXPECT_TRUE(IsKnownOperator(op)) << op;
  // Neither case nor surrounding blanks are forgiven: "EQUALS" and "equals " are unknown words.
  for (std::string_view op : {"", "like", "EQUALS", "equals "}) EXPECT_FALSE(IsKnownOperator(op));
  for (std::string_view op : {"contains", "startsWith", "endsWith", "regex"}) {
    EXPECT_TRUE(IsTextSearchOperator(op)) << op;
  }
  // containsAny is left out although contains counts as text search, so the test goes by the whole
  // word, not by its beginning.
  for (std::string_view op : {"containsAny", "equals", "in", "Contains"}) {
    EXPECT_FALSE(IsTextSearchOperator(op)) << op;
  }
}

TEST(FieldTest, TypesAndStrings) {
  for (std::string_view t : {"date", "enum", "array", "number", "string", "boolean"}) {
    EXPECT_TRUE(ValidFieldType(t));
  }
  // Type names are compared as written, so " date" with a leading blank is refused.
  for (std::string_view t : {"", "String", "int", " date"}) EXPECT_FALSE(ValidFieldType(t));

  EXPECT_TRUE(carriesStrings(Typed("string")));
  EXPECT_TRUE(carriesStrings(Typed("enum")));
  EXPECT_TRUE(carriesStrings(Typed("array")));  // items default to string
  EXPECT_FALSE(carriesStrings(Typed("number")));
  EXPECT_FALSE(carriesStrings(Typed("date")));
  // For an array the item type decides: enum items count as strings, number items do not.
  Field arr = Typed("array");
  arr.Extra.Mut().ItemType = "enum";
  EXPECT_TRUE(carriesStrings(arr));
  arr.Extra.Mut().ItemType = "number";
  EXPECT_FALSE(carriesStrings(arr));
  Field notArr = Typed("number");
  notArr.Extra.Mut().ItemType = "string";  // only arrays read itemType
  EXPECT_FALSE(carriesStrings(notArr));

  Field e = Typed("enum");
  e.Extra.Mut().Values = {"open", "closed"};
  EXPECT_TRUE(HasEnumValue(e, "open"));
  EXPECT_FALSE(HasEnumValue(e, "Open"));
  // The empty string gets no special treatment; it would have to stand in the values list.
  EXPECT_FALSE(HasEnumValue(e, ""));
}

TEST(FieldIndexTest, GrowsPastItsSizeAndRefusesRepeats) {
  // Names repeat after 30: positions 0 to 29 are new names, and positions 30 to 39 carry f0 to f9
  // again.
  std::vector<Field> fields(40);
  for (size_t i = 0; i < fields.size(); ++i) fields[i].Name = fmt::format("f{}", i % 30);
  FieldIndex index;
  EXPECT_FALSE(index.Find(fields, "f1").has_value());  // never sized
  // Sized for 2 entries but given 30 distinct names, so entries must survive the growth of the
  // index.
  index.Reset(2);
  // Add answers false for a name already present, which is the case from position 30 on.
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(index.Add(fields, i), i < 30) << i;
  // The first position stays in place: f0 is found at 0 although position 30 has the same name.
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(index.Find(fields, fields[i].Name), i);
  EXPECT_FALSE(index.Find(fields, "f30").has_value());
}

TEST(FieldTest, BackendNames) {
  EXPECT_TRUE(IsSQLBackend("sql"));
  EXPECT_TRUE(IsSQLBackend("mysql"));
  EXPECT_FALSE(IsSQLBackend("SQL"));
  // mongo belongs to neither the SQL nor the Elastic family, so false from one test does not imply
  // the other.
  EXPECT_FALSE(IsSQLBackend("mongo"));
  EXPECT_TRUE(IsElasticBackend("elasticsearch"));
  EXPECT_TRUE(IsElasticBackend("opensearch"));
  EXPECT_FALSE(IsElasticBackend("Elasticsearch"));
}

TEST(LookupTest, FieldByNameIsExact) {
  // Two names that differ only in case are two fields, and a synonym is no name that can be looked
  // up.
  auto cfg = MustLoad(R"({"entity":"o","fields":[{"name":"status","type":"string","synonyms":["state"]},
                          {"name":"Status","type":"number"}]})");
  ASSERT_NE(FieldByName(*cfg, "status"), nullptr);
  EXPECT_EQ(FieldByName(*cfg, "status")->Type, "string");
  EXPECT_EQ(FieldByName(*cfg, "Status")->Type, "number");
  EXPECT_EQ(FieldByName(*cfg, "STATUS"), nullptr);
  EXPECT_EQ(FieldByName(*cfg, "status "), nullptr);
  EXPECT_EQ(FieldByName(*cfg, "state"), nullptr);
}

TEST(LookupTest, PhysicalNameAndCase) {
  // The mapping entry of the asked back end gives the physical name; without a non-empty entry the
  // field's own name is used.
  auto cfg = MustLoad(R"({"entity":"o","fields":[
      {"name":"customer","type":"string","mapping":{"sql":"orders.customer_id","mongo":""},
       "valueCase":"upper"},
      {"name":"note","type":"string","caseInsensitive":true}]})");
  EXPECT_EQ(PhysicalName(*cfg, "customer", BackendName::SQL), "orders.customer_id");
  EXPECT_EQ(PhysicalName(*cfg, "customer", BackendName::Mongo), "customer");  // empty entry is no entry
  // A sql entry does not serve mysql, although both are SQL back ends.
  EXPECT_EQ(PhysicalName(*cfg, "customer", BackendName::MySQL), "customer");
  EXPECT_EQ(PhysicalName(*cfg, "tenant_id", BackendName::SQL), "tenant_id");  // unknown: itself
  EXPECT_EQ(ValueCaseFor(*cfg, "customer"), "upper");
  // An unknown field yields the neutral answers "" and false, so a caller need not check for the
  // field first.
  EXPECT_EQ(ValueCaseFor(*cfg, "nope"), "");
  EXPECT_TRUE(CaseInsensitiveFor(*cfg, "note"));
  EXPECT_FALSE(CaseInsensitiveFor(*cfg, "customer"));
  EXPECT_FALSE(CaseInsensitiveFor(*cfg, "nope"));
}

TEST(CaseTest, ApplyCase) {
  // Lowering leaves ß alone, while raising it below gives SS; a round trip does not restore the
  // text.
  EXPECT_EQ(ApplyCase("lower", "ÄBC Straße"), "äbc straße");
  EXPECT_EQ(ApplyCase("upper", "äbc ǆ"), "ÄBC Ǆ");
  // Full mappings, as stored text cased by an application reads.
  EXPECT_EQ(ApplyCase("upper", "Straße"), "STRASSE");
  // The ligature U+FB01 is one character that becomes the two letters FI, so three characters turn
  // into four. Code that uses the result must not count on the old length.
  EXPECT_EQ(ApplyCase("upper", "\ufb01le"), "FILE");
  EXPECT_EQ(ApplyCase("lower", "İSTANBUL"), "i\u0307stanbul");
  // The last sigma takes its word-final form, so the mapping depends on neighbouring letters and
  // cannot be done one character at a time.
  EXPECT_EQ(ApplyCase("lower", "ΟΔΟΣ"), "οδος");
  EXPECT_EQ(ApplyCase("", "MiXeD"), "MiXeD");
  // Only the exact words "lower" and "upper" change anything; other words return the text as it
  // came.
  EXPECT_EQ(ApplyCase("Lower", "MiXeD"), "MiXeD");
  EXPECT_TRUE(validValueCase("lower"));
  EXPECT_TRUE(validValueCase("upper"));
  EXPECT_FALSE(validValueCase("Upper"));
  EXPECT_FALSE(validValueCase(""));
}

TEST(CaseTest, ApplyCaseAnyTouchesOnlyTexts) {
  EXPECT_EQ(ApplyCaseAny("upper", json::Value::String("abc")), json::Value::String("ABC"));
  EXPECT_EQ(ApplyCaseAny("upper", json::Value::Number(1.5)), json::Value::Number(1.5));
  EXPECT_EQ(ApplyCaseAny("upper", json::Value::Bool(true)), json::Value::Bool(true));
  // A null value passes through as null instead of turning into an empty text.
  EXPECT_TRUE(ApplyCaseAny("upper", json::Value()).IsNull());
}

TEST(CaseTest, ApplyCaseElemsKeepsPositions) {
  // Mixed elements show that only texts are cased; the others keep their value and their place in
  // the list.
  std::vector<json::Value> in = {json::Value::String("abc"), json::Value::Number(3), json::Value::Bool(false),
                                 json::Value::String("Éa")};
  std::vector<json::Value> out = ApplyCaseElems("upper", in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], json::Value::String("ABC"));
  EXPECT_EQ(out[1], json::Value::Number(3));
  EXPECT_EQ(out[2], json::Value::Bool(false));
  EXPECT_EQ(out[3], json::Value::String("ÉA"));
  EXPECT_EQ(in[0], json::Value::String("abc"));  // the input is not changed

  // No case: the very same buffer comes back.
  std::vector<json::Value> keep = {json::Value::String("Ab")};
  // Taken before the move, because the address is the only sign that no new buffer was made.
  const json::Value* data = keep.data();
  std::vector<json::Value> same = ApplyCaseElems("", std::move(keep));
  EXPECT_EQ(same.data(), data);
  EXPECT_EQ(same[0], json::Value::String("Ab"));
}

TEST(PathTest, DotPathRule) {
  // Each segment between dots must be non-empty and must not start with a dollar sign. Blanks,
  // hyphens and a later dollar sign, as in "x$", are accepted.
  for (std::string_view p : {"items", "items.sku", "a b.c", "x$", "a.b-c.d"}) {
    EXPECT_TRUE(validDotPath(p)) << p;
  }
  for (std::string_view p : {"", ".", "a..b", ".a", "a.", "$a", "a.$b"}) {
    EXPECT_FALSE(validDotPath(p)) << p;
  }
  // The explicit length 3 is needed because a view of the bare literal would end at the NUL and
  // hold just "a".
  EXPECT_FALSE(validDotPath(std::string_view("a\0b", 3)));
}

TEST(BackendTest, SourceOrder) {
  // Each step sets a member that ranks above those already set, so the order is table, collection,
  // index, name. With nothing set the source is empty.
  BackendConfig b;
  EXPECT_EQ(Source(b), "");
  b.Name = "n";
  EXPECT_EQ(Source(b), "n");
  b.Index = "i";
  EXPECT_EQ(Source(b), "i");
  b.Collection = "c";
  EXPECT_EQ(Source(b), "c");
  b.Table = "t";
  EXPECT_EQ(Source(b), "t");
}

TEST(BackendTest, MongoBlockUsesTableAsCollection) {
  auto cfg =
      MustLoad(R"({"entity":"o","fields":[{"name":"a","type":"string"}],"backends":{"mongo":{"table":"orders"}}})");
  EXPECT_EQ(Source(cfg->Backends.at("mongo")), "orders");
}

// Index, indexes, alias and routing count as source modes, giving 4 below; table and name do not
// count. The loader reports more than one as an error.
TEST(BackendTest, ElasticSourceCount) {
  BackendConfig b;
  EXPECT_EQ(elasticSourceCount(b), 0);
  b.Table = "t";
  b.Name = "n";
  EXPECT_EQ(elasticSourceCount(b), 0);
  b.Index = "i";
  b.Indexes = {"a"};
  b.Alias = "x";
  b.Routing.emplace();
  EXPECT_EQ(elasticSourceCount(b), 4);
}

TEST(BackendTest, IndexNameRule) {
  // The accepted end of each rule: 255 characters is the longest name, a plus sign may stand
  // inside, and dots are refused only when "." or ".." is the entire name.
  for (const std::string& n : {std::string("orders"), std::string(255, 'a'), std::string("logs+2024.01-x_y"),
                               std::string("a.."), std::string("1abc")}) {
    EXPECT_TRUE(ValidESIndexName(n)) << n;
  }
  // Refused beginnings are underscore, hyphen and plus; capitals, blanks, wildcards, commas and
  // non-ASCII letters are refused wherever they stand.
  for (const std::string& n : {std::string(""), std::string("."), std::string(".."), std::string(256, 'a'),
                               std::string("_x"), std::string("-x"), std::string("+x"), std::string("Orders"),
                               std::string("a b"), std::string("a*"), std::string("a,b"), std::string("é")}) {
    EXPECT_FALSE(ValidESIndexName(n)) << n;
  }
}

TEST(BackendTest, MongoElemMatch) {
  auto cfg = MustLoad(R"({"entity":"o","fields":[
      {"name":"sku","type":"string","elemMatch":"items","mapping":{"mongo":"items.sku.code"}},
      {"name":"items.qty","type":"number","elemMatch":"items"},
      {"name":"plain","type":"string"}]})");
  auto m = MongoElemMatch(*cfg, "sku");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Array, "items");
  // The array path and the dot after it are cut from the mongo path: "items.sku.code" without
  // "items." leaves "sku.code".
  EXPECT_EQ(m->Rest, "sku.code");
  auto q = MongoElemMatch(*cfg, "items.qty");  // the name is the mongo path
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Rest, "qty");
  // A field without elemMatch and an unknown field give the same empty result.
  EXPECT_FALSE(MongoElemMatch(*cfg, "plain").has_value());
  EXPECT_FALSE(MongoElemMatch(*cfg, "nope").has_value());
}

TEST(BackendTest, ExtractPatternToken) {
  struct Row {
    std::string_view pattern;
    std::optional<std::string> token;
  };
  // The pattern must hold exactly one pair of braces, in order and with text between them. That
  // text is returned as it stands, so "yyyy-MM-dd" comes back with its hyphens.
  for (const Row& r : std::vector<Row>{{"orders-{region}", "region"},
                                       {"{x}", "x"},
                                       {"logs-{yyyy-MM-dd}-v1", "yyyy-MM-dd"},
                                       {"{}", std::nullopt},
                                       {"", std::nullopt},
                                       {"a-{b}-{c}", std::nullopt},
                                       {"a}{b", std::nullopt},
                                       {"{a{b}", std::nullopt},
                                       {"plain", std::nullopt}}) {
    EXPECT_EQ(ExtractPatternToken(r.pattern), r.token) << r.pattern;
  }
}

TEST(PolicyTest, LimitDefaults) {
  Policy p;
  EXPECT_EQ(EffectiveMaxFilterNodes(p), 500);
  EXPECT_EQ(EffectiveMaxListLength(p), 500);
  EXPECT_EQ(EffectiveMaxValueLength(p), 4096);
  EXPECT_EQ(EffectiveMaxRegexLength(p), 256);
  EXPECT_EQ(EffectiveMaxSuggestCalls(p), 10);
  // The nesting depth has no default put in its place; an unset value reads as 0.
  EXPECT_EQ(p.MaxNestingDepth, 0);
  p.MaxFilterNodes = 3;
  // A negative limit becomes 0, not the default, so it allows nothing. INT64_MIN makes sure the
  // lower bound is reached without an overflow.
  p.MaxListLength = -1;
  p.MaxValueLength = 1;
  p.MaxRegexLength = -100;
  p.MaxSuggestCalls = INT64_MIN;
  EXPECT_EQ(EffectiveMaxFilterNodes(p), 3);
  EXPECT_EQ(EffectiveMaxListLength(p), 0);
  EXPECT_EQ(EffectiveMaxValueLength(p), 1);
  EXPECT_EQ(EffectiveMaxRegexLength(p), 0);
  EXPECT_EQ(EffectiveMaxSuggestCalls(p), 0);
  // Zero is what an unset limit holds, so it selects the fallback; a positive limit is returned
  // unchanged, however large.
  EXPECT_EQ(limitOr(0, 7), 7);
  EXPECT_EQ(limitOr(INT64_MAX, 7), INT64_MAX);
}

TEST(PolicyTest, EmptyPolicyBlockLoadsDefaults) {
  auto cfg = MustLoad(R"({"entity":"o","fields":[{"name":"a","type":"string"}],"policy":{}})");
  EXPECT_EQ(EffectiveMaxFilterNodes(cfg->Policy), 500);
  EXPECT_EQ(EffectiveMaxValueLength(cfg->Policy), 4096);
  ScopeKeys k = RequiredScopeKeys(cfg->Policy);
  // Required tells "no scope needed" from "any scope will do": Keys is empty in both cases.
  EXPECT_FALSE(k.Required);
  EXPECT_TRUE(k.Keys.empty());
}

TEST(PolicyTest, RequiredScopeKeys) {
  auto fields = MustLoad(R"({"entity":"o","fields":[{"name":"a","type":"string"}],
      "policy":{"requiredScope":{"mode":"fields","fields":[" tenant ","org.id"]}}})");
  ScopeKeys k = RequiredScopeKeys(fields->Policy);
  EXPECT_TRUE(k.Required);
  // Blanks around a key are trimmed, so " tenant " is asked for as "tenant"; the order stays that
  // of the configuration.
  EXPECT_EQ(k.Keys, (std::vector<std::string>{"tenant", "org.id"}));

  auto any = MustLoad(R"({"entity":"o","fields":[{"name":"a","type":"string"}],
      "policy":{"requiredScope":{"mode":"any"}}})");
  ScopeKeys a = RequiredScopeKeys(any->Policy);
  EXPECT_TRUE(a.Required);
  EXPECT_TRUE(a.Keys.empty());
}

TEST(ModelTest, EffectiveSettings) {
  ModelConfig m;
  EXPECT_EQ(EffectiveMaxRetries(m), 2);
  EXPECT_FALSE(EffectiveJSONMode(m));
  EXPECT_EQ(EffectiveTimeout(m), std::chrono::seconds(30));
  EXPECT_EQ(EffectiveRetryBackoff(m), std::chrono::milliseconds(250));
  // An explicit 0 turns retries off and must not be taken for an unset value, which gives 2.
  // Negative numbers are raised to 0.
  m.MaxRetries = 0;
  EXPECT_EQ(EffectiveMaxRetries(m), 0);
  m.MaxRetries = -5;
  EXPECT_EQ(EffectiveMaxRetries(m), 0);
  m.MaxRetries = 7;
  EXPECT_EQ(EffectiveMaxRetries(m), 7);
  m.JSONMode = true;
  EXPECT_TRUE(EffectiveJSONMode(m));
  m.TimeoutSeconds = 1;
  m.RetryBackoffMs = 1;
  EXPECT_EQ(EffectiveTimeout(m), std::chrono::seconds(1));
  EXPECT_EQ(EffectiveRetryBackoff(m), std::chrono::milliseconds(1));
  // Unlike retries, a timeout or backoff of zero or less makes no sense and falls back to the
  // default.
  m.TimeoutSeconds = -3;
  m.RetryBackoffMs = 0;
  EXPECT_EQ(EffectiveTimeout(m), std::chrono::seconds(30));
  EXPECT_EQ(EffectiveRetryBackoff(m), std::chrono::milliseconds(250));
}

TEST(ModelTest, HugeDurationsStayConvertibleToNanoseconds) {
  ModelConfig m;
  // INT64_MAX seconds cannot be held in nanoseconds: a signed 64-bit count ends at about 9.2e9
  // seconds. The accessor has to cap the value before a caller converts it, or the count could
  // wrap to a negative one.
  m.TimeoutSeconds = INT64_MAX;
  m.RetryBackoffMs = INT64_MAX;
  auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(EffectiveTimeout(m));
  auto b = std::chrono::duration_cast<std::chrono::nanoseconds>(EffectiveRetryBackoff(m));
  EXPECT_GT(t.count(), 0);
  EXPECT_GT(b.count(), 0);
  EXPECT_EQ(EffectiveTimeout(m), std::chrono::seconds(kMaxTimeoutSeconds));
}

TEST(ModelTest, LabelAndEmptiness) {
  struct Row {
    std::string provider, base, model, label;
    bool empty;
  };
  // Provider and model are joined by a slash when both are set; otherwise the model, the provider
  // or the base URL stands alone, in this order, with its blanks kept. With none of them the label
  // is the word "model".
  for (const Row& r : std::vector<Row>{{"groq", "", "llama-3", "groq/llama-3", false},
                                       {"", "", "gpt-x", "gpt-x", false},
                                       {" Groq ", "http://h", "", " Groq ", false},
                                       {"", "http://localhost:8080/v1/", "", "http://localhost:8080/v1/", false},
                                       {"", "", "", "model", true}}) {
    ModelConfig m;
    m.Provider = r.provider;
    m.BaseURL = r.base;
    m.Model = r.model;
    // Set in every row, the last one too, which still counts as empty. A key variable or a
    // protocol alone does not make a model entry.
    m.APIKeyEnv = "KEY";
    m.Protocol = "openai";
    EXPECT_EQ(Label(m), r.label);
    EXPECT_EQ(IsEmptyModel(m), r.empty) << r.label;
  }
}

TEST(ModelTest, EnvVarNames) {
  for (std::string_view n : {"PL_API_KEY", "_x", "a1", "Z"}) EXPECT_TRUE(validEnvVarName(n)) << n;
  // ASCII letters, digits and underscores are the whole alphabet, and a digit may not come first.
  for (std::string_view n : {"", "1A", "A-B", "A B", "ÄPI", "A.B", "A$"}) {
    EXPECT_FALSE(validEnvVarName(n)) << n;
  }
}

TEST(LimitTest, EffectiveLimitAndOffset) {
  auto cfg = MustLoad(R"({"entity":"o","fields":[{"name":"a","type":"string"}],
      "defaults":{"limit":25,"maxLimit":-4}})");
  EXPECT_EQ(cfg->Defaults.MaxLimit, -4);  // kept as written
  ast::Query q;
  EXPECT_EQ(effectiveLimit(*cfg, q), 25);
  EXPECT_EQ(effectiveOffset(q), 0);
  // A limit of 0 in the query is a set value, so it replaces the default of 25. The bound of -4
  // has no effect, and the result stays 0.
  q.Limit = 0;
  q.Offset = 40;
  EXPECT_EQ(effectiveLimit(*cfg, q), 0);
  EXPECT_EQ(effectiveOffset(q), 40);
}

TEST(LimitTest, MaxLimitBoundsEveryLimitThatRuns) {
  // The tree's limit is taken if present, otherwise the default. If maxLimit is positive, a result
  // of 0 or one above the bound is then replaced by the bound.
  struct Case {
    int64_t defaultLimit, maxLimit;
    std::optional<int64_t> treeLimit;
    int64_t want;
  };
  const Case cases[] = {
      {0, 100, 0, 100},               // "no limit" is not allowed under a bound
      {0, 100, std::nullopt, 100},    // nor is the absence of any limit
      {25, 100, std::nullopt, 25},    // a default within the bound runs
      {500, 100, std::nullopt, 100},  // a default beyond it does not
      {25, 100, 100, 100},            // the bound itself is allowed
      {25, 100, 7, 7},                // the tree's own smaller limit wins
      {25, 100, 101, 100},            // a tree that skipped validation
      {0, 0, 0, 0},                   // no bound: 0 still means no limit
      {0, -1, std::nullopt, 0},       // a negative bound is no bound
      {0, 1, INT64_MAX, 1},
  };
  for (const Case& c : cases) {
    // Filled in by hand, without the loader, so that unusual pairs of default and bound reach the
    // accessor directly.
    Config cfg;
    cfg.Defaults.Limit = c.defaultLimit;
    cfg.Defaults.MaxLimit = c.maxLimit;
    ast::Query q;
    q.Limit = c.treeLimit;
    // The -99 only marks an absent tree limit in the failure text, where 0 would look like a real
    // one.
    EXPECT_EQ(effectiveLimit(cfg, q), c.want)
        << c.defaultLimit << " " << c.maxLimit << " " << c.treeLimit.value_or(-99);
  }
}

}  // namespace
}  // namespace palimbra::config
