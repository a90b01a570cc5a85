// The pure parts of the drafter: names, descriptions, type tables, printed
// value lists, connection strings, Extended JSON, the sample and mapping
// walks, and the rendered document.
#include "draft/draft.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/backend_name.h"
#include "config/load.h"
#include "draft/servers.h"
#include "draft/sources.h"
#include "json/reader.h"
#include "json/writer.h"

namespace palimbra::draft {
namespace {

TEST(DraftTest, DescriptionsAreCutOnACharacterBoundary) {
  struct row {
    std::string in;
    size_t limit;
    std::string want;
  };
  const std::string e = "\xc3\xa9";              // é, two bytes
  const std::string euro = "\xe2\x82\xac";       // €, three bytes
  const std::string emoji = "\xf0\x9f\x98\x80";  // four bytes
  const std::vector<row> rows = {
      {"short", 500, "short"},
      {std::string(500, 'a'), 500, std::string(500, 'a')},
      {std::string(501, 'a'), 500, std::string(500, 'a')},
      // 499 ASCII bytes then a two-byte letter: it would end at 501.
      {std::string(499, 'a') + e, 500, std::string(499, 'a')},
      {std::string(498, 'a') + e + "b", 500, std::string(498, 'a') + e},
      {std::string(498, 'a') + euro, 500, std::string(498, 'a')},
      {std::string(497, 'a') + euro + "x", 500, std::string(497, 'a') + euro},
      {std::string(497, 'a') + emoji, 500, std::string(497, 'a')},
      {"", 500, ""},
      // An ill-formed byte is written as U+FFFD and counted as its three bytes.
      {"ab\xff", 4, "ab"},
      {"ab\xff", 5, "ab\xef\xbf\xbd"},
  };
  for (const row& r : rows) {
    std::string got = CutDescription(r.in, r.limit);
    EXPECT_EQ(got, r.want) << r.in.size() << " bytes, limit " << r.limit;
    EXPECT_LE(got.size(), r.limit);
  }
}

TEST(DraftTest, NamesAreSanitisedOrRefused) {
  struct row {
    std::string in;
    NameFit fit;
    std::string name;
  };
  const std::vector<row> rows = {
      {"status", NameFit::Valid, "status"},
      {"createdAt", NameFit::Valid, "createdAt"},
      {"_id", NameFit::Valid, "_id"},
      {"customer.name", NameFit::Valid, "customer.name"},
      {"first-name", NameFit::Mapped, "first_name"},
      {"2fa", NameFit::Mapped, "_2fa"},
      {"a.b-c.d", NameFit::Mapped, "a.b_c.d"},
      {"price$", NameFit::Mapped, "price_"},
      {"Unit Price", NameFit::Unusable, ""},
      {"na\xc3\xafve", NameFit::Unusable, ""},
      {"tab\there", NameFit::Unusable, ""},
      {"$where", NameFit::Unusable, ""},
      {"a.$b", NameFit::Unusable, ""},
      {"a..b", NameFit::Unusable, ""},
      {".a", NameFit::Unusable, ""},
      {"", NameFit::Unusable, ""},
  };
  for (const row& r : rows) {
    FieldName got = SanitiseName(r.in);
    EXPECT_EQ(got.Fit, r.fit) << r.in;
    EXPECT_EQ(got.Name, r.name) << r.in;
  }
}

TEST(DraftTest, GroupDigits) {
  EXPECT_EQ(GroupDigits(0), "0");
  EXPECT_EQ(GroupDigits(999), "999");
  EXPECT_EQ(GroupDigits(1000), "1,000");
  EXPECT_EQ(GroupDigits(12000), "12,000");
  EXPECT_EQ(GroupDigits(1234567), "1,234,567");
}

TEST(DraftTest, PostgresTypes) {
  struct row {
    std::string typname;
    std::string type;  // empty: left out
    bool ci = false, textLike = false, exact = false;
  };
  const std::vector<row> rows = {
      {"text", "string", false, true},
      {"varchar", "string", false, true},
      {"bpchar", "string", false, true},
      {"citext", "string", true},
      {"uuid", "string", false, false, true},
      {"int2", "number"},
      {"int4", "number"},
      {"int8", "number"},
      {"numeric", "number"},
      {"float4", "number"},
      {"float8", "number"},
      {"bool", "boolean"},
      {"date", "date"},
      {"timestamp", "date"},
      {"timestamptz", "date"},
      {"jsonb", ""},
      {"json", ""},
      {"bytea", ""},
      {"time", ""},
      {"interval", ""},
      {"money", ""},
      {"inet", ""},
  };
  for (const row& r : rows) {
    auto fit = PostgresTypeFit(r.typname);
    if (r.type.empty()) {
      EXPECT_FALSE(fit) << r.typname;
      continue;
    }
    ASSERT_TRUE(fit) << r.typname;
    EXPECT_EQ(fit->Type, r.type) << r.typname;
    EXPECT_EQ(fit->CaseInsensitive, r.ci) << r.typname;
    EXPECT_EQ(fit->TextLike, r.textLike) << r.typname;
    EXPECT_EQ(fit->ExactOnly, r.exact) << r.typname;
  }
}

TEST(DraftTest, MySQLTypes) {
  struct row {
    std::string dataType, columnType, type;
  };
  const std::vector<row> rows = {
      {"varchar", "varchar(20)", "string"},
      {"char", "char(2)", "string"},
      {"longtext", "longtext", "string"},
      {"enum", "enum('a','b')", "enum"},
      {"tinyint", "tinyint(1)", "boolean"},
      {"tinyint", "tinyint(4)", "number"},
      {"tinyint", "tinyint(1) unsigned", "boolean"},
      {"int", "int(11)", "number"},
      {"bigint", "bigint(20) unsigned", "number"},
      {"decimal", "decimal(10,2)", "number"},
      {"double", "double", "number"},
      {"date", "date", "date"},
      {"datetime", "datetime(6)", "date"},
      {"timestamp", "timestamp", "date"},
      {"json", "json", ""},
      {"blob", "blob", ""},
      {"set", "set('a','b')", ""},
      {"time", "time", ""},
      {"year", "year(4)", ""},
  };
  for (const row& r : rows) {
    auto fit = MySQLTypeFit(r.dataType, r.columnType);
    if (r.type.empty()) {
      EXPECT_FALSE(fit) << r.columnType;
    } else {
      ASSERT_TRUE(fit) << r.columnType;
      EXPECT_EQ(fit->Type, r.type) << r.columnType;
    }
  }
}

TEST(DraftTest, PrintedValueLists) {
  using L = std::vector<std::string>;
  EXPECT_EQ(SQLLiteralList("enum('sad','ok','happy')"), (L{"sad", "ok", "happy"}));
  EXPECT_EQ(SQLLiteralList("enum('it''s','a,b','(x)')"), (L{"it's", "a,b", "(x)"}));
  EXPECT_EQ(SQLLiteralList("enum('')"), (L{""}));
  EXPECT_FALSE(SQLLiteralList("enum('a\\'b')"));
  EXPECT_FALSE(SQLLiteralList("enum('a','b'"));
  EXPECT_FALSE(SQLLiteralList("enum('a' 'b')"));
  EXPECT_FALSE(SQLLiteralList("varchar(20)"));

  // PostgreSQL prints a CHECK (col IN (...)) back as = ANY (ARRAY[...]).
  EXPECT_EQ(CheckInList("CHECK ((kind = ANY (ARRAY['retail'::text, 'wholesale'::text])))", "kind"),
            (L{"retail", "wholesale"}));
  EXPECT_EQ(CheckInList("CHECK (((kind)::text = ANY ((ARRAY['a'::character varying, 'b''c'::character "
                        "varying])::text[])))",
                        "kind"),
            (L{"a", "b'c"}));
  EXPECT_EQ(CheckInList("CHECK ((\"Kind\" = ANY (ARRAY['a'::text])))", "Kind"), (L{"a"}));
  // MariaDB prints it nearly as written.
  EXPECT_EQ(CheckInList("`kind` in ('retail','wholesale','online')", "kind"), (L{"retail", "wholesale", "online"}));
  EXPECT_EQ(CheckInList("`kind` IN ('a')", "kind"), (L{"a"}));
  // Anything more than one list on the one column is not a list of values.
  EXPECT_FALSE(CheckInList("CHECK ((kind = ANY (ARRAY['a'::text, 'b'::text])))", "other"));
  EXPECT_FALSE(CheckInList("CHECK (((kind = ANY (ARRAY['a'::text])) OR (kind = 'b'::text)))", "kind"));
  EXPECT_FALSE(CheckInList("`kind` not in ('a','b')", "kind"));
  EXPECT_FALSE(CheckInList("`kind` in ('a','b') and `x` > 0", "kind"));
  EXPECT_FALSE(CheckInList("CHECK ((qty > 0))", "qty"));
  EXPECT_FALSE(CheckInList("json_valid(`payload`)", "payload"));
}

TEST(DraftTest, MySQLConnectionStrings) {
  auto ok = ParseMySQLDSN("mysql://app@db.example:3307/shop");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->User, "app");
  EXPECT_EQ(ok->Host, "db.example");
  EXPECT_EQ(ok->Port, 3307u);
  EXPECT_EQ(ok->Database, "shop");
  auto noUser = ParseMySQLDSN("mysql://127.0.0.1/shop");
  ASSERT_TRUE(noUser);
  EXPECT_EQ(noUser->User, "");
  EXPECT_EQ(noUser->Port, 3306u);
  auto v6 = ParseMySQLDSN("mysql://a%40b@[::1]:3306/my%20db");
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6->User, "a@b");
  EXPECT_EQ(v6->Host, "::1");
  EXPECT_EQ(v6->Database, "my db");

