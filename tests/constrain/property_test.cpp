// Property tests of the constrained-reply schema, judged by a real JSON
// Schema validator (ajv, tests/js): over many random configurations, every
// random tree that validation accepts validates against the configuration's
// schema, and trees with an unknown field, a forbidden operator, a value of
// the wrong kind, or a select or sort on a field that does not allow it are
// rejected by it. The trees are written the way a strict schema makes a
// model write them: every member present, null for "none". Validity is
// decided by the program's own reading of a reply (planner::ParseAST) and
// validate::Validate, never by the schema.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "ast/operators.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/records.h"
#include "constrain/schema.h"
#include "json/reader.h"
#include "json/writer.h"
#include "planner/parse.h"
#include "validate/validate.h"

namespace palimbra::constrain {
namespace {

namespace fs = std::filesystem;
using json::Value;

Value S(std::string_view s) { return Value::String(std::string(s)); }

std::string enc(const Value& v) {
  auto s = json::Encode(v, false, json::Escaping::Plain);
  return s ? *s : "<unencodable>";
}

class rng {
 public:
  explicit rng(uint32_t seed) : g_(seed) {}
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(g_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

 private:
  std::mt19937 g_;
};

// A random configuration document: every field type, capability flags set
// either way, explicit operator lists, regex policy, list and limit bounds.
std::string randomConfig(rng& r, int fields) {
  const char* types[] = {"string", "enum", "number", "boolean", "date", "array"};
  Value fs = Value::Array();
  std::vector<std::string> names;
  for (int i = 0; i < fields; ++i) {
    Value f = Value::Object();
    std::string name = "f" + std::to_string(i) + (r.chance(30) ? "_name" : "");
    names.push_back(name);
    f.Add("name", S(name));
    std::string type = types[r.pick(6)];
    f.Add("type", S(type));
    auto values = [&] {
      Value v = Value::Array();
      for (size_t k = 0, n = 1 + r.pick(4); k < n; ++k) v.Push(S(name + "_v" + std::to_string(k)));
      return v;
    };
    if (type == "enum") f.Add("values", values());
    if (type == "array") {
      const char* items[] = {"", "string", "number", "enum", "date"};
      std::string item = items[r.pick(5)];
      if (!item.empty()) f.Add("itemType", S(item));
      if (item == "enum") f.Add("values", values());
    }
    for (const char* flag : {"queryable", "filterable", "searchable", "sortable", "returnable"}) {
      if (r.chance(15)) f.Add(flag, Value::Bool(r.chance(40)));
    }
    if (r.chance(25)) {
      Value ops = Value::Array();
      for (size_t k = 0, n = 1 + r.pick(6); k < n; ++k)
        ops.Push(S(ast::AllOperators[r.pick(ast::AllOperators.size())]));
      f.Add("operators", std::move(ops));
    }
    fs.Push(std::move(f));
  }
  Value policy = Value::Object();
  auto some = [&] {
    Value v = Value::Array();
    for (const std::string& n : names) {
      if (r.chance(30)) v.Push(S(n));
    }
    return v;
  };
  if (r.chance(40)) policy.Add("denyRegexOn", some());
  if (r.chance(40)) policy.Add("allowRegexOn", some());
  const int64_t lists[] = {0, 1, 3, -1};
  policy.Add("maxListLength", Value::Int(lists[r.pick(4)]));
  Value cfg = Value::Object();
  cfg.Add("entity", S("things"));
  Value backends = Value::Object();
  Value sql = Value::Object();
  sql.Add("table", S("t"));
  backends.Add("sql", std::move(sql));
  cfg.Add("backends", std::move(backends));
  cfg.Add("fields", std::move(fs));
  Value defaults = Value::Object();
  if (r.chance(50)) defaults.Add("maxLimit", Value::Int(static_cast<int64_t>(1 + r.pick(500))));
  cfg.Add("defaults", std::move(defaults));
  cfg.Add("policy", std::move(policy));
  return enc(cfg);
}

// Trees in the strict form, mostly valid by construction; validation has
// the last word.
class treeMaker {
 public:
  treeMaker(const config::Config& cfg, rng& r) : cfg_(cfg), r_(r) {}

