// SQL generation throughput: a 500-node tree mixing every operator family
// (case folding, value case, lists, arrays, relative dates, nested logic),
// in both dialects, plus growth with tree size.
//
// Built with the other benchmarks (bench/CMakeLists.txt, -DPALIMBRA_BENCH=ON).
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
#include "config/load.h"
#include "config/records.h"
#include "gen/sql.h"
#include "text/time.h"
#include "trees.h"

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

// The benchmark tree (trees.h) with exactly `nodes` filter nodes.
ast::Query Tree(int nodes) {
  ast::Query q;
  q.Version = "1.0";
  q.Entity = "orders";
  q.Filter = bench::Filter(nodes, {.number = "order", .firstTag = "Red"});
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
