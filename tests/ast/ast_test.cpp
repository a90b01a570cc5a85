#include "ast/ast.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "text/time.h"

namespace palimbra::ast {
namespace {

struct QueryResult {
  Query q;
  std::optional<failure::Error> error;
};

QueryResult ReadQuery(std::string_view text, bool strict = true) {
  QueryResult out;
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed) return out;
  json::Decoder d(strict);
  DecodeQuery(d, *parsed, out.q);
  out.error = d.error();
  return out;
}

std::string Write(const json::Value& v) {
  auto s = json::Encode(v);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s.value_or("");
}

// The tree written straight to a writer, as a response writes it.
std::string Streamed(const Query& q) {
  std::string out;
  json::Writer w(out);
  auto s = WriteJSON(w, q);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return out;
}

// Reads a value object as the `value` of a comparison node inside a strictly
// read query, and writes the value back.
std::string RoundTripValue(std::string_view value_json) {
  std::string doc = std::string("{\"version\":\"1.0\",\"entity\":\"e\",\"filter\":{\"type\":\"comparison\",") +
                    "\"field\":\"f\",\"operator\":\"equals\",\"value\":" + std::string(value_json) + "}}";
  auto r = ReadQuery(doc);
  if (r.error) return "error: " + r.error->message();
  if (!r.q.Filter || !r.q.Filter->Value) return "no value";
  const std::string built = Write(ToJSON(*r.q.Filter->Value));
  // Written without the document, the text is the same, in either form.
  for (bool pretty : {false, true}) {
    std::string direct;
    json::Writer w(direct, pretty);
    EXPECT_TRUE(WriteJSON(w, *r.q.Filter->Value).has_value()) << value_json;
    EXPECT_EQ(direct, pretty ? json::Encode(ToJSON(*r.q.Filter->Value), true).value_or("") : built) << value_json;
  }
  return built;
}

Value Payload(std::string kind, std::optional<json::Value> v) {
  Value out;
  out.Kind = std::move(kind);
  out.V = std::move(v);
  return out;
}

TEST(AstValueTest, RoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // Relative dates: kind, unit, amount, byte for byte; no v.
      {R"({"kind":"relative_date","unit":"day","amount":-30})",
       R"({"kind":"relative_date","unit":"day","amount":-30})"},
      {R"({"kind":"relative_date","v":"x","unit":"week","amount":2})",
       R"({"kind":"relative_date","unit":"week","amount":2})"},
      {R"({"amount":3,"unit":"month","kind":"relative_date"})",
       R"({"kind":"relative_date","unit":"month","amount":3})"},
      {R"({"kind":"relative_date"})", R"({"kind":"relative_date","unit":"","amount":0})"},
      {R"({"kind":"relative_date","unit":"year","amount":-0})", R"({"kind":"relative_date","unit":"year","amount":0})"},
      {R"({"kind":"relative_date","unit":"day","amount":9223372036854775807})",
       R"({"kind":"relative_date","unit":"day","amount":9223372036854775807})"},
      // Other kinds: kind and v only; v null when absent.
      {R"({"kind":"number","v":5,"unit":"day","amount":4})", R"({"kind":"number","v":5})"},
      {R"({"kind":"string","v":null})", R"({"kind":"string","v":null})"},
      {R"({"kind":"string"})", R"({"kind":"string","v":null})"},
      {R"({})", R"({"kind":"","v":null})"},
      {R"({"kind":"number","v":100})", R"({"kind":"number","v":100})"},
      {R"({"kind":"number","v":100.0})", R"({"kind":"number","v":100})"},
      {R"({"kind":"number","v":0.5})", R"({"kind":"number","v":0.5})"},
      {R"({"kind":"number","v":1e21})", R"({"kind":"number","v":1e+21})"},
      {R"({"kind":"number","v":0.0000001})", R"({"kind":"number","v":1e-7})"},
      {R"({"kind":"number","v":12345678901234567890})", R"({"kind":"number","v":12345678901234567000})"},
      {R"({"kind":"array","v":[1,"a",true,null,2.5]})", R"({"kind":"array","v":[1,"a",true,null,2.5]})"},
      {R"({"kind":"string","v":{"b":1,"a":[{"d":1,"c":2}]}})", R"({"kind":"string","v":{"a":[{"c":2,"d":1}],"b":1}})"},
      {R"({"kind":"string","v":"<a&b>"})", R"({"kind":"string","v":"\u003ca\u0026b\u003e"})"},
      // Value objects are lenient: any case, extra keys ignored, last repeat wins.
      {R"({"KIND":"string","V":"x","note":"the model's aside","Extra":{"a":1}})", R"({"kind":"string","v":"x"})"},
      {R"({"kind":"string","v":"a","V":"b"})", R"({"kind":"string","v":"b"})"},
      {R"({"kind":"string","v":"a","v":null})", R"({"kind":"string","v":null})"},
      {R"({"Kind":"relative_date","UNIT":"hour","Amount":1})", R"({"kind":"relative_date","unit":"hour","amount":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTripValue(c.in), c.out) << c.in;
}

TEST(AstValueTest, PayloadsAreGenericValues) {
  auto r =
      ReadQuery(R"({"version":"1.0","entity":"e","filter":{"type":"comparison","value":{"kind":"number","v":100}}})");
  ASSERT_FALSE(r.error.has_value());
  const Value& v = *r.q.Filter->Value;
  ASSERT_TRUE(v.V.has_value());
  EXPECT_FALSE(v.V->IsInt());
  EXPECT_EQ(v.AsFloat(), std::make_pair(100.0, true));
  EXPECT_EQ(v.AsString(), std::make_pair(std::string(), false));
  EXPECT_EQ(v.AsBool(), std::make_pair(false, false));
  EXPECT_FALSE(v.AsSlice().second);

  Value s = Payload("string", json::Value::String("x"));
  EXPECT_EQ(s.AsString(), std::make_pair(std::string("x"), true));
  EXPECT_EQ(s.AsFloat(), std::make_pair(0.0, false));
  Value none = Payload("string", std::nullopt);
  EXPECT_EQ(none.AsString(), std::make_pair(std::string(), false));
  Value list = Payload("array", json::Value::Array({json::Value::Bool(true)}));
  auto [items, ok] = list.AsSlice();
  EXPECT_TRUE(ok);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].AsBool());
}

TEST(AstValueTest, BadValueObjectsFailAtTheirPath) {
  struct Case {
    const char* value;
    const char* want;
    const char* got;
  };
  const Case cases[] = {
      {R"({"kind":"relative_date","unit":"day","amount":1.5})", "int64", "number 1.5"},
      {R"({"kind":"relative_date","unit":"day","amount":1e3})", "int64", "number 1e3"},
      {R"({"kind":"relative_date","unit":"day","amount":9223372036854775808})", "int64", "number 9223372036854775808"},
      {R"({"kind":"relative_date","unit":"day","amount":"3"})", "int64", "string"},
      {R"({"kind":7})", "string", "number"},
      {R"({"kind":"number","v":1e999})", "float64", "number 1e999"},
      {R"({"kind":"array","v":[1,{"x":-1e400}]})", "float64", "number -1e400"},
      {R"(5)", "Value", "number"},
      {R"([])", "Value", "array"},
  };
  for (const auto& c : cases) {
    std::string doc =
        std::string(R"({"version":"1.0","entity":"e","filter":{"type":"logical","op":"AND","children":[)") +
        R"({"type":"comparison","value":)" + c.value + "}]}}";
    auto r = ReadQuery(doc);
    ASSERT_TRUE(r.error.has_value()) << c.value;
    const auto* tm = r.error->As<json::TypeMismatch>();
    ASSERT_NE(tm, nullptr) << r.error->message();
    EXPECT_EQ(tm->path, "filter.children.value") << c.value;
    EXPECT_EQ(tm->want, c.want) << c.value;
    EXPECT_EQ(tm->got, c.got) << c.value;
    EXPECT_EQ(r.error->message().find("Go "), std::string::npos) << r.error->message();
  }
  auto g = GenericValue(*json::Parse("[1e999]"));
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "json: cannot unmarshal number 1e999 into value of type float64");
}