  Value Tree() {
    Value t = Value::Object();
    t.Add("version", S("1.0"));
    t.Add("entity", S(cfg_.Entity));
    Value select = Value();
    if (r_.chance(40)) {
      select = Value::Array();
      for (const config::Field& f : cfg_.Fields) {
        if (r_.chance(20)) select.Push(S(f.Name));
      }
    }
    t.Add("select", std::move(select));
    t.Add("filter", r_.chance(85) ? Node(0) : Value());
    Value sort = Value();
    if (r_.chance(40)) {
      sort = Value::Array();
      for (size_t i = 0, n = r_.pick(3); i < n; ++i) {
        Value key = Value::Object();
        key.Add("field", S(field().Name));
        key.Add("dir", S(r_.chance(50) ? "ASC" : "DESC"));
        sort.Push(std::move(key));
      }
    }
    t.Add("sort", std::move(sort));
    t.Add("limit", r_.chance(50) ? Value::Int(static_cast<int64_t>(r_.pick(300))) : Value());
    t.Add("offset", r_.chance(30) ? Value::Int(static_cast<int64_t>(r_.pick(1000))) : Value());
    t.Add("unsupported", Value());
    return t;
  }

  Value Node(int depth) {
    if (depth >= 3 || r_.chance(60)) {
      const config::Field& f = field();
      return Comparison(f.Name, op(f), f);
    }
    Value n = Value::Object();
    n.Add("type", S("logical"));
    const char* ops[] = {"AND", "OR", "NOT"};
    std::string lop = ops[r_.pick(3)];
    n.Add("op", S(lop));
    Value kids = Value::Array();
    for (size_t i = 0, k = lop == "NOT" ? 1 : 1 + r_.pick(3); i < k; ++i) kids.Push(Node(depth + 1));
    n.Add("children", std::move(kids));
    return n;
  }

  Value Comparison(std::string_view name, ast::Operator op, const config::Field& f) {
    Value c = Value::Object();
    c.Add("type", S("comparison"));
    c.Add("field", S(name));
    c.Add("operator", S(ast::Word(op)));
    c.Add("value", ValueFor(f, op));
    return c;
  }

  Value ValueFor(const config::Field& f, ast::Operator op) {
    const ast::OperatorInfo& i = ast::Info(op);
    std::string_view kind = config::ScalarTypeOf(f);
    if (i.NullTest) return Value();
    if (i.List || i.Range) {
      Value list = Value::Array();
      for (size_t k = 0, n = i.Range ? 2 : 1 + r_.pick(3); k < n; ++k) list.Push(Payload(f, kind));
      return kindValue("array", std::move(list));
    }
    if (kind == ast::kDate && r_.chance(30)) {
      Value v = Value::Object();
      v.Add("kind", S("relative_date"));
      const char* units[] = {"minute", "hour", "day", "week", "month", "year"};
      v.Add("unit", S(units[r_.pick(6)]));
      v.Add("amount", Value::Int(static_cast<int64_t>(r_.pick(61)) - 30));
      return v;
    }
    return kindValue(kind, Payload(f, kind));
  }

  Value Payload(const config::Field& f, std::string_view kind) {
    if (kind == ast::kEnum) {
      const std::vector<std::string>& vs = f.Extra->Values;
      return S(vs.empty() ? "none" : vs[r_.pick(vs.size())]);
    }
    if (kind == ast::kNumber) return Value::Number(static_cast<double>(r_.pick(2000)) / 4 - 250);
    if (kind == ast::kBoolean) return Value::Bool(r_.chance(50));
    if (kind == ast::kDate) {
      const char* dates[] = {"2024-01-15", "2024-02-29T23:59:00", "2024-03-01T10:00:00+02:00"};
      return S(dates[r_.pick(3)]);
    }
    const char* texts[] = {"open", "a*b?", "quote\"d", "^ab", "Ünïcødé"};
    return S(texts[r_.pick(5)]);
  }

  static Value kindValue(std::string_view kind, Value v) {
    Value o = Value::Object();
    o.Add("kind", S(kind));
    o.Add("v", std::move(v));
    return o;
  }

  const config::Field& field() { return cfg_.Fields[r_.pick(cfg_.Fields.size())]; }

 private:
  ast::Operator op(const config::Field& f) {
    std::vector<std::string> ops = config::EffectiveOperators(f);
    if (!ops.empty() && r_.chance(90)) return *ast::ParseOperator(ops[r_.pick(ops.size())]);
    return ast::kOperators[r_.pick(ast::kOperators.size())].Operator;
  }