  for (std::string bad : {"mysql://app:s3cretpw@host:3306/shop", "mysql://app:@host/shop"}) {
    auto r = ParseMySQLDSN(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("password"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("s3cretpw"), std::string::npos);
  }
  for (std::string bad :
       {"postgres://app@host/shop", "mysql://app@host:99999/shop", "mysql://app@host:x/shop", "mysql://app@host",
        "mysql://app@host/", "mysql://app@/shop", "mysql://h/db?ssl=1", "mysql://h/db%zz", "mysql://h/a/b"}) {
    EXPECT_FALSE(ParseMySQLDSN(bad)) << bad;
  }
}

TEST(DraftTest, PostgresConnectionStrings) {
  EXPECT_TRUE(CheckPostgresDSN("host=127.0.0.1 port=5432 dbname=shop user=app"));
  EXPECT_TRUE(CheckPostgresDSN("postgresql://app@127.0.0.1:5432/shop"));
  EXPECT_TRUE(CheckPostgresDSN(""));
  for (std::string bad : {"host=h password=Pw0rdXyz dbname=shop", "postgresql://app:Pw0rdXyz@h/shop",
                          "postgresql://app@h/shop?password=Pw0rdXyz"}) {
    auto st = CheckPostgresDSN(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().message().find("PGPASSWORD"), std::string::npos);
    EXPECT_EQ(st.error().message().find("Pw0rdXyz"), std::string::npos);
  }
  auto garbled = CheckPostgresDSN("host=h Pw0rdXyz");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message().find("Pw0rdXyz"), std::string::npos);
}

