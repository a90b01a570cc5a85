// Generating with the scope's filters (GenOptions::Scope) must give what
// generating for the tree scope::Apply builds gives, on every back end; a
// kept statement (GenOptions::KeepStatement) must spell out to the SQL and
// arguments the generator would otherwise return.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen/gen.h"
#include "json/reader.h"
#include "json/writer.h"
#include "scope/scope.h"
#include "text/time.h"
#include "tree_builders.h"

namespace palimbra::gen {
namespace {

using namespace gentest;

constexpr std::string_view kConfig = R"({
  "entity": "orders",
  "backends": {"sql": {"table": "orders"}, "mongo": {"collection": "orders"},
               "elasticsearch": {"index": "orders"}, "opensearch": {"index": "orders"}},
  "fields": [
    {"name": "id", "type": "number", "indexed": true, "priority": 5},
    {"name": "tenant_id", "type": "string", "indexed": true},
    {"name": "email", "type": "string", "caseInsensitive": true, "mapping": {"sql": "customer_email"}},
    {"name": "code", "type": "string", "valueCase": "upper"},
    {"name": "status", "type": "enum", "values": ["new", "paid"]},
    {"name": "tags", "type": "array", "itemType": "string"},
    {"name": "created", "type": "date", "operators": ["in", "after", "before", "equals"]},
    {"name": "sku", "type": "string", "elemMatch": "items", "mapping": {"mongo": "items.sku"}},
    {"name": "qty", "type": "number", "elemMatch": "items", "mapping": {"mongo": "items.qty"}},
    {"name": "n", "type": "number"}
  ]
})";

scope::ScopeFilter Filter(std::string field, std::string op, ast::Value v, bool declared) {
  return scope::ScopeFilter{std::move(field), ast::OperatorText(op), std::move(v), declared};
}

// The observable result of one generation, or its error.
std::string Describe(const failure::Result<Result>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out = r->Backend + "\n" + r->SQL + "\n";
  for (const json::Value& a : r->Args) out += json::Encode(a).value_or("?") + " ";
  if (r->Doc) out += "\n" + json::Encode(*r->Doc).value_or("?");
  for (const std::string& w : r->Warnings) out += "\nwarning: " + w;
  return out;
}

TEST(ScopedGenerationTest, ScopeFiltersGenerateAsTheAppliedTree) {
  auto cfg = LoadConfig(kConfig);
  const Registry registry = DefaultRegistry();
  GenOptions base;
  base.Now = text::ParseRFC3339("2024-03-01T10:00:00Z");

  const std::vector<ast::ConditionPtr> trees = {
      nullptr,
      Cmp("qty", "gt", Num(2)),
      And({Cmp("sku", "equals", Str("A"))}),
      And({Cmp("status", "in", List({S("new"), S("paid")})),
           Or({Cmp("email", "equals", Str("A@B")), Cmp("id", "lt", Num(9))}), Cmp("qty", "gte", Num(1)),
           Not(Cmp("code", "in", List({S("ab"), S("cd")})))}),
      Or({Cmp("tags", "containsAny", List({S("x"), S("y")})), Cmp("created", "after", Rel(-3, "day"))}),
      Not(Cmp("email", "contains", Str("50%_off"))),
      And({Cmp("id", "equals", Num(1)), nullptr}),  // a nil child: the same error either way
      Logic("XOR", {Cmp("id", "equals", Num(1))}),  // an unknown operator, reported after the children
      And({}),
  };
  std::vector<scope::ScopeFilter> many;
  for (int i = 0; i < 300; ++i)
    many.push_back(Filter("zone_" + std::to_string(i), "equals", Str("z" + std::to_string(i)), false));
  many.push_back(Filter("email", "equals", Str("X@Y"), true));
  many.push_back(Filter("tags", "contains", Str("t"), true));
  many.push_back(Filter("ids", "in", List(std::vector<json::Value>(500, N(7))), false));
  const std::vector<scope::ScopeFilters> scopes = {
      {},
      {Filter("tenant_id", "equals", Str("acme"), true)},
      {Filter("code", "in", List({S("q"), S("r")}), true)},
      {Filter("sku", "equals", Str("B"), true), Filter("qty", "lt", Num(9), true)},
      scope::ScopeFilters(many),
  };
  for (const std::string& backend : registry.Backends()) {
    GeneratorPtr g = registry.Get(config::BackendText(backend));
    ASSERT_NE(g, nullptr);
    for (size_t ti = 0; ti < trees.size(); ++ti) {
      for (size_t si = 0; si < scopes.size(); ++si) {
        ast::Query q = Query("orders", trees[ti]);
        q.Sort = {{"id", "DESC"}};
        q.Limit = 10;
        const std::string want = Describe(g->Generate(scope::Apply(q, scopes[si]), *cfg, base));
        GenOptions opts = base;
        opts.Scope = &scopes[si];
        EXPECT_EQ(Describe(g->Generate(q, *cfg, opts)), want) << backend << " tree " << ti << " scope " << si;
        opts.KeepStatement = true;
        auto kept = g->Generate(q, *cfg, opts);
        if (!kept) {
          EXPECT_EQ("error: " + kept.error().message(), want) << backend << " tree " << ti << " scope " << si;
          continue;
        }
        if (kept->Statement) {
          EXPECT_TRUE(kept->SQL.empty() && kept->Args.empty());
          kept->SQL = kept->Statement->Text();
          kept->Args = kept->Statement->Args();
          EXPECT_EQ(kept->Statement->ArgCount(), kept->Args.size());
        }
        EXPECT_EQ(Describe(kept), want) << backend << " tree " << ti << " scope " << si;
      }
    }
  }
}

