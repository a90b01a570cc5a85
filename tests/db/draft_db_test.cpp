// palimbra-draft against the real servers: a table with every column type
// the drafter knows, comments, an enum type, a CHECK list, arrays, indexes
// and awkward names. Each draft must load in `palimbra` without a finding,
// and a `generate` with one comparison on every drafted field must run on
// the same table and return exactly the expected rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/db_client.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/process.h"

namespace palimbra::dbtest {
namespace {

using testsupport::ProcessResult;
using testsupport::RunProcess;

// An unset variable and one set to the empty string both come back as "", so callers test for
// either with empty().
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A parse failure is recorded with EXPECT because ASSERT can only be used in a function returning
// void. The caller then goes on with a default Value instead of being stopped here.
json::Value ParseJSON(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Splits on newlines without inventing a last empty line: "a\nb\n" gives {"a", "b"}, "a\n\nb"
// keeps its empty middle line, and an empty text gives no lines at all. A draft that prints no
// notes therefore compares equal to an empty list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves one past the
    // size, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A 601-byte comment whose 500th byte is the first half of a two-byte
// character: cut to 499 bytes.
std::string LongComment() {
  // The lone "x" shifts the three-byte groups so that each begins at offset 1 + 3k. With k = 166
  // that is offset 499, the 500th byte, which is where the two-byte character starts. Without the
  // "x" the cut would not fall inside a character.
  std::string s = "x";
  while (s.size() < 597) s += "\xc3\xa9t";  // "ét", three bytes
  // The loop stops at 1 + 3 * 199 = 598 bytes, and these three bring the total to 601.
  return s + "end";
}

// One expected field of a draft, checked by ExpectFields. Because extra is searched for as plain
// text, two members can be given together only if they are neighbours in the encoded field and in
// the same order, as in "values":[...],"indexed":true.
struct fieldWant {
  std::string name, type;
  std::string extra;  // a member that must be in the field, as compact JSON "key":value, or empty
};

// One comparison and the ids it must return. The value is raw JSON pasted into the request as it
// stands, so it carries its own kind and quoting. The ids must be ascending, since RunCase asks
// for rows sorted by id. RunCase itself never reads them; RunCases does the comparing.
struct queryCase {
  std::string field, op, value;
  std::vector<int> ids;
};

// The drafted fields, in column order, with the members that matter.
void ExpectFields(const json::Value& cfg, const std::vector<fieldWant>& want) {
  // An ASSERT in this helper leaves only the helper, not the test that called it, so the later
  // checks of that test still run.
  const json::Value* fields = cfg.Find("fields");
  ASSERT_NE(fields, nullptr);
  std::vector<std::string> got, expected;
  // Name and type are joined into one string, such as "due:date", so that a mismatch prints both
  // lists in readable form and a missing, extra or reordered column shows up at once.
  for (const json::Value& f : fields->items()) got.push_back(f.Find("name")->str() + ":" + f.Find("type")->str());
  for (const fieldWant& w : want) expected.push_back(w.name + ":" + w.type);
  // This has to be fatal: the loop below uses one index for both lists, which holds only when they
  // have the same length and order.
  ASSERT_EQ(got, expected);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].extra.empty()) continue;
    // The expected texts contain raw UTF-8, such as the "é" of LongComment, and no spaces between
    // members, so the field must be encoded compactly and without escaping those characters for
    // the search to match.
    std::string text = *json::Encode(fields->items()[i], false, json::Escaping::Plain);
    EXPECT_NE(text.find(want[i].extra), std::string::npos) << want[i].name << ": " << text;
  }
}

using QueryFn = std::function<failure::Result<Rows>(const std::string&, const std::vector<json::Value>&)>;