TEST(AstQueryTest, RecordsAreStrict) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"version":"1.0","entity":"e","bogus":1})", "json: unknown field \"bogus\""},
      {R"({"filter":{"type":"comparison","Operator":"equals","note":"x"}})", "json: unknown field \"note\""},
      {R"({"filter":{"type":"logical","children":[{"type":"comparison","zz":1}]}})", "json: unknown field \"zz\""},
      {R"({"sort":[{"field":"a","dir":"ASC","nulls":"first"}]})", "json: unknown field \"nulls\""},
      {R"({"limit":1.5})", "json: cannot unmarshal number 1.5 into field limit of type int64"},
      {R"({"offset":"3"})", "json: cannot unmarshal string into field offset of type int64"},
      {R"({"select":"a"})", "json: cannot unmarshal string into field select of type array"},
      {R"({"filter":[]})", "json: cannot unmarshal array into field filter of type Condition"},
      {R"({"filter":{"type":"logical","children":[{"type":1}]}})",
       "json: cannot unmarshal number into field filter.children.type of type string"},
      {R"({"sort":[{"field":"a","dir":true}]})", "json: cannot unmarshal bool into field sort.dir of type string"},
      // The first problem in document order.
      {R"({"limit":"x","bogus":1})", "json: cannot unmarshal string into field limit of type int64"},
  };
  for (const auto& c : cases) {
    auto r = ReadQuery(c.json);
    ASSERT_TRUE(r.error.has_value()) << c.json;
    EXPECT_EQ(r.error->message(), c.want) << c.json;
  }
  // The same documents, read leniently, only fail on types.
  EXPECT_FALSE(ReadQuery(R"({"version":"1.0","bogus":1,"filter":{"type":"comparison","note":"x"}})", false).error);
}