json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string Plain(std::string_view text) {
  auto s = json::Encode(PlainValue(J(text)));
  return s ? *s : s.error().message();
}

TEST(DraftTest, ExtendedJSONValues) {
  struct row {
    std::string in;
    ValueKind kind;
    std::string plain;
  };
  const std::vector<row> rows = {
      {R"({"$oid":"65a1b2c3d4e5f60718293a4b"})", ValueKind::String, R"("65a1b2c3d4e5f60718293a4b")"},
      {R"({"$date":"2024-01-05T10:00:00Z"})", ValueKind::Date, R"("2024-01-05T10:00:00Z")"},
      {R"({"$date":"2024-01-05T12:00:00.250+02:00"})", ValueKind::Date, R"("2024-01-05T10:00:00.25Z")"},
      {R"({"$date":{"$numberLong":"1704448800000"}})", ValueKind::Date, R"("2024-01-05T10:00:00Z")"},
      {R"({"$date":-86400000})", ValueKind::Date, R"("1969-12-31T00:00:00Z")"},
      // The year 10000 is a date without an RFC 3339 text.
      {R"({"$date":{"$numberLong":"253402300800000"}})", ValueKind::Date, "null"},
      {R"({"$date":{"$numberLong":"1e300"}})", ValueKind::Other, "null"},
      {R"({"$numberInt":"42"})", ValueKind::Number, "42"},
      {R"({"$numberLong":"-9000000000"})", ValueKind::Number, "-9000000000"},
      {R"({"$numberDouble":"2.5"})", ValueKind::Number, "2.5"},
      {R"({"$numberDouble":"Infinity"})", ValueKind::Number, "null"},
      {R"({"$numberDecimal":"120.50"})", ValueKind::Number, "120.5"},
      {R"(7)", ValueKind::Number, "7"},
      {R"("x")", ValueKind::String, R"("x")"},
      {R"(true)", ValueKind::Boolean, "true"},
      {R"(null)", ValueKind::Null, "null"},
      {R"({"$binary":{"base64":"AAE=","subType":"00"}})", ValueKind::Other, "null"},
      {R"({"$regularExpression":{"pattern":"a","options":""}})", ValueKind::Other, "null"},
      {R"({"$timestamp":{"t":1,"i":2}})", ValueKind::Other, "null"},
      {R"({"$numberInt":"4x"})", ValueKind::Other, "null"},
      {R"({"$date":"yesterday"})", ValueKind::Other, "null"},
      {R"({"$oid":"a","extra":1})", ValueKind::Document, R"({"$oid":"a","extra":1})"},
      {R"({"name":"a","at":{"$date":"2024-01-05T10:00:00Z"}})", ValueKind::Document,
       R"({"name":"a","at":"2024-01-05T10:00:00Z"})"},
      {R"([{"$numberInt":"1"},"a"])", ValueKind::Array, R"([1,"a"])"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(KindOf(J(r.in)), r.kind) << r.in;
    EXPECT_EQ(Plain(r.in), r.plain) << r.in;
  }
}

const DraftField* FieldNamed(const Draft& d, std::string_view name) {
  for (const DraftField& f : d.Fields) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

bool HasNote(const Draft& d, std::string_view text) {
  for (const std::string& n : d.Notes) {
    if (n == text) return true;
  }
  return false;
}

std::string Notes(const Draft& d) {
  std::string out;
  for (const std::string& n : d.Notes) out += n + "\n";
  return out;
}

TEST(DraftTest, MongoSampleWalk) {
  const std::string sample =
      R"({"_id":{"$oid":"65a100000000000000000001"},"status":"paid","ref":1,"tags":["a"],"items":[{"sku":"A","qty":{"$numberInt":"2"}}],"customer":{"name":"Ann","since":{"$date":"2020-01-01T00:00:00Z"}},"first-name":"Ann","Unit Price":1,"blob":{"$binary":{"base64":"AA==","subType":"00"}},"gone":null,"scores":[1,2]})"
      "\n\n"
      R"({"_id":{"$oid":"65a100000000000000000002"},"status":"paid","ref":"x","tags":[],"items":[],"customer":{"name":"Bo"},"gone":null})"
      "\n"
      R"({"_id":{"$oid":"65a100000000000000000003"},"status":"open","ref":3,"tags":["b","c"],"items":[{"sku":"B","qty":1},{"sku":"C"}]})"
      "\n";
  Options opt;
  auto d = DraftMongo(sample, "s.jsonl", "orders", opt);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Entity, "orders");
  std::vector<std::string> names;
  for (const DraftField& f : d->Fields) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"_id", "status", "ref", "tags", "items.sku", "items.qty", "customer.name",
                                             "customer.since", "first_name", "scores"}))
      << Notes(*d);

  EXPECT_TRUE(FieldNamed(*d, "_id")->Indexed);
  EXPECT_EQ(FieldNamed(*d, "_id")->Type, "string");
  EXPECT_EQ(FieldNamed(*d, "status")->Type, "enum");
  EXPECT_EQ(FieldNamed(*d, "status")->Values, (std::vector<std::string>{"open", "paid"}));
  EXPECT_TRUE(HasNote(*d, "status: 2 distinct values in 3 values sampled: enum")) << Notes(*d);
  EXPECT_EQ(FieldNamed(*d, "ref")->Type, "number");
  EXPECT_TRUE(HasNote(*d, "ref: mixed types (2 number, 1 string): number")) << Notes(*d);
  EXPECT_EQ(FieldNamed(*d, "tags")->Type, "array");
  EXPECT_EQ(FieldNamed(*d, "tags")->ItemType, "");
  EXPECT_EQ(FieldNamed(*d, "scores")->ItemType, "number");
  EXPECT_EQ(FieldNamed(*d, "items.sku")->ElemMatch, "items");
  // Three distinct SKUs in three values: names, not a closed list.
  EXPECT_EQ(FieldNamed(*d, "items.sku")->Type, "string");
  EXPECT_EQ(FieldNamed(*d, "items.qty")->Type, "number");
  EXPECT_EQ(FieldNamed(*d, "customer.since")->Type, "date");
  EXPECT_EQ(FieldNamed(*d, "customer.name")->ElemMatch, "");
  EXPECT_EQ(FieldNamed(*d, "first_name")->Mapping.at("mongo"), "first-name");
  EXPECT_TRUE(HasNote(*d, "Unit Price: a name that no field name can hold (spaces, non-ASCII): left out")) << Notes(*d);
  EXPECT_TRUE(HasNote(*d, "blob: binary or another BSON type: left out: no field type fits")) << Notes(*d);
  EXPECT_TRUE(HasNote(*d, "gone: only null in the sample: left out")) << Notes(*d);
  auto text = Render(*d);
  ASSERT_TRUE(text) << text.error().message();

  // --no-values: no text is read for an enum; --enum-max bounds the list.
  opt.NoValues = true;
  auto nv = DraftMongo(sample, "s.jsonl", "orders", opt);
  ASSERT_TRUE(nv);
  EXPECT_EQ(FieldNamed(*nv, "status")->Type, "string");
  opt.NoValues = false;
  opt.EnumMax = 1;
  auto few = DraftMongo(sample, "s.jsonl", "orders", opt);
  ASSERT_TRUE(few);
  EXPECT_EQ(FieldNamed(*few, "status")->Type, "string");
}