// Generates through the program and runs the statement with its arguments
// bound; the ids of the rows, in the statement's order (sorted by id).
std::vector<int> RunCase(const std::string& config, const std::string& backend, const std::string& entity,
                         const queryCase& c, const QueryFn& query, std::string* error = nullptr) {
  // The request is assembled as text, so config and value must already be valid JSON. For grade
  // the filter becomes
  // {"type":"comparison","field":"grade","operator":"equals","value":{"kind":"enum","v":"A"}}.
  const std::string filter =
      R"({"type":"comparison","field":")" + c.field + R"(","operator":")" + c.op + R"(","value":)" + c.value + "}";
  const std::string req = R"({"op":"generate","backend":")" + backend + R"(","config":)" + config +
                          R"(,"ast":{"version":"1.0","entity":")" + entity + R"(","select":["id"],"filter":)" + filter +
                          R"(,"sort":[{"field":"id","dir":"asc"}]}})";
  // The request goes to the program on standard input. A bad exit status is recorded but does not
  // end the function, because the output may still explain what went wrong.
  ProcessResult r = RunProcess({Getenv("PALIMBRA_BIN")}, {}, req);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  json::Value resp = ParseJSON(r.out);
  const json::Value* sql = resp.Find("sql");
  // A response without a statement has nothing to run. The failure is reported here even when the
  // caller passed error, which receives database failures only.
  if (sql == nullptr) {
    ADD_FAILURE() << "no SQL: " << r.out;
    return {};
  }
  std::vector<json::Value> args;
  // A response may come without arguments; the statement then runs with an empty list.
  if (const json::Value* a = resp.Find("args")) args = a->items();
  auto rows = query(sql->str(), args);
  if (!rows) {
    // A caller that expects the server to refuse the statement passes error and gets the message
    // there, with no test failure added. Otherwise the refusal fails the test and the statement is
    // printed with it. Both ways return no ids, so an empty result alone does not tell a refusal
    // from a query that matched nothing.
    if (error != nullptr) {
      *error = rows.error().message();
    } else {
      ADD_FAILURE() << rows.error().message() << "\nstatement: " << sql->str();
    }
    return {};
  }
  std::vector<int> ids;
  // The select list holds only id, so column 0 is the id. A NULL would turn into -1, which no case
  // expects.
  for (const Row& row : *rows) ids.push_back(std::stoi(row.at(0).value_or("-1")));
  return ids;
}

// Runs every case and also checks that cases and draft cover the same fields. A column added to a
// test table therefore needs a line in the case list as well as in the ExpectFields list, unless
// the drafter leaves it out.
void RunCases(const std::string& config, const std::string& backend, const std::string& entity,
              const std::vector<queryCase>& cases, const QueryFn& query) {
  json::Value cfg = ParseJSON(config);
  std::set<std::string> drafted, covered;
  for (const json::Value& f : cfg.Find("fields")->items()) drafted.insert(f.Find("name")->str());
  for (const queryCase& c : cases) {
    // Names the comparison in any failure raised while it runs, including those from inside
    // RunCase.
    SCOPED_TRACE(c.field + " " + c.op + " " + c.value);
    covered.insert(c.field);
    EXPECT_EQ(RunCase(config, backend, entity, c, query), c.ids);
  }
  // Sets are compared in both directions: a drafted field without a case fails, and so does a case
  // for a field the draft lacks. Several cases on one field count once.
  EXPECT_EQ(covered, drafted) << "every drafted field needs a comparison";
}

// ------------------------------------------------------------- PostgreSQL