TEST(AstQueryTest, RoundTripKeepsFieldOrderAndPresence) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"limit":0,"entity":"order","version":"1.0"})", R"({"version":"1.0","entity":"order","limit":0})"},
      {R"({"version":"1.0","entity":"order"})", R"({"version":"1.0","entity":"order"})"},
      {R"({"version":"1.0","entity":"order","limit":null,"offset":0,"select":[],"sort":[]})",
       R"({"version":"1.0","entity":"order","offset":0})"},
      {R"({"version":"1.0","entity":"order","limit":5,"limit":null})", R"({"version":"1.0","entity":"order"})"},
      {R"({})", R"({"version":"","entity":""})"},
      {R"({"VERSION":"1.0","Entity":"o","Select":["a","b"],"SORT":[{"DIR":"DESC","Field":"a"}],"Offset":10,"Limit":-1})",
       R"({"version":"1.0","entity":"o","select":["a","b"],"sort":[{"field":"a","dir":"DESC"}],"limit":-1,"offset":10})"},
      {R"({"version":"1.0","entity":"o","filter":{"children":[{"value":{"v":"x","kind":"string"},"operator":"equals","field":"status","type":"comparison"},{"type":"comparison","field":"paid","operator":"isNull"},null],"op":"OR","type":"logical"}})",
       R"({"version":"1.0","entity":"o","filter":{"type":"logical","op":"OR","children":[{"type":"comparison","field":"status","operator":"equals","value":{"kind":"string","v":"x"}},{"type":"comparison","field":"paid","operator":"isNull"},null]}})"},
      {R"({"version":"1.0","entity":"o","filter":{"type":"comparison","value":null}})",
       R"({"version":"1.0","entity":"o","filter":{"type":"comparison"}})"},
      {R"({"version":"1.0","entity":"o","filter":null})", R"({"version":"1.0","entity":"o"})"},
      {R"({"version":"1.0","entity":"o","select":["","a","","\u0000b",""]})",
       R"({"version":"1.0","entity":"o","select":["","a","","\u0000b",""]})"},
      {R"({"version":"1.0","entity":"o","select":["a"],"select":null})", R"({"version":"1.0","entity":"o"})"},
  };
  for (const auto& c : cases) {
    auto r = ReadQuery(c.in);
    ASSERT_FALSE(r.error.has_value()) << c.in << ": " << r.error->message();
    EXPECT_EQ(Write(ToJSON(r.q)), c.out) << c.in;
    EXPECT_EQ(Streamed(r.q), c.out) << c.in;
  }
  // A select list long enough to be read packed comes back whole and in order.
  std::string names;
  for (int i = 0; i < 300; ++i) names += (i ? ",\"" : "\"") + std::string(i % 7, 'n') + std::to_string(i) + "\"";
  const std::string long_select = R"({"version":"1.0","entity":"o","select":[)" + names + "]}";
  auto big = ReadQuery(long_select);
  ASSERT_FALSE(big.error.has_value());
  ASSERT_EQ(big.q.Select.size(), 300u);
  EXPECT_EQ(big.q.Select[299], std::string(299 % 7, 'n') + "299");
  EXPECT_EQ(Write(ToJSON(big.q)), long_select);
  EXPECT_EQ(Streamed(big.q), long_select);
  // An item that is not a string is reported at the list's path.
  auto bad = ReadQuery(R"({"version":"1.0","entity":"o","select":["a",7]})");
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->message(), "json: cannot unmarshal number into field select of type string");

  auto r = ReadQuery(R"({"version":"1.0","entity":"o","limit":0})");
  ASSERT_TRUE(r.q.Limit.has_value());
  EXPECT_EQ(*r.q.Limit, 0);
  EXPECT_FALSE(r.q.Offset.has_value());
}

