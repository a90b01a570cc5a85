// In-process cost of each stage of a request, for the table that bench/run.sh
// prints: configuration loading (20 and 5000 fields), validation, generation
// per back end and explanation of 10- and 500-node trees. Every tree-sized
// case reports ns_per_node so the summary can compare 500 nodes with 10: the
// stages should be linear in the tree.
//
// Back ends whose generator is not part of the build are skipped with the
// generator's own message, never timed.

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
#include "explain/explain.h"
#include "gen/gen.h"
#include "text/time.h"
#include "trees.h"
#include "validate/validate.h"

namespace palimbra {
namespace {

// A configuration every back end can serve: the ten fields the trees use,
// topped up with plain attributes to `fields`, each with metadata a real
// entity carries.
std::string ConfigText(int fields) {
  std::string out = R"({"entity":"orders","defaults":{"limit":50,"maxLimit":500},
    "backends":{"sql":{"table":"sales.orders"},"mysql":{"table":"orders"},"mongo":{"collection":"orders"},
      "elasticsearch":{"index":"orders"},"opensearch":{"index":"orders"}},
    "policy":{"maxFilterNodes":-1},
    "fields":[
      {"name":"id","type":"number","indexed":true,"priority":10},
      {"name":"customer","type":"string","caseInsensitive":true,"synonyms":["client"]},
      {"name":"code","type":"string","valueCase":"upper"},
      {"name":"status","type":"enum","values":["open","closed","held"],"indexed":true},
      {"name":"amount","type":"number","validators":{"min":0}},
      {"name":"paid","type":"boolean"},
      {"name":"created","type":"date","indexed":true},
      {"name":"tags","type":"array"},
      {"name":"qty","type":"number"},
      {"name":"note","type":"string"})";
  for (int i = 10; i < fields; ++i) {
    out += fmt::format(R"(,{{"name":"attr_{0}","type":"string","displayName":"Attribute {0}",)"
                       R"("description":"The value of attribute {0} as recorded","synonyms":["a{0}"],)"
                       R"("mapping":{{"sql":"col_{0}","mongo":"doc.a{0}","elasticsearch":"a{0}"}}}})",
                       i);
  }
  out += "]}";
  return out;
}

std::shared_ptr<const config::Config> LoadOrDie(const std::string& text) {
  auto c = config::ParseConfig(text);
  if (!c) {
    std::fprintf(stderr, "bench configuration does not load: %s\n", c.error().message().c_str());
    std::abort();
  }
  return *c;
}

const std::shared_ptr<const config::Config>& TreeConfig() {
  static const auto cfg = LoadOrDie(ConfigText(20));
  return cfg;
}

// The benchmark tree (trees.h) with exactly `nodes` filter nodes.
ast::Query Tree(int nodes) {
  ast::Query q;
  q.Version = "1.0";
  q.Entity = "orders";
  q.Filter = bench::Filter(nodes, {.number = "qty", .firstTag = "red"});
  q.Sort = {{"created", "desc"}, {"id", ""}};
  q.Limit = 25;
  return q;
}

void PerNode(benchmark::State& state, int nodes) {
  state.counters["nodes"] = nodes;
  // An inverted rate over units of 1e9 nodes reads as nanoseconds per node.
  state.counters["ns_per_node"] =
      benchmark::Counter(static_cast<double>(nodes) * static_cast<double>(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LoadConfig(benchmark::State& state) {
  const std::string doc = ConfigText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto cfg = config::ParseConfig(doc);
    if (!cfg) {
      state.SkipWithError(cfg.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(cfg);
  }
  state.counters["fields"] = static_cast<double>(state.range(0));
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_LoadConfig)->Name("config/fields")->Arg(20)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_Validate(benchmark::State& state) {
  const auto& cfg = TreeConfig();
  const ast::Query q = Tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto st = validate::Validate(q, *cfg);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  PerNode(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Validate)->Name("validate/nodes")->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_Explain(benchmark::State& state) {
  const auto& cfg = TreeConfig();
  const ast::Query q = Tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto s = explain::Explain(&q, cfg.get());
    benchmark::DoNotOptimize(s);
  }
  PerNode(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Explain)->Name("explain/nodes")->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_Generate(benchmark::State& state, const char* backend) {
  const auto& cfg = TreeConfig();
  static const gen::Registry registry = gen::DefaultRegistry();
  const auto g = registry.Get(backend);
  const ast::Query q = Tree(static_cast<int>(state.range(0)));
  const gen::GenOptions opts{text::ParseRFC3339("2024-03-01T10:00:00Z")};
  if (g == nullptr) {
    state.SkipWithError("not registered");
    return;
  }
  for (auto _ : state) {
    auto r = g->Generate(q, *cfg, opts);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  PerNode(state, static_cast<int>(state.range(0)));
}
BENCHMARK_CAPTURE(BM_Generate, sql, "sql")
    ->Name("generate/sql/nodes")
    ->Arg(10)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Generate, mysql, "mysql")
    ->Name("generate/mysql/nodes")
    ->Arg(10)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Generate, mongo, "mongo")
    ->Name("generate/mongo/nodes")
    ->Arg(10)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Generate, elasticsearch, "elasticsearch")
    ->Name("generate/elasticsearch/nodes")
    ->Arg(10)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Generate, opensearch, "opensearch")
    ->Name("generate/opensearch/nodes")
    ->Arg(10)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace palimbra

BENCHMARK_MAIN();