TEST(DraftTest, MongoSampleFailures) {
  Options opt;
  struct row {
    std::string sample, message;
  };
  const std::vector<row> rows = {
      {"{\"a\":1}\n{\"a\":\n", "s.jsonl line 2: not a JSON document: "},
      {"{\"a\":1}\n[1,2]\n", "s.jsonl line 2: a document must be a JSON object, one per line"},
      {"{\"a\":1}\n{\"a\":1} {\"b\":2}\n", "s.jsonl line 2: not a JSON document: "},
      {"\n  \n", "s.jsonl: no documents: the sample must hold one JSON document per line"},
      {"{\"a\":\"\xff\"}\n", "s.jsonl line 1: not a JSON document: "},
  };
  for (const row& r : rows) {
    auto d = DraftMongo(r.sample, "s.jsonl", "c", opt);
    ASSERT_FALSE(d) << r.sample;
    EXPECT_EQ(d.error().message().rfind(r.message, 0), 0u) << d.error().message();
  }
}

TEST(DraftTest, DeepSampleStopsAtMongosOwnLimit) {
  std::string doc;
  for (int i = 0; i < 3000; ++i) doc += "{\"a\":";
  doc += "1";
  for (int i = 0; i < 3000; ++i) doc += "}";
  auto d = DraftMongo(doc + "\n{\"b\":1}\n", "s", "c", Options{});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_NE(Notes(*d).find("nested deeper than 100 levels: left out"), std::string::npos) << Notes(*d);
  ASSERT_EQ(d->Fields.size(), 1u);
  EXPECT_EQ(d->Fields[0].Name, "b");
}