// A tree is decoded out of a document its caller gives up: the strings move
// into the tree (a long one is not copied), a packed list is read without
// being unpacked, and a packed list value is taken over whole.
TEST(AstQueryTest, DecodingMovesTheDocumentsStrings) {
  std::string names, ids, reals;
  for (int i = 0; i < 200; ++i) names += (i ? ",\"" : "\"") + std::string(i % 5, 's') + std::to_string(i) + "\"";
  for (int i = 0; i < 100; ++i) ids += (i ? "," : "") + std::to_string(i * 31);
  for (int i = 0; i < 100; ++i) reals += (i ? "," : "") + std::to_string(i) + ".5";
  const std::string long_field(json::Value::kShareFrom + 1, 'f');
  const std::string text =
      R"({"version":"1.0","entity":"o","select":[)" + names +
      R"(],"filter":{"type":"logical","op":"AND","children":[{"type":"comparison","field":")" + long_field +
      R"(","operator":"equals","value":{"kind":"string","v":"x"}},)"
      R"({"type":"comparison","field":"d","operator":"after","value":{"kind":"relative_date","unit":"day","amount":-3}},)"
      R"({"type":"comparison","field":"id","operator":"in","value":{"kind":"array","v":[)" +
      ids +
      R"(]}},)"
      R"({"type":"comparison","field":"x","operator":"in","value":{"kind":"array","v":[)" +
      reals +
      R"(]}}]},)"
      R"("sort":[{"field":"a","dir":"DESC"}],"limit":3})";
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(doc->Find("select")->packed());
  const json::Value& first = doc->Find("filter")->Find("children")->items()[0];
  const char* held = first.Find("field")->str().data();
  Query q;
  json::Decoder d(true);
  DecodeQuery(d, *doc, q);
  ASSERT_TRUE(d.ok()) << d.error()->message();
  EXPECT_EQ(Write(ToJSON(q)), text);
  ASSERT_EQ(q.Filter->Children.size(), 4u);
  EXPECT_EQ(q.Filter->Children[0]->Field.data(), held);
  for (size_t i : {size_t{2}, size_t{3}}) {
    const json::Value& list = *q.Filter->Children[i]->Value->V;
    EXPECT_TRUE(list.packed()) << i;
    EXPECT_EQ(list.PlainIntegerItems(), i == 2);
    EXPECT_EQ(doc->Find("filter")->Find("children")->items()[i].Find("value")->Find("v")->size(), 0u) << i;
  }
  EXPECT_TRUE(first.Find("field")->str().empty());
  EXPECT_TRUE(doc->Find("entity")->str().empty());
  EXPECT_TRUE(doc->Find("sort")->items()[0].Find("field")->str().empty());
  EXPECT_TRUE(doc->Find("select")->packed());
}

TEST(AstQueryTest, ScopedNodesNeverReachJSON) {
  auto leaf = std::make_shared<Condition>();
  leaf->Type = "comparison";
  leaf->Field = "tenant";
  leaf->Operator = "equals";
  leaf->Value = Payload("string", json::Value::String("t1"));
  leaf->Scoped = true;
  auto root = std::make_shared<Condition>();
  root->Type = "logical";
  root->Op = "AND";
  root->Children = {leaf};
  EXPECT_EQ(Write(ToJSON(*root)),
            R"({"type":"logical","op":"AND","children":[{"type":"comparison","field":"tenant","operator":"equals",)"
            R"("value":{"kind":"string","v":"t1"}}]})");
}