constexpr const char* kPgSetup = R"(SET client_min_messages = warning;
DROP SCHEMA IF EXISTS palimbra_draft CASCADE;
CREATE EXTENSION IF NOT EXISTS citext;
CREATE SCHEMA palimbra_draft;
CREATE TYPE palimbra_draft.mood AS ENUM ('sad', 'ok', 'happy');
CREATE TABLE palimbra_draft."OrderItems" (
  id integer PRIMARY KEY,
  "createdAt" timestamptz NOT NULL,
  "userId" bigint,
  title text,
  code varchar(12),
  grade char(1),
  email citext,
  ref uuid,
  amount numeric(10, 2),
  ratio double precision,
  small smallint,
  paid boolean,
  due date,
  mood palimbra_draft.mood,
  kind text CHECK (kind IN ('retail', 'wholesale', 'online')),
  status varchar(20),
  tags text[],
  scores integer[],
  moods palimbra_draft.mood[],
  payload jsonb,
  "order" integer,
  "Unit Price" numeric
);
CREATE INDEX ON palimbra_draft."OrderItems" ("userId");
CREATE INDEX ON palimbra_draft."OrderItems" (status, code);
COMMENT ON COLUMN palimbra_draft."OrderItems".title IS 'What the customer calls it';
COMMENT ON COLUMN palimbra_draft."OrderItems".code IS '{0}';
INSERT INTO palimbra_draft."OrderItems" VALUES
 (1, '2024-01-05T10:00:00Z', 100, 'Blue mug', 'BM-1', 'A', 'Ann@Example.com', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11',
  12.50, 0.5, 1, true, '2024-02-01', 'happy', 'retail', 'paid', '{{red,blue}}', '{{1,2}}', '{{happy}}', '{{"a":1}}', 3, 1.5),
 (2, '2024-01-15T10:00:00Z', 101, 'Red cup', 'RC-2', 'B', 'bo@example.com', 'b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12',
  80, 1.5, 2, false, '2024-02-02', 'sad', 'online', 'shipped', '{{blue}}', '{{3}}', '{{sad,ok}}', NULL, 1, NULL),
 (3, '2024-02-01T07:30:00Z', 100, 'Green bowl', 'GB-3', 'A', 'cy@example.com', 'c0eebc99-9c0b-4ef8-bb6d-6bb9bd380a13',
  15.25, 2.5, 3, true, '2024-02-03', 'ok', 'wholesale', 'paid', '{{}}', '{{}}', '{{}}', NULL, 2, NULL),
 (4, '2023-12-24T23:00:00Z', 102, 'Tea pot', 'TP-4', 'B', 'di@example.com', NULL,
  300, 3.5, 4, false, NULL, 'happy', 'retail', 'cancelled', '{{red}}', '{{4,5}}', '{{happy,sad}}', NULL, 5, NULL),
 (5, '2024-03-01T00:00:00Z', 103, 'Plate', 'PL-5', 'A', 'ed@example.com', 'e0eebc99-9c0b-4ef8-bb6d-6bb9bd380a15',
  45, 4.5, 5, true, '2024-02-05', NULL, 'online', 'paid', '{{green,red}}', '{{1}}', NULL, NULL, 4, NULL),
 (6, '2024-03-02T00:00:00Z', NULL, 'Jug', 'JG-6', 'B', NULL, NULL,
  7.5, 5.5, 6, NULL, '2024-02-06', 'sad', NULL, 'shipped', NULL, NULL, NULL, NULL, 6, NULL);
ANALYZE palimbra_draft."OrderItems";)";

// The schema is built once for the whole suite and shared by its tests, which must leave the six
// rows as they found them. Setup problems are kept in why_ and reported by SetUp for each test.
class DraftPostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Getenv("PALIMBRA_PG_DSN").empty()) {
      why_ = "PALIMBRA_PG_DSN is not set: start throwaway servers with `bash scripts/db.sh start`";
      return;
    }
    // This connection builds the table and runs the generated statements. The drafter and the
    // generator are separate processes, and the drafter opens a connection of its own from the
    // same DSN.
    auto conn = Postgres::Connect(Getenv("PALIMBRA_PG_DSN"));
    if (!conn) {
      why_ = conn.error().message();
      return;
    }
    conn_ = std::move(*conn);
    // The setup text passes through fmt::format to place the long comment at {0}. That is why its
    // array and JSON literals double their braces: '{{red,blue}}' reaches the server as
    // '{red,blue}'. A single brace added there would be taken as a placeholder.
    if (auto st = conn_->Exec(fmt::format(kPgSetup, LongComment())); !st) {
      why_ = st.error().message();
      // Dropping the connection makes SetUp stop every test instead of letting them run on a
      // half-built schema. What was already created is removed by the DROP SCHEMA at the start of
      // the next setup.
      conn_.reset();
      return;
    }
    // PostgreSQL reads times without a zone in the session's time zone, so the zone is fixed to
    // keep the expected rows independent of the server's setting. If this fails the connection
    // stays open, and why_ alone marks the suite as unusable.
    if (auto st = conn_->Exec("SET TimeZone = 'UTC'"); !st) why_ = st.error().message();
  }
  static void TearDownTestSuite() {
    // The connection is null when setup failed. The result is ignored because a leftover schema is
    // dropped by the next setup anyway.
    if (conn_) (void)conn_->Exec("DROP SCHEMA IF EXISTS palimbra_draft CASCADE");
    conn_.reset();
  }
  void SetUp() override {
    // Both conditions are needed, since setting the time zone can fail with the connection still
    // in place.
    if (conn_ != nullptr && why_.empty()) return;
    // Without a server the tests fail by default, so that a missing database is not mistaken for a
    // pass. Only PALIMBRA_DB_TESTS=skip turns that into a skip. Either way the test body does not
    // run.
    if (Getenv("PALIMBRA_DB_TESTS") == "skip") GTEST_SKIP() << why_;
    FAIL() << why_;
  }

  // Runs the drafter on the test server with the given extra arguments. Its session does not share
  // the time zone set on conn_.
  static ProcessResult Draft(std::vector<std::string> extra) {
    std::vector<std::string> args = {PALIMBRA_DRAFT_BIN, "sql", "--dsn", Getenv("PALIMBRA_PG_DSN")};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProcess(args);
  }

  static QueryFn Query() {
    // The lambda captures nothing and reads the static conn_ when it is called, so it works only
    // while the suite's connection is open.
    return [](const std::string& sql, const std::vector<json::Value>& args) { return conn_->Query(sql, args); };
  }

  static inline std::unique_ptr<Postgres> conn_;
  static inline std::string why_;
};

