// SQL generation throughput: a 500-node tree mixing every operator family
// (case folding, value case, lists, arrays, relative dates, nested logic),
// in both dialects, plus growth with tree size.
//
// Not part of the CMake build. Build it against a Release build directory:
//
//   cmake -S . -B build-gen-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALIMBRA_TESTS=OFF
//   ninja -C build-gen-rel pal_gen
//   g++ -std=c++23 -O2 -DNDEBUG -Isrc bench/gen_bench.cpp \
//     build-gen-rel/libpal_gen.a build-gen-rel/libpal_config.a build-gen-rel/libpal_ast.a \
//     build-gen-rel/libpal_json.a build-gen-rel/libpal_failure.a build-gen-rel/libpal_text.a \
//     -lutf8proc -lfmt -lbenchmark -lpthread -o /tmp/gen_bench
//   /tmp/gen_bench
//
// The ns_per_node counter is the time of one whole generation divided by the
// number of filter nodes in the tree (Google Benchmark prints it with an "s"
// suffix; the number itself is nanoseconds).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "config/config.h"
#include "gen/sql.h"
#include "text/time.h"

namespace palimbra::gen {
namespace {

std::shared_ptr<const config::Config> BenchConfig() {
  static const auto cfg = [] {
    auto c = config::ParseConfig(R"({"entity":"orders","defaults":{"limit":50},
      "backends":{"sql":{"table":"sales.orders"}},
      "fields":[
        {"name":"id","type":"number","indexed":true,"priority":10},
        {"name":"customer","type":"string","caseInsensitive":true,"mapping":{"sql":"customer_name"}},
        {"name":"code","type":"string","valueCase":"upper"},
        {"name":"status","type":"enum","values":["open","closed","held"],"indexed":true,"priority":5},
        {"name":"amount","type":"number"},
        {"name":"paid","type":"boolean"},
        {"name":"created","type":"date","indexed":true},
        {"name":"tags","type":"array","valueCase":"lower"},
        {"name":"order","type":"number"},
        {"name":"note","type":"string","operators":["contains","regex"]}]})");
    if (!c) {
      std::fprintf(stderr, "bench config does not load: %s\n", c.error().message().c_str());
      std::abort();
    }
    return *c;
  }();
  return cfg;
}

ast::Value Val(std::string kind, json::Value v) {
  ast::Value out;
  out.Kind = std::move(kind);
  out.V = std::move(v);
  return out;
}

ast::ConditionPtr Cmp(std::string field, std::string op, std::optional<ast::Value> v) {
  auto c = std::make_shared<ast::Condition>();
  c->Type = "comparison";
  c->Field = std::move(field);
  c->Operator = std::move(op);
  c->Value = std::move(v);
  return c;
}

ast::ConditionPtr Logic(std::string op, std::vector<ast::ConditionPtr> kids) {
  auto c = std::make_shared<ast::Condition>();
  c->Type = "logical";
  c->Op = std::move(op);
  c->Children = std::move(kids);
  return c;
}

// The i-th comparison of a rotation through the operator families.
ast::ConditionPtr Leaf(int i) {
  using json::Value;
  switch (i % 10) {
    case 0:
      return Cmp("customer", "equals", Val("string", Value::String(fmt::format("Customer {}", i))));
    case 1:
      return Cmp("code", "in", Val("array", Value::Array({Value::String("ab"), Value::String("cd")})));
    case 2:
      return Cmp("status", "notIn", Val("array", Value::Array({Value::String("held")})));
    case 3:
      return Cmp("amount", "between", Val("array", Value::Array({Value::Number(i), Value::Number(i + 10)})));
    case 4:
      return Cmp("paid", "equals", Val("boolean", Value::Bool(i % 3 == 0)));
    case 5: {
      ast::Value rel;
      rel.Kind = "relative_date";
      rel.Unit = "day";
      rel.Amount = -i;
      return Cmp("created", "after", rel);
    }
    case 6:
      return Cmp("tags", "containsAny", Val("array", Value::Array({Value::String("Red"), Value::String("blue")})));
    case 7:
      return Cmp("customer", "startsWith", Val("string", Value::String("Sm")));
    case 8:
      return Cmp("order", "gt", Val("number", Value::Number(i)));
    default:
      return Cmp("note", "contains", Val("string", Value::String("late delivery")));
  }
}

// AND over groups of OR(four comparisons), topped up with plain comparisons
// until the tree has exactly `nodes` filter nodes.
ast::Query Tree(int nodes) {
  std::vector<ast::ConditionPtr> top;
  int used = 1;  // the root
  int leaf = 0;
  while (used + 5 <= nodes) {
    std::vector<ast::ConditionPtr> group;
    for (int k = 0; k < 4; ++k) group.push_back(Leaf(leaf++));
    if (top.size() % 3 == 2 && used + 6 <= nodes) {
      top.push_back(Logic("NOT", {Logic("OR", std::move(group))}));
      used += 6;
    } else {
      top.push_back(Logic("OR", std::move(group)));
      used += 5;
    }
  }
  while (used < nodes) {
    top.push_back(Leaf(leaf++));
    ++used;
  }
  ast::Query q;
  q.Version = "1.0";
  q.Entity = "orders";
  q.Filter = Logic("AND", std::move(top));
  q.Sort = {{"created", "desc"}, {"id", ""}};
  q.Limit = 25;
  q.Offset = 50;
  return q;
}

int CountNodes(const ast::ConditionPtr& c) {
  int n = 1;
  for (const auto& k : c->Children) n += CountNodes(k);
  return n;
}

template <class G>
void BM_Generate(benchmark::State& state) {
  const auto cfg = BenchConfig();
  const ast::Query q = Tree(static_cast<int>(state.range(0)));
  const int nodes = CountNodes(q.Filter);
  const GenOptions opts{text::ParseRFC3339("2024-03-01T10:00:00Z")};
  G g;
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = g.Generate(q, *cfg, opts);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    bytes = r->SQL.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["nodes"] = nodes;
  state.counters["sql_bytes"] = static_cast<double>(bytes);
  // A rate counter inverted is seconds per unit; counting units of 1e9
  // nodes turns it into nanoseconds per node.
  state.counters["ns_per_node"] =
      benchmark::Counter(static_cast<double>(nodes) * static_cast<double>(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Generate<SQLGenerator>)->Name("sql")->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Generate<MySQLGenerator>)->Name("mysql")->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace palimbra::gen

BENCHMARK_MAIN();