TEST(AstQueryTest, DeepFiltersDecodeAndEncode) {
  // Each condition level is two JSON levels (object, children array).
  const size_t levels = 2000;
  std::string doc = R"({"version":"1.0","entity":"e","filter":)";
  for (size_t i = 0; i < levels; ++i) doc += R"({"type":"logical","op":"NOT","children":[)";
  doc += R"({"type":"comparison","field":"a","operator":"isNull"})";
  for (size_t i = 0; i < levels; ++i) doc += "]}";
  doc += "}";
  auto r = ReadQuery(doc);
  ASSERT_FALSE(r.error.has_value());
  size_t depth = 0;
  for (const Condition* c = r.q.Filter.get(); c != nullptr && !c->Children.empty(); c = c->Children[0].get()) ++depth;
  EXPECT_EQ(depth, levels);
  EXPECT_EQ(Write(ToJSON(r.q)), doc);
  EXPECT_EQ(Streamed(r.q), doc);
}

TEST(AstQueryTest, WrittenTreesMatchTheirDocuments) {
  // Every payload form, as read and as built in code.
  const std::string doc =
      R"({"version":"1.0","entity":"o","select":["a"],"filter":{"type":"logical","op":"AND","children":[)"
      R"({"type":"comparison","field":"d","operator":"after","value":{"kind":"relative_date","unit":"day","amount":-3}},)"
      R"({"type":"comparison","field":"n","operator":"in","value":{"kind":"array","v":[1,2.5,"x",null,true,{"k":[]}]}},)"
      R"({"type":"comparison","field":"s","operator":"equals","value":{"kind":"string","v":"<a&b> "}},)"
      R"({"type":"comparison","field":"z","operator":"equals","value":{"kind":"string"}},)"
      R"({"type":"logical","op":"NOT","children":[null]}]},"sort":[{"field":"a","dir":"asc"}],"limit":5,"offset":2})";
  auto r = ReadQuery(doc);
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  EXPECT_EQ(Streamed(r.q), Write(ToJSON(r.q)));
  std::string many = R"({"version":"1.0","entity":"o","filter":{"type":"comparison","field":"n","operator":"in",)"
                     R"("value":{"kind":"array","v":[)";
  for (int i = 0; i < 500; ++i) many += (i ? "," : "") + std::to_string(i);
  many += "]}}}";
  auto packed = ReadQuery(many);
  ASSERT_FALSE(packed.error.has_value());
  EXPECT_EQ(Streamed(packed.q), Write(ToJSON(packed.q)));

  // A payload JSON cannot hold fails the writing, as it fails the encoding.
  Query q;
  q.Version = "1.0";
  auto leaf = std::make_shared<Condition>();
  leaf->Type = "comparison";
  leaf->Value = Payload("number", json::Value::Number(std::nan("")));
  q.Filter = leaf;
  std::string out;
  json::Writer w(out);
  auto s = WriteJSON(w, q);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), json::Encode(ToJSON(q)).error().message());

  // An output that stops taking text stops the writing.
  std::string text;
  json::Writer stopped(text);
  int drains = 0;
  stopped.DrainAt(64, [&] {
    ++drains;
    return false;
  });
  auto cut = WriteJSON(stopped, packed.q);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "json: output closed");
  EXPECT_EQ(drains, 1);
}

