// The drafter as a user runs it: exit statuses and messages, and drafts
// from the committed sample and mapping that `palimbra` then uses for a
// `generate` whose request the ecosystem's own judges accept (an in-memory
// MongoDB query engine; the search clients' request types).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "draft/sources.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/process.h"

namespace palimbra::draft {
namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::ReadWhole;
using testsupport::RunProcess;

const fs::path kFixtures = fs::path(PALIMBRA_SOURCE_DIR) / "tests/draft/fixtures";

ProcessResult Draft(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), PALIMBRA_DRAFT_BIN);
  return RunProcess(args, env);
}

std::string PalimbraBin() {
  const char* p = std::getenv("PALIMBRA_BIN");
  return p == nullptr ? std::string() : std::string(p);
}

json::Value Parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// One `generate` through the program: the drafted configuration, one
// comparison, sorted by `sortField`.
json::Value Generate(const std::string& config, const std::string& backend, const std::string& entity,
                     const std::string& filter, const std::string& sortField) {
  std::string req = R"({"op":"generate","backend":")" + backend + R"(","config":)" + config +
                    R"(,"ast":{"version":"1.0","entity":")" + entity + R"(","filter":)" + filter +
                    R"(,"sort":[{"field":")" + sortField + R"(","dir":"asc"}]}})";
  ProcessResult r = RunProcess({PalimbraBin()}, {}, req);
  EXPECT_EQ(r.status, 0) << filter << "\n" << r.out << r.err;
  return Parse(r.out);
}

std::string Cmp(const std::string& field, const std::string& op, const std::string& value) {
  return R"({"type":"comparison","field":")" + field + R"(","operator":")" + op + R"(","value":)" + value + "}";
}

struct usageCase {
  std::vector<std::string> args;
  std::string message;  // the start of the first line on standard error
};