// Long lists: a run of placeholders counted across every change in the
// number of digits, the tree's own list shared with the statement, and
// lists whose elements are rewritten (folded, cased) copied; spelt out,
// each is the text and the values a list of single bindings would give.
TEST(ScopedGenerationTest, LongListsSpellOutAsSingleBindings) {
  auto cfg = LoadConfig(kConfig);
  const Registry registry = DefaultRegistry();
  std::string numbers = "[";
  for (int i = 0; i < 20000; ++i) numbers += (i ? "," : "") + std::to_string(i * 7);
  numbers += "]";
  std::string texts = "[";
  for (int i = 0; i < 3000; ++i) texts += (i ? ",\"" : "\"") + std::string("Ab") + std::to_string(i) + "\"";
  texts += "]";
  const json::Value nums = *json::Parse(numbers);
  const json::Value strs = *json::Parse(texts);
  ASSERT_TRUE(nums.packed() && strs.packed());
  struct Case {
    std::string field;
    const json::Value* list;
    std::string column;  // as the statement writes it
    bool lower;          // the elements are folded to lower case
    bool upper;          // the elements take the field's upper value case
  };
  const std::vector<Case> cases = {
      {"n", &nums, "n", false, false},
      {"email", &strs, "LOWER(customer_email)", true, false},
      {"code", &strs, "code", false, true},
  };
  for (const std::string backend : {"sql", "mysql"}) {
    GeneratorPtr g = registry.Get(config::BackendText(backend));
    for (const Case& c : cases) {
      // Nine single bindings first, so the run starts at $10 and crosses
      // into five digits.
      std::vector<ast::ConditionPtr> kids;
      for (int i = 0; i < 9; ++i) kids.push_back(Cmp("qty", "equals", Num(i)));
      kids.push_back(Cmp(c.field, "in", Val("array", *c.list)));
      ast::Query q = Query("orders", And(kids));
      GenOptions opts;
      opts.Now = text::ParseRFC3339("2024-03-01T10:00:00Z");
      opts.KeepStatement = true;
      auto kept = g->Generate(q, *cfg, opts);
      ASSERT_TRUE(kept.has_value()) << kept.error().message();
      ASSERT_TRUE(kept->Statement.has_value());
      std::string want = "SELECT * FROM orders WHERE (";
      std::vector<json::Value> args;
      for (int i = 0; i < 9; ++i) {
        want += "qty = " + (backend == "sql" ? "$" + std::to_string(i + 1) : std::string("?")) + " AND ";
        args.push_back(N(i));
      }
      want += c.column + " IN (";
      json::ItemCursor items(*c.list);
      for (size_t i = 0; const json::Value* e = items.Next(); ++i) {
        if (i > 0) want += ", ";
        want += backend == "sql" ? "$" + std::to_string(i + 10) : std::string("?");
        std::string s = e->IsString() ? e->str() : "";
        for (char& ch : s) {
          if (c.lower && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
          if (c.upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        }
        args.push_back(e->IsString() ? S(s) : *e);
      }
      want += "))";
      // Compared whole, reported short: the texts are hundreds of kilobytes.
      EXPECT_TRUE(kept->Statement->Text() == want) << backend << " " << c.field;
      EXPECT_TRUE(kept->Statement->Args() == args) << backend << " " << c.field;
      // Pieces of the text join to it.
      std::string joined;
      size_t pieces = 0;
      kept->Statement->WriteText([&](std::string_view p) {
        joined += p;
        ++pieces;
      });
      EXPECT_TRUE(joined == want) << backend << " " << c.field;
      EXPECT_GT(pieces, 2u);
      // Not kept, the same text and values come spelt out.
      opts.KeepStatement = false;
      auto spelt = g->Generate(q, *cfg, opts);
      ASSERT_TRUE(spelt.has_value());
      EXPECT_TRUE(spelt->SQL == want) << backend << " " << c.field;
      EXPECT_TRUE(spelt->Args == args) << backend << " " << c.field;
    }
  }
}

}  // namespace
}  // namespace palimbra::gen