constexpr const char* kMapping = R"({"orders":{"mappings":{"properties":{
  "title":{"type":"text","fields":{"raw":{"type":"keyword"}}},
  "body":{"type":"text"},
  "status":{"type":"keyword"},
  "price":{"type":"scaled_float","scaling_factor":100},
  "created":{"type":"date"},
  "active":{"type":"boolean"},
  "secret":{"type":"keyword","index":false},
  "where":{"type":"geo_point"},
  "customer":{"properties":{"email":{"type":"keyword"},"first-name":{"type":"keyword"}}},
  "items":{"type":"nested","properties":{"sku":{"type":"keyword"},"qty":{"type":"integer"},
    "parts":{"type":"nested","properties":{"no":{"type":"keyword"}}}}},
  "Unit Price":{"type":"float"}
}}}})";

TEST(DraftTest, SearchMappingWalk) {
  auto d = DraftSearch(kMapping, "m.json", config::BackendName::OpenSearch, "orders", Options{});
  ASSERT_TRUE(d) << d.error().message();
  std::vector<std::string> names;
  for (const DraftField& f : d->Fields) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"title", "body", "status", "price", "created", "active", "secret",
                                             "customer.email", "customer.first_name", "items.sku", "items.qty"}))
      << Notes(*d);
  EXPECT_EQ(FieldNamed(*d, "title")->KeywordMapping.at("opensearch"), "title.raw");
  EXPECT_EQ(FieldNamed(*d, "body")->Sortable, std::optional<bool>(false));
  EXPECT_EQ(FieldNamed(*d, "price")->Type, "number");
  EXPECT_EQ(FieldNamed(*d, "created")->Type, "date");
  EXPECT_EQ(FieldNamed(*d, "active")->Type, "boolean");
  EXPECT_TRUE(FieldNamed(*d, "status")->Indexed);
  EXPECT_FALSE(FieldNamed(*d, "secret")->Indexed);
  EXPECT_EQ(FieldNamed(*d, "customer.first_name")->Mapping.at("opensearch"), "customer.first-name");
  EXPECT_EQ(FieldNamed(*d, "items.sku")->NestedPath, "items");
  EXPECT_EQ(FieldNamed(*d, "items.sku")->Mapping.at("opensearch"), "items.sku");
  EXPECT_TRUE(HasNote(*d, "where: geo_point field left out: no field type fits")) << Notes(*d);
  EXPECT_TRUE(HasNote(*d, "items.parts: nested object inside the nested object items: left out")) << Notes(*d);
  EXPECT_TRUE(HasNote(*d, "Unit Price: a name that no field name can hold (spaces, non-ASCII): left out"));
  auto text = Render(*d);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("\"opensearch\": {\n      \"index\": \"orders\"\n    }"), std::string::npos) << *text;
}

