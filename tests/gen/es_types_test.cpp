// The search bodies that both back ends generate, checked against the
// official Node clients' own request types with the TypeScript compiler: an
// unknown key, a misspelt clause or a value of the wrong type fails. No
// search server runs here, so the clients' types are the judges of shape;
// they say nothing about scoring, analyzers or the servers' own limits.
#include "gen/es.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/backend_name.h"
#include "gen/es_cases.h"

namespace palimbra::gen {
namespace {

using namespace gentest;
namespace fs = std::filesystem;

// Random trees that a validated request could hold: operators that each
// field's type allows, values of the field's kind, texts with the
// characters that need escaping in one place or another.
class treeMaker {
 public:
  // The seed fixes the whole sequence of trees for a given standard library. Another library may
  // give other trees, since the standard does not fix the algorithm of uniform_int_distribution.
  explicit treeMaker(uint32_t seed) : rng_(seed) {}

  ast::Query Query() {
    // One query in four has no filter on average. The qualified name is needed because this member
    // function hides the helper of the same name.
    ast::Query q = gentest::Query("orders", pick(4) == 0 ? nullptr : node(0));
    const std::vector<std::string> sortable = {"status", "name", "amount", "created", "itemQty", "code"};
    // The loop adds zero to two sort keys and may draw the same field twice. "ASC" is in upper
    // case so that the generator has to normalize it before the clients' types accept it.
    for (int i = pick(3); i > 0; --i) q.Sort.push_back({sortable[pick(sortable.size())], pick(2) ? "desc" : "ASC"});
    const std::vector<std::string> fields = {"status", "name", "created", "itemSku", "tags"};
    for (const std::string& f : fields) {
      // Each field is kept with a chance of one in four, so about 24 percent of the queries (0.75
      // to the fifth power) select nothing.
      if (pick(4) == 0) q.Select.push_back(f);
    }
    if (pick(2)) q.Limit = pick(200);
    if (pick(3) == 0) q.Offset = pick(1000);
    return q;
  }

 private:
  // Both bounds of the distribution are inclusive, so the result runs from 0 to n - 1. n must be
  // at least 1, because n - 1 would wrap around for 0.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  ast::ConditionPtr node(int depth) {
    // Two draws in three end in a comparison, and at depth 3 it is forced, so no more than three
    // logical nodes lie above any comparison.
    if (depth >= 3 || pick(3) != 0) return comparison();
    switch (pick(3)) {
      case 0:
        return Not(node(depth + 1));
      case 1:
        return And(children(depth));
      default:
        return Or(children(depth));
    }
  }

  std::vector<ast::ConditionPtr> children(int depth) {
    std::vector<ast::ConditionPtr> out;
    // One to four children are made, never none, because the generator refuses a logical node
    // without children.
    for (size_t i = 0, n = 1 + pick(4); i < n; ++i) out.push_back(node(depth + 1));
    return out;
  }

  std::string text() {
    // The empty string and the line break are here on purpose, next to wildcards, quotes and
    // multi-byte characters: each must survive as a valid string literal in the generated
    // TypeScript.
    const std::vector<std::string> texts = {"open",    "a*b?", "back\\slash", "quote\"d", "<tag>&amp;",
                                            "Ünïcødé", "",     "line\nbreak", "10%",      "emoji 😀"};
    return texts[pick(texts.size())];
  }

  double number() {
    // 1e21 and 1e-7 are magnitudes that JavaScript itself prints with an exponent, so they
    // exercise the number format at both ends.
    const std::vector<double> nums = {0, 1, -1, 2.5, 1e21, 1e-7, 123456789, -0.001};
    return nums[pick(nums.size())];
  }

  std::string dateText() {
    const std::vector<std::string> dates = {"2024-01-15", "2024-02-29T23:59:00", "2024-03-01T10:00:00+02:00",
                                            "2023-12-31T23:59:59.999Z"};
    return dates[pick(dates.size())];
  }

