// Validation throughput: a realistic tree against a large configuration, the
// worst case that default limits allow, and growth with tree size.
//
// Not part of the CMake build. Build it against a Release build directory:
//
//   cmake -S . -B build-validate-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-validate-rel pal_validate
//   g++ -std=c++23 -O2 -DNDEBUG -Isrc -Ibuild-validate-rel bench/validate_bench.cpp \
//     build-validate-rel/libpal_validate.a build-validate-rel/libpal_policy.a \
//     build-validate-rel/libpal_config.a build-validate-rel/libpal_ast.a \
//     build-validate-rel/libpal_json.a build-validate-rel/libpal_failure.a \
//     build-validate-rel/libpal_text.a -lutf8proc -lfmt -lbenchmark -lpthread \
//     -o /tmp/validate_bench
//   /tmp/validate_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "config/load.h"
#include "config/records.h"
#include "validate/validate.h"

namespace palimbra::validate {
namespace {

// 1000 fields cycling through the five value types, with synonyms and
// validators, like a wide real entity.
std::shared_ptr<const config::Config> WideConfig(std::string_view policy) {
  std::string fields;
  for (int i = 0; i < 1000; ++i) {
    if (i) fields += ",";
    switch (i % 5) {
      case 0:
        fields += fmt::format(R"({{"name":"text_{0}","type":"string","synonyms":["label_{0}"]}})", i);
        break;
      case 1:
        fields += fmt::format(R"({{"name":"amount_{0}","type":"number","validators":{{"min":0,"max":1000000}}}})", i);
        break;
      case 2:
        fields += fmt::format(R"({{"name":"state_{0}","type":"enum","values":["open","closed","pending","void"]}})", i);
        break;
      case 3:
        fields += fmt::format(R"({{"name":"when_{0}","type":"date"}})", i);
        break;
      default:
        fields += fmt::format(R"({{"name":"flag_{0}","type":"boolean"}})", i);
    }
  }
  auto cfg = config::ParseConfig(fmt::format(R"({{"entity":"order","fields":[{}],"policy":{{{}}}}})", fields, policy));
  if (!cfg) {
    fmt::print(stderr, "config: {}\n", cfg.error().message());
    std::abort();
  }
  return *cfg;
}

ast::ConditionPtr Cmp(std::string field, std::string op, json::Value v, std::string kind = "") {
  auto c = std::make_shared<ast::Condition>();
  c->Type = "comparison";
  c->Field = std::move(field);
  c->Operator = std::move(op);
  c->Value = ast::Value{std::move(kind), std::move(v), "", 0};
  return c;
}

// A valid comparison on field i of WideConfig.
ast::ConditionPtr ComparisonFor(int i) {
  const int f = (i * 37) % 1000;
  switch (f % 5) {
    case 0:
      return Cmp(fmt::format("text_{}", f), "contains", json::Value::String("needle"), "string");
    case 1: {
      json::Value range = json::Value::Array();
      range.Push(json::Value::Number(10));
      range.Push(json::Value::Number(500));
      return Cmp(fmt::format("amount_{}", f), "between", std::move(range), "number");
    }
    case 2: {
      json::Value list = json::Value::Array();
      list.Push(json::Value::String("open"));
      list.Push(json::Value::String("pending"));
      return Cmp(fmt::format("state_{}", f), "in", std::move(list), "enum");
    }
    case 3:
      return Cmp(fmt::format("when_{}", f), "after", json::Value::String("2024-05-01T00:00:00Z"), "date");
    default:
      return Cmp(fmt::format("flag_{}", f), "equals", json::Value::Bool(true), "boolean");
  }
}

// A tree of exactly `nodes` nodes: logical groups of up to 9 comparisons
// under an AND root, nested three levels deep where it fits.
ast::ConditionPtr Tree(int nodes) {
  auto root = std::make_shared<ast::Condition>();
  root->Type = "logical";
  root->Op = "AND";
  int made = 1;
  int next = 0;
  while (made < nodes) {
    if (nodes - made >= 3) {
      auto group = std::make_shared<ast::Condition>();
      group->Type = "logical";
      group->Op = (made % 2) ? "OR" : "AND";
      ++made;
      for (int k = 0; k < 9 && made < nodes; ++k, ++made) group->Children.push_back(ComparisonFor(next++));
      root->Children.push_back(group);
    } else {
      root->Children.push_back(ComparisonFor(next++));
      ++made;
    }
  }
  return root;
}

void SetNodeCounters(benchmark::State& state, int nodes) {
  state.counters["nodes"] = nodes;
  // The inverted per-second rate of nodes * 1e-9 is nanoseconds per node.
  state.counters["ns_per_node"] = benchmark::Counter(
      static_cast<double>(nodes) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A 500-node tree against 1000 fields under default limits.
void BM_Tree500Fields1000(benchmark::State& state) {
  auto cfg = WideConfig("");
  ast::Query q;
  q.Entity = "order";
  q.Filter = Tree(500);
  q.Select = {"text_0", "amount_1", "state_2", "when_3"};
  q.Sort = {{"amount_1", "desc"}};
  q.Limit = 50;
  if (!Validate(q, *cfg)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(Validate(q, *cfg));
  SetNodeCounters(state, 500);
}
BENCHMARK(BM_Tree500Fields1000);

// Growth with tree size (no node limit, so trees may exceed 500 nodes).
void BM_Growth(benchmark::State& state) {
  static auto cfg = WideConfig(R"("maxFilterNodes":-1)");
  const int nodes = static_cast<int>(state.range(0));
  ast::Query q;
  q.Entity = "order";
  q.Filter = Tree(nodes);
  if (!Validate(q, *cfg)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(Validate(q, *cfg));
  SetNodeCounters(state, nodes);
}
BENCHMARK(BM_Growth)->Arg(125)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(16000);

// The most a tree can ask for under default limits: 499 list comparisons
// under one root (500 nodes), each with 500 values of 4096 bytes that are
// members of a 500-value enum, so every element is kind-checked, looked up
// and length-checked. One comparison object is shared by all 499 positions
// to keep memory at 2 MB; the walk examines each position in full.
std::shared_ptr<const config::Config> BigEnumConfig(std::vector<std::string>& values) {
  std::string list;
  for (int i = 0; i < 500; ++i) {
    std::string v = fmt::format("{:04}", i) + std::string(4092, 'v');
    list += (i ? "," : "") + fmt::format("\"{}\"", v);
    values.push_back(std::move(v));
  }
  auto cfg =
      config::ParseConfig(fmt::format(R"({{"entity":"order","fields":[{{"name":"state","type":"enum","values":[{}]}},)"
                                      R"({{"name":"note","type":"string"}}]}})",
                                      list));
  if (!cfg) std::abort();
  return *cfg;
}

void BM_WorstCaseDefaultLimitsValid(benchmark::State& state) {
  std::vector<std::string> values;
  auto cfg = BigEnumConfig(values);
  json::Value list = json::Value::Array();
  for (const std::string& v : values) list.Push(json::Value::String(v));
  auto shared = Cmp("state", "in", std::move(list), "enum");
  auto root = std::make_shared<ast::Condition>();
  root->Type = "logical";
  root->Op = "OR";
  for (int i = 0; i < 499; ++i) root->Children.push_back(shared);
  ast::Query q;
  q.Entity = "order";
  q.Filter = root;
  if (!Validate(q, *cfg)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(Validate(q, *cfg));
  SetNodeCounters(state, 500);
  state.counters["elements"] = 499 * 500;
}
BENCHMARK(BM_WorstCaseDefaultLimitsValid)->Unit(benchmark::kMillisecond);

// The same shape with 501 nodes where every element is outside the enum:
// each would report a finding quoting 4 KB and listing 2 MB of allowed
// values, until the findings budget stops the walk.
void BM_WorstCaseDefaultLimitsFindings(benchmark::State& state) {
  std::vector<std::string> values;
  auto cfg = BigEnumConfig(values);
  json::Value list = json::Value::Array();
  for (int i = 0; i < 500; ++i) list.Push(json::Value::String(std::string(4096, 'x')));
  auto shared = Cmp("state", "in", std::move(list), "enum");
  auto root = std::make_shared<ast::Condition>();
  root->Type = "logical";
  root->Op = "OR";
  for (int i = 0; i < 500; ++i) root->Children.push_back(shared);
  ast::Query q;
  q.Entity = "order";
  q.Filter = root;
  size_t findings = 0;
  for (auto _ : state) {
    auto r = Validate(q, *cfg);
    findings = r ? 0 : r.error().As<ValidationErrors>()->Errors.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["findings"] = static_cast<double>(findings);
}
BENCHMARK(BM_WorstCaseDefaultLimitsFindings)->Unit(benchmark::kMillisecond);

// Unknown names in a 500-node tree: the default budget of 10 look-ups over
// 1000 fields and their synonyms.
void BM_UnknownNamesWithSuggestions(benchmark::State& state) {
  auto cfg = WideConfig("");
  auto root = std::make_shared<ast::Condition>();
  root->Type = "logical";
  root->Op = "OR";
  for (int i = 0; i < 499; ++i) {
    root->Children.push_back(Cmp(fmt::format("txet_{}", i * 5 % 1000), "contains", json::Value::String("x"), "string"));
  }
  ast::Query q;
  q.Entity = "order";
  q.Filter = root;
  for (auto _ : state) benchmark::DoNotOptimize(Validate(q, *cfg));
  SetNodeCounters(state, 500);
}
BENCHMARK(BM_UnknownNamesWithSuggestions);

}  // namespace
}  // namespace palimbra::validate

BENCHMARK_MAIN();
