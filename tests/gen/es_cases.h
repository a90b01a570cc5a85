// Search-request cases shared by the exact-document tests and the check of
// the documents against the search clients' own request types.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "gen/es.h"
#include "gen/tree_builders.h"
#include "json/reader.h"
#include "json/writer.h"
#include "text/time.h"

namespace palimbra::gentest {

// name and created map differently in the two back ends; everything else is
// the same, so documents of the other fields must agree byte for byte.
inline constexpr const char* kESConfig = R"({"entity":"orders","fields":[
  {"name":"status","type":"enum","values":["open","closed"],"indexed":true},
  {"name":"name","type":"string","indexed":true,
   "keywordMapping":{"elasticsearch":"name.keyword","opensearch":"name.raw"}},
  {"name":"code","type":"string","indexed":true,"caseInsensitive":true},
  {"name":"sku","type":"string","indexed":true,"valueCase":"upper"},
  {"name":"amount","type":"number","indexed":true},
  {"name":"created","type":"date","indexed":true,
   "mapping":{"elasticsearch":"created_at","opensearch":"created_ts"}},
  {"name":"active","type":"boolean","indexed":true},
  {"name":"tags","type":"array","itemType":"string","indexed":true},
  {"name":"itemSku","type":"string","indexed":true,"nestedPath":"items",
   "mapping":{"elasticsearch":"items.sku","opensearch":"items.sku"}},
  {"name":"itemQty","type":"number","indexed":true,"nestedPath":"items",
   "mapping":{"elasticsearch":"items.qty","opensearch":"items.qty"}},
  {"name":"note","type":"string"}],
  "backends":{"elasticsearch":{"index":"orders"},"opensearch":{"indexes":["orders-a","orders-b"]}}})";

// A fixed generation time with a fraction of a second, so that relative dates also show that
// fractions are dropped. One day back from 2024-03-01T10:00:00.123Z is 2024-02-29T10:00:00Z, as
// 2024 is a leap year.
inline gen::GenOptions ESNow() { return gen::GenOptions{text::ParseRFC3339("2024-03-01T10:00:00.123Z")}; }

// A JSON text with every object turned into a map, written compactly: the
// form in which the generator's documents are written.
inline json::Value CanonValue(const json::Value& v) {
  // Arrays keep their order, which is significant in the expected clauses, but they are rebuilt
  // item by item because objects inside them need converting too.
  if (v.IsArray()) {
    std::vector<json::Value> items;
    for (const json::Value& e : v.items()) items.push_back(CanonValue(e));
    return json::Value::Array(std::move(items));
  }
  // Parsing keeps an object as a record with its members in written order, while generated
  // documents use maps, whose keys are sorted. Converting at every depth removes that difference,
  // so an expected text may list its keys in any order. Without this step, two equal documents
  // could encode to different texts.
  if (v.IsObject()) {
    json::Value m = json::Value::Map();
    for (const auto& [k, e] : v.members()) m.Set(k, CanonValue(e));
    return m;
  }
  // Scalars have no members to order and are returned unchanged.
  return v;
}

// Turns an expected text into the exact string the generator would write, so tests can compare
// plain strings. Whitespace outside strings is lost in parsing, which is why the rows below may
// break a document over several lines. If the text does not parse, the failure is recorded here
// together with the text, since the empty result alone would look like a mistake in the generator.
inline std::string Canon(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) {
    ADD_FAILURE() << "expected document does not parse: " << parsed.error().message() << "\n" << text;
    return "";
  }
  // An encoding error gives an empty string and records nothing, so it shows up as a mismatch in
  // the caller's comparison.
  auto out = json::Encode(CanonValue(*parsed));
  return out ? *out : "";
}

// A generated request: its own members in the order written here, the maps
// inside them canonical.
inline std::string Record(std::string_view text) {
  // The top level must be an object, because its member order is part of what is compared. Any
  // other JSON value is reported as a failure in the expected text and gives an empty string.
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->IsObject()) {
    ADD_FAILURE() << "expected document is not an object\n" << text;
    return "";
  }
  // Add on an object keeps the order in which members arrive, unlike Set on a map. Only the
  // outermost level is built this way. In a whole request, for instance, the members method, index
  // and query stay in the written order, while the keys inside the query are sorted.
  json::Value out = json::Value::Object();
  for (const auto& [k, e] : parsed->members()) out.Add(k, CanonValue(e));
  auto enc = json::Encode(out);
  return enc ? *enc : "";
}