// Runs `fn` on a thread whose stack holds `bytes`: walks that recursed once
// per level could not finish a deep tree there.
void OnSmallStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  auto call = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(AstQueryTest, TreesAtTheReadersLimitNeedNoDeepStack) {
  // The query, two JSON levels per condition (object, children array), and
  // six more in the leaf and its payload: as deep as the reader allows.
  const size_t levels = (json::kMaxDepth - 7) / 2;
  std::string doc = R"({"version":"1.0","entity":"e","filter":)";
  for (size_t i = 0; i < levels; ++i) doc += R"({"type":"logical","op":"NOT","children":[)";
  doc += R"({"type":"comparison","field":"a","operator":"in","value":{"kind":"array","v":[1,[2,{"x":[3]}]]}})";
  for (size_t i = 0; i < levels; ++i) doc += "]}";
  doc += "}";
  auto parsed = json::Parse(doc);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  bool ok = false;
  std::string written, streamed;
  OnSmallStack(size_t{256} << 10, [&] {
    Query q;
    json::Decoder d;
    DecodeQuery(d, *parsed, q);
    ok = d.ok();
    written = json::Encode(ToJSON(q)).value_or("");
    streamed = Streamed(q);
    // q, its tree and the document are released here, on the small stack.
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(written, doc);
  EXPECT_EQ(streamed, doc);
}

TEST(AstQueryTest, TreesBuiltInCodeHaveNoDepthLimit) {
  // Far beyond the reader's limit: encoding, payload conversion and release
  // all walk without recursion.
  const size_t levels = 300000;
  ConditionPtr node;
  {
    auto leaf = std::make_shared<Condition>();
    leaf->Type = "comparison";
    node = leaf;
  }
  for (size_t i = 0; i < levels; ++i) {
    auto parent = std::make_shared<Condition>();
    parent->Type = "logical";
    parent->Op = "NOT";
    parent->Children.push_back(std::move(node));
    node = std::move(parent);
  }
  json::Value encoded = ToJSON(*node);
  size_t depth = 0;
  for (const json::Value* v = &encoded; v->Find("children") != nullptr; v = &v->Find("children")->items()[0]) ++depth;
  EXPECT_EQ(depth, levels);

  // A tree shared with another keeps the shared part alive.
  ConditionPtr shared = node->Children[0]->Children[0];
  node.reset();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->Op, "NOT");
  EXPECT_EQ(shared.use_count(), 1);
  shared.reset();

  json::Value payload = json::Value::Array();
  for (size_t i = 0; i < levels; ++i) {
    json::Value wrap = json::Value::Array();
    wrap.Push(std::move(payload));
    wrap.Push(json::Value::NumberLiteral("1"));
    payload = std::move(wrap);
  }
  auto g = GenericValue(payload);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE((*g).items()[1].IsNumber());
  EXPECT_TRUE((*g).items()[1].literal().empty());  // converted to a plain double
}

TEST(AstQueryTest, TheFirstProblemInDocumentOrderWinsAtAnyDepth) {
  struct Case {
    std::string filter;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Inside a child before a later key of its parent.
      {R"({"type":"logical","children":[{"type":5}],"field":7})",
       "json: cannot unmarshal number into field filter.children.type of type string"},
      {R"({"field":7,"type":"logical","children":[{"type":5}]})",
       "json: cannot unmarshal number into field filter.field of type string"},
      {R"({"children":[{"children":[null,{"bogus":1}]}],"op":1})", "json: unknown field \"bogus\""},
      {R"({"children":[{"children":"x"}],"op":1})",
       "json: cannot unmarshal string into field filter.children.children of type array"},
      {R"({"children":[1]})", "json: cannot unmarshal number into field filter.children of type Condition"},
      {R"({"children":[{"value":{"kind":"number","v":1e999}}],"op":1})",
       "json: cannot unmarshal number 1e999 into field filter.children.value of type float64"},
  };
  for (const Case& c : cases) {
    auto r = ReadQuery(R"({"version":"1.0","entity":"e","filter":)" + c.filter + "}");
    ASSERT_TRUE(r.error.has_value()) << c.filter;
    EXPECT_EQ(r.error->message(), c.want) << c.filter;
  }
  // A repeated children key decodes again: the last list wins.
  auto r = ReadQuery(
      R"({"filter":{"type":"logical","op":"AND","children":[{"type":"comparison"}],"children":[null,{"op":"OR"}]}})");
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  ASSERT_EQ(r.q.Filter->Children.size(), 2u);
  EXPECT_EQ(r.q.Filter->Children[0], nullptr);
  EXPECT_EQ(r.q.Filter->Children[1]->Op, "OR");
}

TEST(AstDateTest, ParseDate) {
  struct Case {
    const char* in;
    const char* want;  // RFC 3339 in UTC, or nullptr when it is not a date
  };
  const Case cases[] = {
      {"2024-03-01", "2024-03-01T00:00:00Z"},
      {"2024-03-01T10:00:00+02:00", "2024-03-01T08:00:00Z"},
      {"2024-03-01T10:00:00-05:30", "2024-03-01T15:30:00Z"},
      {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00.25", "2024-03-01T10:00:00.25Z"},
      {"2024-03-01T10:00:00.123456789Z", "2024-03-01T10:00:00.123456789Z"},
      {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"03/01/2024", nullptr},
      {"2023-02-29", nullptr},
      {"2024-03-01 10:00:00", nullptr},
      {"2024-3-1", nullptr},
      {"", nullptr},
      {"yesterday", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseDate(c.in);
    EXPECT_EQ(IsDateString(c.in), c.want != nullptr) << c.in;
    if (c.want == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(text::FormatRFC3339Nano(*t), c.want) << c.in;
  }
}

TEST(AstVocabularyTest, OperatorAndUnitFunctions) {
  EXPECT_EQ(JoinOperators({"equals", "in"}), "equals, in");
  EXPECT_EQ(JoinOperators({"regex"}), "regex");
  EXPECT_EQ(JoinOperators({}), "");
  EXPECT_EQ(JoinOperators(std::vector<std::string>(AllOperators.begin(), AllOperators.end())),
            "equals, notEquals, gt, lt, gte, lte, between, in, notIn, contains, containsAny, containsAll, "
            "startsWith, endsWith, regex, before, after, isNull, isNotNull");

  const std::set<std::string_view> null_ops = {"isNull", "isNotNull"};
  const std::set<std::string_view> array_ops = {"in", "notIn", "between", "containsAll", "containsAny"};
  for (std::string_view op : AllOperators) {
    EXPECT_EQ(IsNullOperator(op), null_ops.count(op) == 1) << op;
    EXPECT_EQ(IsArrayValueOperator(op), array_ops.count(op) == 1) << op;
    auto known = ParseOperator(op);
    ASSERT_TRUE(known.has_value()) << op;
    EXPECT_EQ(Word(*known), op);
    EXPECT_EQ(IsNullOperator(*known), null_ops.count(op) == 1) << op;
    EXPECT_EQ(IsArrayValueOperator(*known), array_ops.count(op) == 1) << op;
  }
  for (std::string_view op : {"eq", "Equals", "", "IN", "isnull"}) {
    EXPECT_FALSE(ParseOperator(op).has_value()) << op;
    EXPECT_FALSE(IsNullOperator(op)) << op;
    EXPECT_FALSE(IsArrayValueOperator(op)) << op;
  }
  for (std::string_view u : {"minute", "hour", "day", "week", "month", "year"}) EXPECT_TRUE(IsRelativeUnit(u)) << u;
  for (std::string_view u : {"Day", "days", "second", "quarter", ""}) EXPECT_FALSE(IsRelativeUnit(u)) << u;
}

TEST(AstVocabularyTest, OperatorTextReadsTheWordOnce) {
  struct Case {
    OperatorText text;
    std::string word;
    std::optional<Operator> known;
  };
  const std::vector<Case> cases = {
      {OperatorText("containsAny"), "containsAny", Operator::ContainsAny},
      {OperatorText(std::string("notIn")), "notIn", Operator::NotIn},
      {OperatorText(Operator::IsNotNull), "isNotNull", Operator::IsNotNull},
      {OperatorText("eq"), "eq", std::nullopt},
      {OperatorText("Equals"), "Equals", std::nullopt},
      {OperatorText(), "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text.Text(), c.word);
    EXPECT_EQ(c.text.Known(), c.known) << c.word;
    EXPECT_EQ(c.text == std::string_view(c.word), true) << c.word;
  }
  // Decoding keeps an unknown word as written, so validation can name it.
  Query q;
  json::Decoder d(true);
  auto doc = json::Parse(R"({"filter":{"type":"comparison","field":"f","operator":"eq "}})");
  ASSERT_TRUE(doc.has_value());
  DecodeQuery(d, *doc, q);
  ASSERT_TRUE(d.ok());
  ASSERT_NE(q.Filter, nullptr);
  EXPECT_EQ(q.Filter->Operator.Text(), "eq ");
  EXPECT_FALSE(q.Filter->Operator.Known().has_value());
  std::string written;
  const json::Value encoded = ToJSON(*q.Filter);
  for (const json::Member& m : encoded.members()) {
    if (m.first == "operator") written = m.second.str();
  }
  EXPECT_EQ(written, "eq ");
}

}  // namespace
}  // namespace palimbra::ast