TEST(DraftTest, SearchMappingLayoutsAndFailures) {
  // The bare mappings object and the answer's own layout read alike.
  for (std::string body : {std::string(R"({"mappings":{"properties":{"a":{"type":"keyword"}}}})"),
                           std::string(R"({"properties":{"a":{"type":"keyword"}}})"),
                           std::string(R"({"other-name":{"mappings":{"properties":{"a":{"type":"keyword"}}}}})")}) {
    auto d = DraftSearch(body, "m", config::BackendName::Elasticsearch, "orders", Options{});
    ASSERT_TRUE(d) << body << ": " << d.error().message();
    ASSERT_EQ(d->Fields.size(), 1u);
  }
  for (std::string body : {std::string("[1,2]"), std::string(R"({"orders":{"settings":{}}})"), std::string("{}"),
                           std::string(R"({"mappings":{"properties":[]}})"),
                           std::string(R"({"a":{"mappings":{"properties":{}}},"b":{"mappings":{"properties":{}}}})")}) {
    auto d = DraftSearch(body, "m.json", config::BackendName::Elasticsearch, "orders", Options{});
    ASSERT_FALSE(d) << body;
    EXPECT_EQ(d.error().message().rfind("m.json: not an index mapping: expected the body of GET /orders/_mapping", 0),
              0u)
        << d.error().message();
  }
  auto notJSON = DraftSearch("{", "m.json", config::BackendName::Elasticsearch, "orders", Options{});
  ASSERT_FALSE(notJSON);
  EXPECT_EQ(notJSON.error().message().rfind("m.json: not JSON: ", 0), 0u);
  // A mapping of nothing usable drafts nothing, which is refused.
  auto empty = DraftSearch(R"({"properties":{"p":{"type":"geo_point"}}})", "m", config::BackendName::Elasticsearch, "o",
                           Options{});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(Render(*empty));
}