TEST(DraftCLITest, UsageErrorsExitTwo) {
  const std::vector<usageCase> cases = {
      {{}, "palimbra-draft: no source named"},
      {{"oracle", "--dsn", "x"}, "palimbra-draft: unknown source \"oracle\""},
      {{"sql", "--dsn", "host=h"}, "palimbra-draft: --table is required"},
      {{"mongo", "--collection", "c"}, "palimbra-draft: --sample is required"},
      {{"mongo", "--sample", "f", "--collection", "c", "--enum-max", "x"},
       "palimbra-draft: --enum-max must be a whole number from 0 to 1000"},
      {{"mongo", "--sample", "f", "--collection", "c", "--enum-max", "-1"},
       "palimbra-draft: --enum-max must be a whole number from 0 to 1000"},
      {{"mongo", "--sample", "f", "--collection", "c", "--entity", " "}, "palimbra-draft: --entity must not be blank"},
      {{"mongo", "--sample", "f", "--collection", "c", "--table", "t"},
       "palimbra-draft: unknown flag at position 6 for mongo"},
      {{"mongo", "--sample"}, "palimbra-draft: --sample needs a value"},
      {{"elasticsearch", "--mapping", "f", "--index", "Orders*"}, "palimbra-draft: --index must be an index name"},
      {{"sql", "--dsn", "host=127.0.0.1 password=Hunter2pw", "--table", "t"}, "palimbra-draft: --dsn holds a password"},
      {{"sql", "--dsn=postgresql://app:Hunter2pw@127.0.0.1/db", "--table", "t"},
       "palimbra-draft: --dsn holds a password"},
      {{"sql", "--dsn", "host=127.0.0.1 Hunter2pw", "--table", "t"},
       "palimbra-draft: --dsn is not a PostgreSQL connection string"},
      {{"mysql", "--dsn", "mysql://app:Hunter2pw@127.0.0.1:3306/db", "--table", "t"},
       "palimbra-draft: --dsn holds a password"},
      {{"mysql", "--dsn", "mysql://app@127.0.0.1:3306", "--table", "t"},
       "palimbra-draft: --dsn must read mysql://user@host:port/database"},
  };
  for (const usageCase& c : cases) {
    ProcessResult r = Draft(c.args);
    std::string line = r.err.substr(0, r.err.find('\n'));
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(line.rfind(c.message, 0), 0u) << line;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
    EXPECT_EQ(r.err.find("Hunter2pw"), std::string::npos) << r.err;
  }
  ProcessResult help = Draft({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage:", 0), 0u);
}

TEST(DraftCLITest, UnreadableSourcesExitOne) {
  const std::string sample = (kFixtures / "orders.jsonl").string();
  const std::vector<usageCase> cases = {
      {{"mongo", "--sample", (kFixtures / "malformed.jsonl").string(), "--collection", "orders"},
       "palimbra-draft: " + (kFixtures / "malformed.jsonl").string() + " line 2: not a JSON document: "},
      {{"mongo", "--sample", (kFixtures / "no-such-file.jsonl").string(), "--collection", "orders"},
       "palimbra-draft: " + (kFixtures / "no-such-file.jsonl").string() + ": cannot be opened"},
      {{"mongo", "--sample", kFixtures.string(), "--collection", "orders"},
       "palimbra-draft: " + kFixtures.string() + ": cannot be"},
      {{"elasticsearch", "--mapping", (kFixtures / "not_a_mapping.json").string(), "--index", "orders"},
       "palimbra-draft: " + (kFixtures / "not_a_mapping.json").string() +
           ": not an index mapping: expected the body of GET /orders/_mapping"},
      {{"opensearch", "--mapping", sample, "--index", "orders"}, "palimbra-draft: " + sample + ": not JSON: "},
      // Nothing listens on port 1 of the loopback interface.
      {{"sql", "--dsn", "host=127.0.0.1 port=1 dbname=shop user=app connect_timeout=5", "--table", "orders"},
       "palimbra-draft: cannot connect to PostgreSQL: "},
      {{"mysql", "--dsn", "mysql://app@127.0.0.1:1/shop", "--table", "orders"},
       "palimbra-draft: cannot connect to MariaDB/MySQL: "},
  };
  for (const usageCase& c : cases) {
    ProcessResult r = Draft(c.args, {{"PGPASSWORD", "Hunter2pw"}, {"MYSQL_PWD", "Hunter2pw"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Hunter2pw"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

struct judgedCase {
  std::string field;
  std::string op;
  std::string value;
  std::vector<std::string> ids;  // expected _id values, ascending
};

TEST(DraftCLITest, MongoSampleDraftServesAGenerateThatMingoRuns) {
  const fs::path js = fs::path(PALIMBRA_SOURCE_DIR) / "tests/js";
  ProcessResult r = Draft(
      {"mongo", "--sample", (kFixtures / "orders.jsonl").string(), "--collection", "orders", "--entity", "order"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> notes = {
      "status: 3 distinct values in 5 values sampled: enum",
      "items.sku: 4 distinct values in 6 values sampled: enum",
      "first-name: named first_name, mapped to its path",
      "ref: mixed types (4 number, 1 string): number",
      "Unit Price: a name that no field name can hold (spaces, non-ASCII): left out",
      "blob: binary or another BSON type: left out: no field type fits",
      "legacy: only null in the sample: left out",
  };
  EXPECT_EQ(Lines(r.err), notes);
  json::Value cfg = Parse(r.out);
  std::vector<std::string> names;
  std::vector<std::string> dateFields;
  for (const json::Value& f : cfg.Find("fields")->items()) {
    names.push_back(f.Find("name")->str());
    if (f.Find("type")->str() == "date") dateFields.push_back(f.Find("name")->str());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"_id", "status", "total", "qty", "paid", "created", "customer.name",
                                             "customer.email", "tags", "items.sku", "items.qty", "first_name", "ref"}));
  EXPECT_EQ(cfg.Find("entity")->str(), "order");
  EXPECT_EQ(cfg.Find("backends")->Find("mongo")->Find("collection")->str(), "orders");

  if (!fs::exists(js / "node_modules" / "mingo")) {
    GTEST_SKIP() << "tests/js/node_modules has no mingo; run `bash scripts/js-deps.sh` to run the drafted "
                    "configuration's requests";
  }
  const std::string oid = "65a10000000000000000000";
  const std::vector<judgedCase> cases = {
      {"_id", "equals", R"({"kind":"string","v":"65a100000000000000000003"})", {oid + "3"}},
      {"status", "equals", R"({"kind":"enum","v":"paid"})", {oid + "1", oid + "3", oid + "5"}},
      {"total", "gt", R"({"kind":"number","v":100})", {oid + "1", oid + "4"}},
      {"qty", "gte", R"({"kind":"number","v":4})", {oid + "4", oid + "5"}},
      {"paid", "equals", R"({"kind":"boolean","v":false})", {oid + "3", oid + "4"}},
      {"created", "after", R"({"kind":"date","v":"2024-01-10T00:00:00Z"})", {oid + "2", oid + "3", oid + "5"}},
      {"customer.name", "equals", R"({"kind":"string","v":"Cy"})", {oid + "3"}},
      {"customer.email",
       "endsWith",
       R"({"kind":"string","v":"@example.com"})",
       {oid + "1", oid + "2", oid + "4", oid + "5"}},
      {"tags", "contains", R"({"kind":"string","v":"red"})", {oid + "1", oid + "4", oid + "5"}},
      {"items.sku", "equals", R"({"kind":"enum","v":"B-2"})", {oid + "1", oid + "3"}},
      {"items.qty", "gte", R"({"kind":"number","v":5})", {oid + "2"}},
      {"first_name", "equals", R"({"kind":"string","v":"Ed"})", {oid + "5"}},
      {"ref", "equals", R"({"kind":"number","v":8})", {oid + "2"}},
  };
  std::set<std::string> covered;
  json::Value list = json::Value::Array();
  for (const judgedCase& c : cases) {
    covered.insert(c.field);
    json::Value resp = Generate(r.out, "mongo", "order", Cmp(c.field, c.op, c.value), "_id");
    const json::Value* doc = resp.Find("doc");
    ASSERT_NE(doc, nullptr) << c.field;
    json::Value one = json::Value::Object();
    one.Add("name", json::Value::String(c.field));
    one.Add("request", *doc);
    list.Push(std::move(one));
  }
  EXPECT_EQ(covered, std::set<std::string>(names.begin(), names.end()));

  json::Value input = json::Value::Object();
  json::Value dates = json::Value::Array();
  for (const std::string& f : dateFields) dates.Push(json::Value::String(f));
  input.Add("dateFields", std::move(dates));
  json::Value docs = json::Value::Array();
  for (const std::string& line : Lines(ReadWhole(kFixtures / "orders.jsonl"))) docs.Push(PlainValue(Parse(line)));
  input.Add("docs", std::move(docs));
  input.Add("cases", std::move(list));
  const fs::path file = fs::temp_directory_path() / ("palimbra-draft-mongo-" + std::to_string(getpid()) + ".json");
  std::ofstream(file) << *json::Encode(input);
  ProcessResult judged = RunProcess({"/usr/bin/env", "node", (js / "mongo_check.mjs").string(), file.string()});
  fs::remove(file);
  ASSERT_EQ(judged.status, 0) << judged.err;
  json::Value results = Parse(judged.out);
  ASSERT_EQ(results.items().size(), cases.size()) << judged.out;
  for (size_t i = 0; i < cases.size(); ++i) {
    const json::Value& got = results.items()[i];
    SCOPED_TRACE(cases[i].field);
    ASSERT_EQ(got.Find("error"), nullptr) << got.Find("error")->str();
    std::vector<std::string> ids;
    for (const json::Value& id : got.Find("ids")->items()) ids.push_back(id.str());
    EXPECT_EQ(ids, cases[i].ids);
  }
}

TEST(DraftCLITest, SearchMappingDraftServesGeneratesTheClientTypesAccept) {
  const fs::path modules = fs::path(PALIMBRA_SOURCE_DIR) / "tests/js/node_modules";
  std::string ts =
      "import type { estypes } from '@elastic/elasticsearch';\n"
      "import type { API } from '@opensearch-project/opensearch';\n"
      "// @ts-expect-error\n"
      "export const esBad: estypes.SearchRequest = {\"query\":{\"bool\":{\"filtr\":[]}}};\n";
  for (std::string backend : {"elasticsearch", "opensearch"}) {
    ProcessResult r = Draft({backend, "--mapping", (kFixtures / "orders_mapping.json").string(), "--index", "orders"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> notes = {
        "body: text without a keyword sub-field: not sortable, and exact comparisons match words",
        "location: geo_point field left out: no field type fits",
        "customer.first-name: named customer.first_name, mapped to its path",
        "Unit Price: a name that no field name can hold (spaces, non-ASCII): left out",
    };
    EXPECT_EQ(Lines(r.err), notes);
    json::Value cfg = Parse(r.out);
    EXPECT_EQ(cfg.Find("backends")->Find(backend)->Find("index")->str(), "orders");
    const json::Value* fields = cfg.Find("fields");
    ASSERT_NE(fields, nullptr);
    std::vector<std::string> names;
    for (const json::Value& f : fields->items()) names.push_back(f.Find("name")->str());
    EXPECT_EQ(names, (std::vector<std::string>{"title", "body", "status", "price", "qty", "created", "active",
                                               "customer.email", "customer.first_name", "items.sku", "items.qty",
                                               "items.note"}));
    const json::Value& title = fields->items()[0];
    EXPECT_EQ(title.Find("keywordMapping")->Find(backend)->str(), "title.keyword");
    const json::Value& note = fields->items()[11];
    EXPECT_EQ(note.Find("nestedPath")->str(), "items");
    EXPECT_EQ(note.Find("keywordMapping")->Find(backend)->str(), "items.note.raw");

    const std::vector<std::pair<std::string, std::string>> filters = {
        {"title", Cmp("title", "equals", R"({"kind":"string","v":"Blue mug"})")},
        {"body", Cmp("body", "contains", R"({"kind":"string","v":"chipped"})")},
        {"status", Cmp("status", "in", R"({"kind":"array","v":["paid","shipped"]})")},
        {"price", Cmp("price", "between", R"({"kind":"array","v":[10,20.5]})")},
        {"qty", Cmp("qty", "gte", R"({"kind":"number","v":2})")},
        {"created", Cmp("created", "after", R"({"kind":"relative_date","unit":"day","amount":-30})")},
        {"active", Cmp("active", "equals", R"({"kind":"boolean","v":true})")},
        {"customer.email", Cmp("customer.email", "endsWith", R"({"kind":"string","v":"@example.com"})")},
        {"customer.first_name", Cmp("customer.first_name", "startsWith", R"({"kind":"string","v":"An"})")},
        {"items.sku", Cmp("items.sku", "equals", R"({"kind":"string","v":"A-1"})")},
        {"items.qty", Cmp("items.qty", "lt", R"({"kind":"number","v":3})")},
        {"items.note", Cmp("items.note", "isNotNull", "null")},
    };
    ASSERT_EQ(filters.size(), names.size());
    for (size_t i = 0; i < filters.size(); ++i) {
      EXPECT_EQ(filters[i].first, names[i]);
      json::Value resp = Generate(r.out, backend, "orders", filters[i].second, "status");
      const json::Value* doc = resp.Find("doc");
      ASSERT_NE(doc, nullptr) << filters[i].first;
      json::Value body = json::Value::Map();
      for (const char* key : {"query", "sort", "_source", "size", "from"}) {
        if (const json::Value* v = doc->Find(key)) body.Add(key, *v);
      }
      const std::string id = std::to_string(i);
      if (backend == "elasticsearch") {
        ts += "export const es" + id + ": estypes.SearchRequest = " + *json::Encode(body) + ";\n";
      } else {
        ts += "export const os" + id + ": API.Search_RequestBody = " + *json::Encode(body) + ";\n";
      }
    }
  }
  const fs::path tsc = modules / "typescript/bin/tsc";
  if (!fs::exists(tsc) || !fs::exists(modules / "@elastic/elasticsearch") ||
      !fs::exists(modules / "@opensearch-project/opensearch")) {
    GTEST_SKIP() << "tests/js/node_modules is missing: run `bash scripts/js-deps.sh` to check the drafted "
                    "configuration's search bodies against the clients' request types";
  }
  const fs::path dir = fs::temp_directory_path() / ("palimbra-draft-es-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "bodies.ts") << ts;
  std::error_code ec;
  fs::create_directory_symlink(modules, dir / "node_modules", ec);
  ASSERT_FALSE(ec) << ec.message();
  ProcessResult run = RunProcess({"/usr/bin/env", "node", tsc.string(), "--noEmit", "--strict", "--skipLibCheck",
                                  "--target", "es2022", "--module", "commonjs", (dir / "bodies.ts").string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err << "\n" << ts;
  if (run.status == 0) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace palimbra::draft