  ast::Value dateValue() {
    if (pick(3) == 0) {
      const std::vector<std::string> units = {"minute", "hour", "day", "week", "month", "year"};
      // The amount runs from -30 to 30, zero included. The cast comes before the subtraction
      // because pick returns an unsigned type, which would wrap below zero.
      return Rel(static_cast<int64_t>(pick(61)) - 30, units[pick(units.size())]);
    }
    return Date(dateText());
  }

  std::vector<json::Value> texts() {
    std::vector<json::Value> out;
    // At least one value is made, since "in" and "notIn" reject an empty list. Duplicates can
    // occur.
    for (size_t i = 0, n = 1 + pick(3); i < n; ++i) out.push_back(S(text()));
    return out;
  }

  ast::ConditionPtr comparison() {
    switch (pick(7)) {
      case 0: {  // strings, plain, keyword, case-insensitive, value case, nested
        const std::vector<std::string> fields = {"name", "code", "sku", "itemSku", "note"};
        const std::vector<std::string> ops = {"equals", "notEquals", "contains", "startsWith", "endsWith",
                                              "regex",  "in",        "notIn",    "isNull",     "isNotNull"};
        const std::string f = fields[pick(fields.size())];
        const std::string op = ops[pick(ops.size())];
        // The shape of the value must follow the operator: a list for "in" and "notIn", no value
        // for the null operators, one string otherwise. A mismatch would make generation fail and
        // stop the test.
        if (op == "in" || op == "notIn") return Cmp(f, op, List(texts()));
        if (ast::IsNullOperator(op)) return Cmp(f, op);
        return Cmp(f, op, Str(text()));
      }
      case 1: {
        const std::vector<std::string> ops = {"equals", "notEquals", "in", "notIn", "isNull"};
        const std::string op = ops[pick(ops.size())];
        if (op == "in" || op == "notIn") return Cmp("status", op, List({S("open"), S("closed")}));
        if (op == "isNull") return Cmp("status", op);
        return Cmp("status", op, Val("enum", S(pick(2) ? "open" : "closed")));
      }
      case 2: {
        const std::vector<std::string> fields = {"amount", "itemQty"};
        const std::vector<std::string> ops = {"equals", "notEquals", "gt", "gte", "lt", "lte", "between", "in"};
        const std::string f = fields[pick(fields.size())];
        const std::string op = ops[pick(ops.size())];
        // "between" needs exactly two values. They are not put in order, so the lower bound may
        // exceed the upper one, which does not matter to a check of types.
        if (op == "between") return Cmp(f, op, List({N(number()), N(number())}));
        if (op == "in") return Cmp(f, op, List({N(number()), N(number())}));
        return Cmp(f, op, Num(number()));
      }
      case 3: {
        const std::vector<std::string> ops = {"equals", "gt", "gte", "lt", "lte", "before", "after", "between"};
        const std::string op = ops[pick(ops.size())];
        // Ranges take absolute date texts only; relative dates occur just with the single-value
        // operators below.
        if (op == "between") return Cmp("created", op, List({S(dateText()), S(dateText())}));
        return Cmp("created", op, dateValue());
      }
      case 4:
        return Cmp("active", pick(2) ? "equals" : "notEquals", Bool(pick(2) == 1));
      case 5: {
        const std::vector<std::string> ops = {"contains", "containsAny", "containsAll", "isNull"};
        const std::string op = ops[pick(ops.size())];
        if (op == "contains") return Cmp("tags", op, Str(text()));
        if (op == "isNull") return Cmp("tags", op);
        return Cmp("tags", op, List(texts()));
      }
      default:  // scope keys that name no configured field
        return Cmp("tenant_id", "equals", pick(2) ? Str("t-1") : Num(7), true);
    }
  }