TEST(DraftTest, RenderedDocumentLoadsAndKeepsColumnOrder) {
  Draft d;
  d.Entity = "orders";
  d.Backend = config::BackendName::SQL;
  d.Source = "public.OrderItems";
  d.QuoteIdentifiers = true;
  DraftField a;
  a.Name = "zeta";
  a.Type = "enum";
  a.Values = {"b", "a"};
  a.Description = "last letter";
  a.Indexed = true;
  DraftField b;
  b.Name = "alpha";
  b.Type = "string";
  b.Operators = ExactOperators();
  b.Searchable = false;
  d.Fields = {a, b};
  auto text = Render(d);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"({
  "entity": "orders",
  "backends": {
    "sql": {
      "table": "public.OrderItems",
      "quoteIdentifiers": true
    }
  },
  "fields": [
    {
      "name": "zeta",
      "type": "enum",
      "values": [
        "b",
        "a"
      ],
      "description": "last letter",
      "indexed": true
    },
    {
      "name": "alpha",
      "type": "string",
      "operators": [
        "equals",
        "notEquals",
        "in",
        "notIn",
        "isNull",
        "isNotNull"
      ],
      "searchable": false
    }
  ],
  "defaults": {
    "limit": 50,
    "maxLimit": 500
  }
}
)");
  auto cfg = config::ParseConfig(*text);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE((*cfg)->Backends.at("sql").QuoteIdentifiers);
  // A draft the configuration refuses is never printed.
  d.Fields[1].Name = "zeta";
  auto dup = Render(d);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("duplicate field"), std::string::npos) << dup.error().message();
}

TEST(DraftTest, BuilderKeepsNamesUnique) {
  Draft d;
  Builder b(d);
  DraftField f;
  f.Name = "first_name";
  f.Type = "string";
  EXPECT_TRUE(b.Add(f, "first_name"));
  EXPECT_FALSE(b.Add(f, "first-name"));
  ASSERT_EQ(d.Fields.size(), 1u);
  EXPECT_EQ(d.Notes,
            (std::vector<std::string>{"first-name: left out: its field name first_name is already taken by another"}));
}

}  // namespace
}  // namespace palimbra::draft