  const config::Config& cfg_;
  rng& r_;
};

bool valid(const Value& tree, const config::Config& cfg) {
  auto q = planner::ParseAST(enc(tree), &cfg);
  if (!q) return false;
  return validate::Validate(*q, cfg).has_value();
}

// One mutation that makes a valid tree invalid for the given reason, or
// nothing when this configuration offers no way to.
std::optional<Value> mutate(const Value& tree, const config::Config& cfg, treeMaker& maker, rng& r,
                            std::string_view why) {
  Value t = tree;
  auto setFilter = [&](Value node) {
    for (json::Member& m : t.members()) {
      if (m.first == "filter") m.second = std::move(node);
    }
  };
  std::vector<const config::Field*> fields;
  for (const config::Field& f : cfg.Fields) fields.push_back(&f);
  std::shuffle(fields.begin(), fields.end(), std::mt19937(static_cast<uint32_t>(r.pick(1 << 30))));
  if (why == "unknown field") {
    const config::Field& f = maker.field();
    std::vector<std::string> ops = config::EffectiveOperators(f);
    if (ops.empty()) return std::nullopt;
    setFilter(maker.Comparison("no_such_field", *ast::ParseOperator(ops[0]), f));
    return t;
  }
  if (why == "forbidden operator") {
    for (const config::Field* f : fields) {
      if (!config::EffectiveQueryable(*f) || !config::EffectiveFilterable(*f)) continue;
      for (const ast::OperatorInfo& i : ast::kOperators) {
        Value node = maker.Comparison(f->Name, i.Operator, *f);
        // Only operators the field itself (or the regex policy, or its
        // searchability) rules out: the value is well formed for the rest.
        Value probe = t;
        for (json::Member& m : probe.members()) {
          if (m.first == "filter") m.second = node;
        }
        if (config::AllowsOperator(*f, i.Word) && i.Operator != ast::Operator::Regex &&
            !config::IsTextSearchOperator(i.Word)) {
          continue;
        }
        if (!valid(probe, cfg)) {
          setFilter(std::move(node));
          return t;
        }
      }
    }
    return std::nullopt;
  }
  if (why == "wrong value kind") {
    for (const config::Field* f : fields) {
      if (!config::EffectiveQueryable(*f) || !config::EffectiveFilterable(*f)) continue;
      for (const std::string& word : config::EffectiveOperators(*f)) {
        ast::Operator op = *ast::ParseOperator(word);
        if (ast::IsNullOperator(op)) continue;
        Value node = maker.Comparison(f->Name, op, *f);
        Value* value = node.Find("value");
        std::string_view kind = config::ScalarTypeOf(*f);
        if (ast::IsArrayValueOperator(op)) {
          *value = treeMaker::kindValue("array", maker.Payload(*f, kind));  // a single value, not a list
        } else if (kind == ast::kNumber || kind == ast::kBoolean) {
          *value = treeMaker::kindValue(kind, S("12"));
        } else {
          *value = treeMaker::kindValue(kind, Value::Number(12));
        }
        setFilter(std::move(node));
        return t;
      }
    }
    return std::nullopt;
  }
  if (why == "select not allowed" || why == "sort not allowed") {
    bool select = why == "select not allowed";
    for (const config::Field* f : fields) {
      bool allowed =
          config::EffectiveQueryable(*f) && (select ? config::EffectiveReturnable(*f) : config::EffectiveSortable(*f));
      if (allowed) continue;
      Value list = Value::Array();
      if (select) {
        list.Push(S(f->Name));
      } else {
        Value key = Value::Object();
        key.Add("field", S(f->Name));
        key.Add("dir", S("ASC"));
        list.Push(std::move(key));
      }
      for (json::Member& m : t.members()) {
        if (m.first == (select ? "select" : "sort")) m.second = std::move(list);
      }
      return t;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

struct caseStats {
  int valid = 0;
  int invalid = 0;
};

// Adds one case (the configuration's schema with its trees) to `cases`.
caseStats addCase(Value& cases, const std::string& name, const config::Config& cfg, rng& r, int trees) {
  Schema schema = Build(cfg);
  EXPECT_TRUE(schema.Degraded.empty()) << name;
  treeMaker maker(cfg, r);
  Value valids = Value::Array();
  Value invalids = Value::Array();
  caseStats st;
  const char* reasons[] = {"unknown field", "forbidden operator", "wrong value kind", "select not allowed",
                           "sort not allowed"};
  for (int i = 0; i < trees; ++i) {
    Value t = maker.Tree();
    if (!valid(t, cfg)) continue;
    valids.Push(t);
    ++st.valid;
    for (const char* why : reasons) {
      if (!r.chance(35)) continue;
      auto bad = mutate(t, cfg, maker, r, why);
      if (!bad) continue;
      EXPECT_FALSE(valid(*bad, cfg)) << name << ": mutation (" << why << ") left the tree valid: " << enc(*bad);
      Value entry = Value::Object();
      entry.Add("why", S(why));
      entry.Add("tree", std::move(*bad));
      invalids.Push(std::move(entry));
      ++st.invalid;
    }
  }
  Value c = Value::Object();
  c.Add("name", S(name));
  c.Add("schema", schema.Doc);
  c.Add("valid", std::move(valids));
  c.Add("invalid", std::move(invalids));
  cases.Push(std::move(c));
  return st;
}

struct nodeRun {
  int status = -1;
  std::string output;
};

nodeRun runNode(const fs::path& script, const fs::path& input) {
  std::string cmd = "node '" + script.string() + "' '" + input.string() + "' 2>&1";
  nodeRun run;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  int st = pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

// The largest configuration of the wide kind whose schema needs no
// coarsening: every field type, about as many enum values as names.
std::string wideConfig(int n) {
  const char* types[] = {"string", "number", "enum", "boolean", "date", "array"};
  std::string fields;
  for (int i = 0; i < n; ++i) {
    std::string type = types[i % 6];
    if (!fields.empty()) fields += ",";
    fields += R"({"name":"w)" + std::to_string(i) + R"(","type":")" + type + "\"";
    if (type == "enum") fields += R"(,"values":["a)" + std::to_string(i) + R"(","b)" + std::to_string(i) + "\"]";
    fields += "}";
  }
  return R"({"entity":"wide","backends":{"sql":{"table":"t"}},"fields":[)" + fields +
         R"(],"defaults":{"maxLimit":1000}})";
}

TEST(ConstrainProperty, ValidTreesPassAndInvalidOnesAreRefused) {
  const fs::path modules = fs::path(PALIMBRA_SOURCE_DIR) / "tests/js/node_modules";
  if (!fs::exists(modules / "ajv")) {
    GTEST_SKIP() << "tests/js/node_modules is missing: run `bash scripts/js-deps.sh`";
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

  Value cases = Value::Array();
  rng r(20261216);
  caseStats total;
  for (int i = 0; i < 60; ++i) {
    std::string text = randomConfig(r, 1 + static_cast<int>(r.pick(14)));
    auto cfg = config::ParseConfig(text);
    ASSERT_TRUE(cfg) << cfg.error().message() << "\n" << text;
    caseStats st = addCase(cases, "random " + std::to_string(i), **cfg, r, 100);
    total.valid += st.valid;
    total.invalid += st.invalid;
  }

  // The largest configuration of this kind that fits the limits unchanged:
  // one field more and the schema must be coarsened.
  int lo = 1, hi = 2;
  auto fits = [](int n) {
    auto cfg = config::ParseConfig(wideConfig(n));
    return cfg && Build(**cfg).Degraded.empty();
  };
  while (fits(hi)) hi *= 2;
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  auto largest = config::ParseConfig(wideConfig(lo));
  ASSERT_TRUE(largest);
  auto beyond = config::ParseConfig(wideConfig(lo + 1));
  ASSERT_TRUE(beyond);
  EXPECT_EQ(Build(**beyond).Degraded, std::vector<std::string>{std::string(kStepOperatorPairing)});
  caseStats st = addCase(cases, "largest (" + std::to_string(lo) + " fields)", **largest, r, 400);
  EXPECT_GT(st.valid, 100);
  EXPECT_GT(st.invalid, 100);
  Measure m = MeasureSchema(cases.items().back().Find("schema") ? *cases.items().back().Find("schema") : Value());
  // Within the limits, and close to one of them.
  EXPECT_TRUE(Within(m));
  EXPECT_GT(m.EnumValues, 900u);

  EXPECT_GT(total.valid, 1000);
  EXPECT_GT(total.invalid, 500);

  std::cout << "trees judged: " << total.valid + st.valid << " valid, " << total.invalid + st.invalid
            << " invalid; largest unchanged configuration: " << lo << " fields, " << m.EnumValues << " enum values, "
            << m.Properties << " properties, " << m.NameChars << " name characters\n";
  const fs::path file = fs::temp_directory_path() / ("palimbra-schema-cases-" + std::to_string(getpid()) + ".json");
  std::ofstream(file) << enc(cases);
  nodeRun run = runNode(fs::path(PALIMBRA_SOURCE_DIR) / "tests/js/schema_check.mjs", file);
  ASSERT_EQ(run.status, 0) << run.output.substr(0, 8000);
  auto result = json::Parse(run.output);
  ASSERT_TRUE(result) << run.output.substr(0, 8000);
  const Value* checked = result->Find("checked");
  ASSERT_NE(checked, nullptr);
  EXPECT_EQ(static_cast<int>(checked->AsDouble()), total.valid + total.invalid + st.valid + st.invalid);
  const Value* failures = result->Find("failures");
  ASSERT_NE(failures, nullptr);
  std::string report;
  for (size_t i = 0; i < failures->size() && i < 20; ++i) report += failures->items()[i].str() + "\n";
  EXPECT_EQ(failures->size(), 0u) << report;
  if (failures->size() == 0) fs::remove(file);
}

}  // namespace
}  // namespace palimbra::constrain