const std::vector<queryCase>& PgCases() {
  static const std::vector<queryCase> cases = {
      {"id", "equals", R"({"kind":"number","v":3})", {3}},
      {"createdAt", "after", R"({"kind":"date","v":"2024-01-10T00:00:00Z"})", {2, 3, 5, 6}},
      {"userId", "equals", R"({"kind":"number","v":100})", {1, 3}},
      {"title", "contains", R"({"kind":"string","v":"u"})", {1, 2, 6}},
      {"code", "startsWith", R"({"kind":"string","v":"R"})", {2}},
      {"grade", "equals", R"({"kind":"enum","v":"A"})", {1, 3, 5}},
      {"email", "equals", R"({"kind":"string","v":"ann@example.com"})", {1}},
      {"ref", "equals", R"({"kind":"string","v":"c0eebc99-9c0b-4ef8-bb6d-6bb9bd380a13"})", {3}},
      {"amount", "gt", R"({"kind":"number","v":50})", {2, 4}},
      {"ratio", "lt", R"({"kind":"number","v":2})", {1, 2}},
      {"small", "between", R"({"kind":"array","v":[2,4]})", {2, 3, 4}},
      {"paid", "equals", R"({"kind":"boolean","v":true})", {1, 3, 5}},
      {"due", "after", R"({"kind":"date","v":"2024-02-02"})", {2, 3, 5, 6}},  // inclusive
      {"mood", "equals", R"({"kind":"enum","v":"happy"})", {1, 4}},
      {"kind", "in", R"({"kind":"array","v":["retail","online"]})", {1, 2, 4, 5}},
      {"status", "equals", R"({"kind":"enum","v":"shipped"})", {2, 6}},
      {"tags", "contains", R"({"kind":"string","v":"red"})", {1, 4, 5}},
      {"scores", "containsAny", R"({"kind":"array","v":[1,4]})", {1, 4, 5}},
      {"moods", "contains", R"({"kind":"enum","v":"sad"})", {2, 4}},
      {"order", "gte", R"({"kind":"number","v":5})", {4, 6}},
  };
  return cases;
}

TEST_F(DraftPostgresTest, DraftLoadsAndAComparisonOnEveryFieldReturnsTheExpectedRows) {
  // The limit of 5 lies between the columns that become enums and those that stay strings: grade
  // has 2 distinct values and status 3, while title and code have 6 each.
  ProcessResult r = Draft({"--table", "palimbra_draft.OrderItems", "--enum-max", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole list is compared, so an unexpected note fails as much as a missing one, and the
  // notes must come in column order.
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{
                              "code: comment cut to 500 bytes for the description",
                              "grade: 2 distinct values in 6 rows: enum",
                              "kind: CHECK list of 3 values: enum",
                              "status: 3 distinct values in 6 rows: enum",
                              "payload: jsonb column left out: no field type fits",
                              "Unit Price: a column name that no mapping can hold (only ASCII letters, digits and _, "
                              "not starting with a digit): left out",
                          }));
  json::Value cfg = ParseJSON(r.out);
  // No entity is given, so its name comes from the table without the schema; the table entry below
  // keeps the schema.
  EXPECT_EQ(cfg.Find("entity")->str(), "OrderItems");
  const json::Value* block = cfg.Find("backends")->Find("sql");
  EXPECT_EQ(block->Find("table")->str(), "palimbra_draft.OrderItems");
  ASSERT_NE(block->Find("quoteIdentifiers"), nullptr);
  EXPECT_TRUE(block->Find("quoteIdentifiers")->AsBool());
  // The order of enum values depends on their source: mood keeps the order of its type and kind
  // that of its CHECK list, while the values read from status rows come sorted. id counts as
  // indexed through its primary key, and status because it leads the index on (status, code).
  ExpectFields(cfg, {
                        {"id", "number", R"("indexed":true)"},
                        {"createdAt", "date", ""},
                        {"userId", "number", R"("indexed":true)"},
                        {"title", "string", R"("description":"What the customer calls it")"},
                        {"code", "string", R"("description":")" + LongComment().substr(0, 499) + R"(")"},
                        {"grade", "enum", R"("values":["A","B"])"},
                        {"email", "string", R"("caseInsensitive":true)"},
                        {"ref", "string", R"("operators":["equals","notEquals","in","notIn","isNull","isNotNull"])"},
                        {"amount", "number", ""},
                        {"ratio", "number", ""},
                        {"small", "number", ""},
                        {"paid", "boolean", ""},
                        {"due", "date", ""},
                        {"mood", "enum", R"("values":["sad","ok","happy"])"},
                        {"kind", "enum", R"("values":["retail","wholesale","online"])"},
                        {"status", "enum", R"("values":["cancelled","paid","shipped"],"indexed":true)"},
                        {"tags", "array", ""},
                        {"scores", "array", R"("itemType":"number")"},
                        {"moods", "array", R"("itemType":"enum","values":["sad","ok","happy"])"},
                        {"order", "number", ""},
                    });
  // The comment was cut between characters, and the cut is all there is.
  const json::Value& code = cfg.Find("fields")->items()[4];
  EXPECT_EQ(code.Find("description")->str(), LongComment().substr(0, 499));
  EXPECT_EQ(cfg.Find("fields")->items()[4].Find("indexed"), nullptr) << "code is second in its index";
  // The draft is passed on exactly as printed, so this also proves that the generator accepts it
  // unedited.
  RunCases(r.out, "sql", "OrderItems", PgCases(), Query());
}