  // Every draw advances this one engine, so adding, removing or reordering a pick call changes all
  // trees that come after it.
  std::mt19937 rng_;
};

// The members of a generated request that form the search body.
std::string Body(const json::Value& doc) {
  json::Value body = json::Value::Map();
  // Members outside this list, such as method, path and sourceType, describe the request around
  // the body and are left out. A listed member that the document lacks is skipped, not written as
  // null.
  for (const char* key : {"query", "sort", "_source", "size", "from"}) {
    if (const json::Value* v = doc.Find(key)) body.Add(key, *v);
  }
  return Enc(body);
}

struct tscRun {
  // -1 remains when the command could not be started or did not exit normally, so it can never
  // pass for success.
  int status = -1;
  std::string output;
};

tscRun RunTsc(const fs::path& dir, const fs::path& tsc) {
  // The command changes into the directory first, so that bodies.ts and its imports are resolved
  // there. The quotes allow spaces in the paths, and 2>&1 adds error output to the text that is
  // read back.
  std::string cmd = "cd '" + dir.string() + "' && node '" + tsc.string() +
                    "' --noEmit --strict --skipLibCheck --target es2022 --module commonjs bodies.ts 2>&1";
  tscRun run;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  // The output is read to its end before this call, which waits for the command and returns a wait
  // status that still has to be decoded into an exit code.
  int st = pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

TEST(ESClientTypesTest, SearchBodiesTypeCheck) {
  const fs::path modules = fs::path(PALIMBRA_SOURCE_DIR) / "tests/js/node_modules";
  const fs::path tsc = modules / "typescript/bin/tsc";
  if (!fs::exists(tsc) || !fs::exists(modules / "@elastic/elasticsearch") ||
      !fs::exists(modules / "@opensearch-project/opensearch")) {
    GTEST_SKIP() << "tests/js/node_modules is missing: run `bash scripts/js-deps.sh` to check search bodies "
                    "against the clients' request types";
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

  auto cfg = LoadConfig(kESConfig);
  std::vector<ast::Query> queries;
  // The fixed cases come first and the 300 random trees after them, so the tree number in a
  // failure message tells which group it belongs to.
  for (const ESCase& c : ESCases()) queries.push_back(gentest::Query("orders", c.filter));
  treeMaker maker(20261215);
  for (int i = 0; i < 300; ++i) queries.push_back(maker.Query());

  // Each @ts-expect-error line demands an error on the line after it, and the compiler reports the
  // directive itself when there is none. If the imported types accepted anything, these two lines
  // would therefore fail the run.
  std::string ts =
      "import type { estypes } from '@elastic/elasticsearch';\n"
      "import type { API } from '@opensearch-project/opensearch';\n"
      "// The judges must be able to fail: a misspelt clause is refused.\n"
      "// @ts-expect-error\n"
      "export const esBad: estypes.SearchRequest = {\"query\":{\"bool\":{\"filtr\":[]}}};\n"
      "// @ts-expect-error\n"
      "export const osBad: API.Search_RequestBody = {\"query\":{\"term\":{\"a\":{\"valu\":1}}}};\n";
  for (size_t i = 0; i < queries.size(); ++i) {
    for (std::string_view backend : {"elasticsearch", "opensearch"}) {
      auto r = generateES(config::ParseBackendName(backend).value(), queries[i], *cfg, ESNow());
      ASSERT_TRUE(r.has_value()) << "tree " << i << " (" << backend << "): " << r.error().message();
      if (backend == "elasticsearch") {
        // The JSON is written as an object literal assigned to a declared type, because TypeScript
        // checks for unknown keys only on such fresh literals.
        ts += "export const es" + std::to_string(i) + ": estypes.SearchRequest = " + Body(*r->Doc) + ";\n";
      } else {
        ts += "export const os" + std::to_string(i) + ": API.Search_RequestBody = " + Body(*r->Doc) + ";\n";
      }
    }
  }

  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("palimbra-es-types-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the compiler reads the file.
  std::ofstream(dir / "bodies.ts") << ts;
  std::error_code ec;
  // The link lets the compiler find both client packages from the temporary directory without
  // copying them.
  fs::create_directory_symlink(modules, dir / "node_modules", ec);
  ASSERT_FALSE(ec) << ec.message();
  tscRun run = RunTsc(dir, tsc);
  EXPECT_EQ(run.status, 0) << "tsc found type errors in " << (dir / "bodies.ts").string() << ":\n"
                           << run.output.substr(0, 16000);
  // After a failure the directory stays, so that the file named in the message can be opened.
  // Removal deletes the link itself, not the modules it points to.
  if (run.status == 0) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace palimbra::gen