// Encodes a generated value as it is, without canonicalising it, so the result can be compared
// with the output of Canon or Record. An encoding error is recorded as a test failure, and the
// empty string returned lets the calling test continue.
inline std::string Enc(const json::Value& v) {
  auto out = json::Encode(v);
  if (!out) ADD_FAILURE() << out.error().message();
  return out ? *out : "";
}

// One condition and the query documents it must produce. The documents are ordinary JSON, possibly
// spread over lines and with keys in any order, so they need to go through Canon before they are
// compared with generated text. An empty os does not mean that no document is expected; it means
// that the text in es holds for both back ends.
struct ESCase {
  std::string label;
  // The condition tree handed to the generator. Its fields refer to kESConfig, except in the row
  // that tests an unknown field on purpose.
  ast::ConditionPtr filter;
  std::string es;  // expected query document for elasticsearch
  // Must be filled in for any row on name's keyword path or on created, as those paths differ:
  // name.keyword against name.raw, and created_at against created_ts. A row that uses only the
  // text path of name, such as contains, can leave it empty.
  std::string os;  // for opensearch when the mappings make it differ, else empty
};

// One row per operator and per rule of logical nodes, nesting and case.
inline std::vector<ESCase> ESCases() {
  // Some rows fix rules that are easy to break. Negations add an exists filter, because must_not
  // alone would also match documents without the field; NOT skips it around isNull, nested and
  // logical nodes. For endsWith, the characters *, ? and backslash are escaped and a leading * is
  // added, so 10%? becomes *10%\?, but startsWith and regex keep their text. AND merges conditions
  // on one nested path into a single clause at the position of the first, so they must hold for
  // the same element, while OR keeps them apart. Non-indexed fields move behind indexed ones.
  return {
      {"equals", Cmp("status", "equals", Str("open")), R"({"term":{"status":"open"}})", ""},
      {"notEquals carries an existence filter", Cmp("status", "notEquals", Str("open")),
       R"({"bool":{"must_not":[{"term":{"status":"open"}}],"filter":[{"exists":{"field":"status"}}]}})", ""},
      {"equals uses the keyword path", Cmp("name", "equals", Str("Bob")), R"({"term":{"name.keyword":"Bob"}})",
       R"({"term":{"name.raw":"Bob"}})"},
      {"contains matches on the text path", Cmp("name", "contains", Str("bob")), R"({"match":{"name":"bob"}})", ""},
      {"gt", Cmp("amount", "gt", Num(5)), R"({"range":{"amount":{"gt":5}}})", ""},
      {"gte", Cmp("amount", "gte", Num(5.5)), R"({"range":{"amount":{"gte":5.5}}})", ""},
      {"lt", Cmp("amount", "lt", Num(-1)), R"({"range":{"amount":{"lt":-1}}})", ""},
      {"lte", Cmp("amount", "lte", Num(0)), R"({"range":{"amount":{"lte":0}}})", ""},
      {"after is inclusive and a date alone is midnight UTC", Cmp("created", "after", Date("2024-01-15")),
       R"({"range":{"created_at":{"gte":"2024-01-15T00:00:00Z"}}})",
       R"({"range":{"created_ts":{"gte":"2024-01-15T00:00:00Z"}}})"},
      {"before is inclusive and offsets become UTC", Cmp("created", "before", Date("2024-03-01T10:00:00+02:00")),
       R"({"range":{"created_at":{"lte":"2024-03-01T08:00:00Z"}}})",
       R"({"range":{"created_ts":{"lte":"2024-03-01T08:00:00Z"}}})"},
      {"between drops fractional seconds",
       Cmp("created", "between", List({S("2024-01-01"), S("2024-01-31T12:30:45.999Z")})),
       R"({"range":{"created_at":{"gte":"2024-01-01T00:00:00Z","lte":"2024-01-31T12:30:45Z"}}})",
       R"({"range":{"created_ts":{"gte":"2024-01-01T00:00:00Z","lte":"2024-01-31T12:30:45Z"}}})"},
      {"between on numbers", Cmp("amount", "between", List({N(1), N(10)})),
       R"({"range":{"amount":{"gte":1,"lte":10}}})", ""},
      {"relative date resolves from the generation time", Cmp("created", "gte", Rel(-1, "day")),
       R"({"range":{"created_at":{"gte":"2024-02-29T10:00:00Z"}}})",
       R"({"range":{"created_ts":{"gte":"2024-02-29T10:00:00Z"}}})"},
      {"a text that is no date passes unchanged", Cmp("created", "equals", Date("someday")),
       R"({"term":{"created_at":"someday"}})", R"({"term":{"created_ts":"someday"}})"},
      {"in", Cmp("status", "in", List({S("open"), S("closed")})), R"({"terms":{"status":["open","closed"]}})", ""},
      {"notIn carries an existence filter", Cmp("status", "notIn", List({S("open")})),
       R"({"bool":{"must_not":[{"terms":{"status":["open"]}}],"filter":[{"exists":{"field":"status"}}]}})", ""},
      {"in on a case-insensitive field", Cmp("code", "in", List({S("a"), S("B")})),
       R"({"bool":{"should":[{"term":{"code":{"value":"a","case_insensitive":true}}},
           {"term":{"code":{"value":"B","case_insensitive":true}}}],"minimum_should_match":1}})",
       ""},
      {"equals on a case-insensitive field", Cmp("code", "equals", Str("Xy")),
       R"({"term":{"code":{"value":"Xy","case_insensitive":true}}})", ""},
      {"startsWith on a case-insensitive field", Cmp("code", "startsWith", Str("A*")),
       R"({"prefix":{"code":{"value":"A*","case_insensitive":true}}})", ""},
      {"startsWith applies the value case", Cmp("sku", "startsWith", Str("ab")), R"({"prefix":{"sku":{"value":"AB"}}})",
       ""},
      {"equals and in apply the value case", Or({Cmp("sku", "equals", Str("ab")), Cmp("sku", "in", List({S("cd")}))}),
       R"({"bool":{"should":[{"term":{"sku":"AB"}},{"terms":{"sku":["CD"]}}],"minimum_should_match":1}})", ""},
      {"endsWith escapes wildcard characters", Cmp("sku", "endsWith", Str("10%?")),
       R"({"wildcard":{"sku":{"value":"*10%\\?"}}})", ""},
      {"endsWith on the keyword path", Cmp("name", "endsWith", Str("a*b\\")),
       R"({"wildcard":{"name.keyword":{"value":"*a\\*b\\\\"}}})",
       R"({"wildcard":{"name.raw":{"value":"*a\\*b\\\\"}}})"},
      {"endsWith on a case-insensitive field", Cmp("code", "endsWith", Str("x")),
       R"({"wildcard":{"code":{"value":"*x","case_insensitive":true}}})", ""},
      {"regex keeps the pattern as written", Cmp("sku", "regex", Str("ab.*")), R"({"regexp":{"sku":{"value":"ab.*"}}})",
       ""},
      {"regex on a case-insensitive field", Cmp("code", "regex", Str("a|b")),
       R"({"regexp":{"code":{"value":"a|b","case_insensitive":true}}})", ""},
      {"contains on an array field is a term", Cmp("tags", "contains", Str("red")), R"({"term":{"tags":"red"}})", ""},
      {"containsAny", Cmp("tags", "containsAny", List({S("red"), S("blue")})), R"({"terms":{"tags":["red","blue"]}})",
       ""},
      {"containsAll", Cmp("tags", "containsAll", List({S("red"), S("blue")})),
       R"({"bool":{"filter":[{"term":{"tags":"red"}},{"term":{"tags":"blue"}}]}})", ""},
      {"isNull", Cmp("status", "isNull"), R"({"bool":{"must_not":[{"exists":{"field":"status"}}]}})", ""},
      {"isNotNull uses the keyword path", Cmp("name", "isNotNull"), R"({"exists":{"field":"name.keyword"}})",
       R"({"exists":{"field":"name.raw"}})"},
      {"booleans and numbers stay typed",
       And({Cmp("active", "equals", Bool(true)), Cmp("amount", "equals", Num(6000))}),
       R"({"bool":{"filter":[{"term":{"active":true}},{"term":{"amount":6000}}]}})", ""},
      {"a field that is not configured takes its type from the value", Cmp("zzz", "equals", Num(3)),
       R"({"term":{"zzz":3}})", ""},
      {"a nested field is wrapped", Cmp("itemSku", "equals", Str("A1")),
       R"({"nested":{"path":"items","query":{"term":{"items.sku":"A1"}}}})", ""},
      {"isNull on a nested field is wrapped too", Cmp("itemSku", "isNull"),
       R"({"nested":{"path":"items","query":{"bool":{"must_not":[{"exists":{"field":"items.sku"}}]}}}})", ""},
      {"AND filters", And({Cmp("status", "equals", Str("open")), Cmp("amount", "gt", Num(5))}),
       R"({"bool":{"filter":[{"term":{"status":"open"}},{"range":{"amount":{"gt":5}}}]}})", ""},
      {"OR needs one match", Or({Cmp("status", "equals", Str("open")), Cmp("amount", "gt", Num(5))}),
       R"({"bool":{"should":[{"term":{"status":"open"}},{"range":{"amount":{"gt":5}}}],"minimum_should_match":1}})",
       ""},
      {"NOT demands that the field exists", Not(Cmp("status", "equals", Str("open"))),
       R"({"bool":{"must_not":[{"term":{"status":"open"}}],"filter":[{"exists":{"field":"status"}}]}})", ""},
      {"NOT of isNull has no guard", Not(Cmp("status", "isNull")),
       R"({"bool":{"must_not":[{"bool":{"must_not":[{"exists":{"field":"status"}}]}}]}})", ""},
      {"NOT of a nested comparison has no guard", Not(Cmp("itemSku", "equals", Str("A1"))),
       R"({"bool":{"must_not":[{"nested":{"path":"items","query":{"term":{"items.sku":"A1"}}}}]}})", ""},
      {"NOT of a logical node has no guard",
       Not(And({Cmp("status", "equals", Str("open")), Cmp("amount", "gt", Num(5))})),
       R"({"bool":{"must_not":[{"bool":{"filter":[{"term":{"status":"open"}},{"range":{"amount":{"gt":5}}}]}}]}})", ""},
      {"NOT guard on a keyword field", Not(Cmp("name", "equals", Str("x"))),
       R"({"bool":{"must_not":[{"term":{"name.keyword":"x"}}],"filter":[{"exists":{"field":"name.keyword"}}]}})",
       R"({"bool":{"must_not":[{"term":{"name.raw":"x"}}],"filter":[{"exists":{"field":"name.raw"}}]}})"},
      {"AND folds nested conditions on one path",
       And({Cmp("itemSku", "equals", Str("A1")), Cmp("status", "equals", Str("open")), Cmp("itemQty", "gt", Num(2))}),
       R"({"bool":{"filter":[{"nested":{"path":"items","query":{"bool":{"filter":[
           {"term":{"items.sku":"A1"}},{"range":{"items.qty":{"gt":2}}}]}}}},{"term":{"status":"open"}}]}})",
       ""},
      {"OR keeps nested conditions apart", Or({Cmp("itemSku", "equals", Str("A1")), Cmp("itemQty", "gt", Num(2))}),
       R"({"bool":{"should":[{"nested":{"path":"items","query":{"term":{"items.sku":"A1"}}}},
           {"nested":{"path":"items","query":{"range":{"items.qty":{"gt":2}}}}}],"minimum_should_match":1}})",
       ""},
      {"non-indexed fields come last", And({Cmp("note", "equals", Str("n")), Cmp("status", "equals", Str("open"))}),
       R"({"bool":{"filter":[{"term":{"status":"open"}},{"term":{"note":"n"}}]}})", ""},
  };
}

}  // namespace palimbra::gentest