TEST_F(DraftPostgresTest, MixedCaseNamesNeedQuoteIdentifiers) {
  ProcessResult r = Draft({"--table", "palimbra_draft.OrderItems", "--enum-max", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same draft without the flag: the bare names fold to lower case and
  // name nothing on the server.
  std::string bare = r.out;
  // This text must match the drafter's layout to the character. It takes the comma before the
  // member along, so what remains after the erase is still valid JSON.
  const std::string flag = ",\n      \"quoteIdentifiers\": true";
  // Must stay fatal, because erasing at npos would throw.
  ASSERT_NE(bare.find(flag), std::string::npos);
  bare.erase(bare.find(flag), flag.size());
  std::string error;
  // The ids are not looked at here; only the server's message matters, and passing error keeps the
  // refusal from failing the test.
  RunCase(bare, "sql", "OrderItems", {"id", "equals", R"({"kind":"number","v":3})", {3}}, Query(), &error);
  EXPECT_NE(error.find("relation \"palimbra_draft.orderitems\" does not exist"), std::string::npos) << error;
  // With it, a reserved word and a mixed-case column in one statement.
  EXPECT_EQ(
      RunCase(r.out, "sql", "OrderItems", {"createdAt", "before", R"({"kind":"date","v":"2024-01-01"})", {4}}, Query()),
      std::vector<int>{4});
}

// The estimate in the expected note rests on the ANALYZE that ends the setup, which gives the
// server its column statistics.
TEST_F(DraftPostgresTest, NoValuesReadsTypesAndStatisticsOnly) {
  ProcessResult r = Draft({"--table", "palimbra_draft.OrderItems", "--enum-max", "5", "--no-values"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> notes = Lines(r.err);
  // Only this one note is looked for, so other notes may change without touching the test.
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "grade: about 2 distinct values by the statistics: left a string (--no-values); list its "
                      "values to make it an enum"),
            notes.end())
      << r.err;
  json::Value cfg = ParseJSON(r.out);
  std::map<std::string, std::string> types;
  // Collected in a map so that a field missing from the draft reads as an empty type below and
  // fails the comparison.
  for (const json::Value& f : cfg.Find("fields")->items()) types[f.Find("name")->str()] = f.Find("type")->str();
  EXPECT_EQ(types["grade"], "string");
  EXPECT_EQ(types["status"], "string");
  // Enum types and CHECK lists are schema, not row values.
  EXPECT_EQ(types["mood"], "enum");
  EXPECT_EQ(types["kind"], "enum");
  // Someone else's grade values never reach the output.
  EXPECT_EQ(r.out.find("\"A\""), std::string::npos);
}

TEST_F(DraftPostgresTest, MissingTablesAndHostileNamesExitOne) {
  // The quote would end a string literal if the name were pasted into SQL, and the rest would then
  // drop the test table. The count at the end of the test shows that it did not run.
  const std::string table = "x'; DROP TABLE palimbra_draft.\"OrderItems\"; --";
  // The first name differs from the real table only in letter case and the third lacks the schema;
  // neither may be taken for palimbra_draft.OrderItems.
  for (const std::string& t : {std::string("palimbra_draft.orderitems"), std::string("palimbra_draft.nope"),
                               std::string("OrderItems"), table}) {
    ProcessResult r = Draft({"--table", t});
    EXPECT_EQ(r.status, 1) << t << ": " << r.err;
    // rfind with position 0 matches only at the start, so the message must begin with this text
    // and repeat the name as it was given.
    EXPECT_EQ(r.err.rfind("palimbra-draft: no table " + t, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  auto rows = conn_->Query("SELECT count(*) FROM palimbra_draft.\"OrderItems\"", {});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->at(0).at(0).value_or(""), "6");
}

// ---------------------------------------------------------------- MariaDB

class DraftMariaDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The first variable that is unset or empty is the one reported, and nothing is sent to a
    // server until all five are present.
    for (const char* v : {"PALIMBRA_MYSQL_HOST", "PALIMBRA_MYSQL_PORT", "PALIMBRA_MYSQL_USER",
                          "PALIMBRA_MYSQL_PASSWORD", "PALIMBRA_MYSQL_DB"}) {
      if (Getenv(v).empty()) {
        why_ = std::string(v) + " is not set: start throwaway servers with `bash scripts/db.sh start`";
        return;
      }
    }
    MariaDB::Settings s;
    s.host = Getenv("PALIMBRA_MYSQL_HOST");
    s.port = static_cast<unsigned>(std::strtoul(Getenv("PALIMBRA_MYSQL_PORT").c_str(), nullptr, 10));
    s.user = Getenv("PALIMBRA_MYSQL_USER");
    s.password = Getenv("PALIMBRA_MYSQL_PASSWORD");
    s.database = Getenv("PALIMBRA_MYSQL_DB");
    auto conn = MariaDB::Connect(s);
    if (!conn) {
      why_ = conn.error().message();
      return;
    }
    conn_ = std::move(*conn);
    // The statements are sent one at a time and in this order, as each builds on the one before.
    // Only CREATE TABLE goes through fmt::format, so its {} is the place of the comment, while the
    // JSON in the INSERT keeps single braces. The table's binary collation makes text compare by
    // letter case, with email as the one column set to ignore it.
    for (const std::string& sql : {
             std::string("SET time_zone = '+00:00'"),
             std::string("DROP TABLE IF EXISTS OrderItems"),
             fmt::format(R"(CREATE TABLE OrderItems (
  id INT PRIMARY KEY,
  createdAt DATETIME(6) NOT NULL,
  userId BIGINT,
  title VARCHAR(100) COMMENT 'What the customer calls it',
  code VARCHAR(12) COMMENT '{}',
  email VARCHAR(100) COLLATE utf8mb4_general_ci,
  amount DECIMAL(10, 2),
  ratio DOUBLE,
  small SMALLINT,
  paid TINYINT(1),
  due DATE,
  mood ENUM('sad', 'ok', 'happy'),
  kind VARCHAR(20) CHECK (kind IN ('retail', 'wholesale', 'online')),
  status VARCHAR(20),
  payload JSON,
  `order` INT,
  `Unit Price` DECIMAL(10, 2),
  KEY (userId),
  KEY (code, status)
) DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_nopad_bin)",
                         LongComment()),
             std::string(R"(INSERT INTO OrderItems VALUES
 (1, '2024-01-05 10:00:00', 100, 'Blue mug', 'BM-1', 'Ann@Example.com', 12.50, 0.5, 1, 1, '2024-02-01', 'happy', 'retail', 'paid', '{"a":1}', 3, 1.5),
 (2, '2024-01-15 10:00:00', 101, 'Red cup', 'RC-2', 'bo@example.com', 80, 1.5, 2, 0, '2024-02-02', 'sad', 'online', 'shipped', NULL, 1, NULL),
 (3, '2024-02-01 07:30:00', 100, 'Green bowl', 'GB-3', 'cy@example.com', 15.25, 2.5, 3, 1, '2024-02-03', 'ok', 'wholesale', 'paid', NULL, 2, NULL),
 (4, '2023-12-24 23:00:00', 102, 'Tea pot', 'TP-4', 'di@example.com', 300, 3.5, 4, 0, NULL, 'happy', 'retail', 'cancelled', NULL, 5, NULL),
 (5, '2024-03-01 00:00:00', 103, 'Plate', 'PL-5', 'ed@example.com', 45, 4.5, 5, 1, '2024-02-05', NULL, 'online', 'paid', NULL, 4, NULL),
 (6, '2024-03-02 00:00:00', NULL, 'Jug', 'JG-6', NULL, 7.5, 5.5, 6, NULL, '2024-02-06', 'sad', NULL, 'shipped', NULL, 6, NULL))"),
             std::string("ANALYZE TABLE OrderItems"),
         }) {
      if (auto st = conn_->Exec(sql); !st) {
        why_ = st.error().message();
        // A failed statement ends the setup at once, and the null connection keeps the tests from
        // using an incomplete table.
        conn_.reset();
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    if (conn_) (void)conn_->Exec("DROP TABLE IF EXISTS OrderItems");
    conn_.reset();
  }
  void SetUp() override {
    if (conn_ != nullptr && why_.empty()) return;
    if (Getenv("PALIMBRA_DB_TESTS") == "skip") GTEST_SKIP() << why_;
    FAIL() << why_;
  }

  // Leaves the password out, so the caller has to supply it through MYSQL_PWD. That lets the login
  // test reuse the same address with a wrong one.
  static std::string DSN() {
    return fmt::format("mysql://{}@{}:{}/{}", Getenv("PALIMBRA_MYSQL_USER"), Getenv("PALIMBRA_MYSQL_HOST"),
                       Getenv("PALIMBRA_MYSQL_PORT"), Getenv("PALIMBRA_MYSQL_DB"));
  }
  // The password travels the way the mariadb client takes it.
  static ProcessResult Draft(std::vector<std::string> extra) {
    std::vector<std::string> args = {PALIMBRA_DRAFT_BIN, "mysql", "--dsn", DSN()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProcess(args, {{"MYSQL_PWD", Getenv("PALIMBRA_MYSQL_PASSWORD")}});
  }
  static QueryFn Query() {
    return [](const std::string& sql, const std::vector<json::Value>& args) { return conn_->Query(sql, args); };
  }

  static inline std::unique_ptr<MariaDB> conn_;
  static inline std::string why_;
};

// The rows match the PostgreSQL ones, so a column found in both tables has the same case and the
// same ids. The columns without a counterpart here, grade, ref and the three arrays, have no case.
// Email matches across letter case through its collation.
const std::vector<queryCase>& MyCases() {
  static const std::vector<queryCase> cases = {
      {"id", "equals", R"({"kind":"number","v":3})", {3}},
      {"createdAt", "after", R"({"kind":"date","v":"2024-01-10T00:00:00Z"})", {2, 3, 5, 6}},
      {"userId", "equals", R"({"kind":"number","v":100})", {1, 3}},
      {"title", "contains", R"({"kind":"string","v":"u"})", {1, 2, 6}},
      {"code", "startsWith", R"({"kind":"string","v":"R"})", {2}},
      {"email", "equals", R"({"kind":"string","v":"ann@example.com"})", {1}},
      {"amount", "gt", R"({"kind":"number","v":50})", {2, 4}},
      {"ratio", "lt", R"({"kind":"number","v":2})", {1, 2}},
      {"small", "between", R"({"kind":"array","v":[2,4]})", {2, 3, 4}},
      {"paid", "equals", R"({"kind":"boolean","v":true})", {1, 3, 5}},
      {"due", "after", R"({"kind":"date","v":"2024-02-02"})", {2, 3, 5, 6}},  // inclusive
      {"mood", "equals", R"({"kind":"enum","v":"happy"})", {1, 4}},
      {"kind", "in", R"({"kind":"array","v":["retail","online"]})", {1, 2, 4, 5}},
      {"status", "equals", R"({"kind":"enum","v":"shipped"})", {2, 6}},
      {"order", "gte", R"({"kind":"number","v":5})", {4, 6}},
  };
  return cases;
}

// Here --entity replaces the name taken from the table, so the queries ask for "item" while the
// table entry stays OrderItems.
TEST_F(DraftMariaDBTest, DraftLoadsAndAComparisonOnEveryFieldReturnsTheExpectedRows) {
  ProcessResult r = Draft({"--table", "OrderItems", "--enum-max", "5", "--entity", "item"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{
                              "code: comment cut to 500 bytes for the description",
                              "email: collation utf8mb4_general_ci ignores letter case: caseInsensitive",
                              "kind: CHECK list of 3 values: enum",
                              "status: 3 distinct values in 6 rows: enum",
                              "payload: JSON column left out: no field type fits",
                              "Unit Price: a column name that no mapping can hold (only ASCII letters, digits and _, "
                              "not starting with a digit): left out",
                          }));
  json::Value cfg = ParseJSON(r.out);
  EXPECT_EQ(cfg.Find("entity")->str(), "item");
  EXPECT_EQ(cfg.Find("backends")->Find("mysql")->Find("table")->str(), "OrderItems");
  // The index is on (code, status), the reverse of the PostgreSQL table, so here code carries the
  // indexed member right after its cut description.
  ExpectFields(cfg, {
                        {"id", "number", R"("indexed":true)"},
                        {"createdAt", "date", ""},
                        {"userId", "number", R"("indexed":true)"},
                        {"title", "string", R"("description":"What the customer calls it")"},
                        {"code", "string", R"("description":")" + LongComment().substr(0, 499) + R"(","indexed":true)"},
                        {"email", "string", R"("caseInsensitive":true)"},
                        {"amount", "number", ""},
                        {"ratio", "number", ""},
                        {"small", "number", ""},
                        {"paid", "boolean", ""},
                        {"due", "date", ""},
                        {"mood", "enum", R"("values":["sad","ok","happy"])"},
                        {"kind", "enum", R"("values":["retail","wholesale","online"])"},
                        {"status", "enum", R"("values":["cancelled","paid","shipped"])"},
                        {"order", "number", ""},
                    });
  RunCases(r.out, "mysql", "item", MyCases(), Query());
  // Neither the draft nor the notes may contain the password the drafter was given in its
  // environment.
  EXPECT_EQ(r.out.find(Getenv("PALIMBRA_MYSQL_PASSWORD")), std::string::npos);
  EXPECT_EQ(r.err.find(Getenv("PALIMBRA_MYSQL_PASSWORD")), std::string::npos);
}

TEST_F(DraftMariaDBTest, QuoteIdentifiersQuotesEveryNameAndTheRowsStayTheSame) {
  ProcessResult r = Draft({"--table", "OrderItems", "--enum-max", "5", "--entity", "item"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string quoted = r.out;
  // Relies on the drafter printing one space after the colon; the ASSERT below catches a change in
  // layout before the position is used.
  const std::string table = "\"table\": \"OrderItems\"";
  ASSERT_NE(quoted.find(table), std::string::npos);
  // The new member goes directly after the table value and brings its own leading comma, which
  // keeps the object valid. The same cases and ids as for the unedited draft must then hold.
  quoted.insert(quoted.find(table) + table.size(), ",\n      \"quoteIdentifiers\": true");
  RunCases(quoted, "mysql", "item", MyCases(), Query());
}

// The lower-case name is expected to be missing, which needs a server that keeps letter case in
// table names, as MariaDB does by default on Linux. The backtick in the last name would close a
// quoted identifier if it were pasted into a statement.
TEST_F(DraftMariaDBTest, MissingTablesAndRefusedLoginsExitOne) {
  for (const std::string& t :
       {std::string("nope"), std::string("orderitems"), std::string("OrderItems`; DROP TABLE OrderItems; --")}) {
    ProcessResult r = Draft({"--table", t});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("palimbra-draft: no table " + t + " in the database", 0), 0u) << r.err;
  }
  // A wrong password is refused by the server and never shown.
  std::vector<std::string> args = {PALIMBRA_DRAFT_BIN, "mysql", "--dsn", DSN(), "--table", "OrderItems"};
  // Calls RunProcess directly because Draft always passes the right password.
  ProcessResult wrong = RunProcess(args, {{"MYSQL_PWD", "Wr0ngPassw0rd"}});
  EXPECT_EQ(wrong.status, 1);
  // The exit status is the same as for a missing table, so the start of the message is what shows
  // that the login was the cause.
  EXPECT_EQ(wrong.err.rfind("palimbra-draft: cannot connect to MariaDB/MySQL: ", 0), 0u) << wrong.err;
  EXPECT_EQ(wrong.err.find("Wr0ngPassw0rd"), std::string::npos);
  // The six rows are still there, so the DROP TABLE inside the third name was never run.
  auto rows = conn_->Query("SELECT COUNT(*) FROM OrderItems", {});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->at(0).at(0).value_or(""), "6");
}

}  // namespace
}  // namespace palimbra::dbtest
