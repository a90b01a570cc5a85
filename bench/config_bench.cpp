// Loading cost of a large configuration against the bare JSON parse of the
// same bytes. Loading should stay within a small multiple of the parse: the
// strict decode and the checks are linear in the document.
//
// Not part of the CMake build; see the build line in the commit that added it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "config/load.h"
#include "json/reader.h"

namespace {

// A realistic wide configuration: every field carries metadata, mappings for
// several back ends and capability flags, plus a routed elasticsearch block
// and a policy that references fields.
std::string MakeConfig(int n) {
  std::string out = R"({"entity":"order","version":1,
    "model":{"provider":"groq","model":"m","apiKeyEnv":"PL_API_KEY","maxRetries":1},
    "backends":{"sql":{"table":"sales.orders"},"mongo":{"collection":"orders"},
      "elasticsearch":{"routing":{"strategy":"rules","default":["orders-all"],"rules":[)";
  for (int i = 0; i < 50; ++i) {
    if (i) out += ',';
    out += fmt::format(R"({{"when":{{"field":"region","operator":"equals","value":"r{}"}},"indexes":["orders-r{}"]}})",
                       i, i);
  }
  out += R"(]}}},"fields":[{"name":"region","type":"string","routingField":true})";
  for (int i = 0; i < n; ++i) {
    const char* type = i % 4 == 0 ? "string" : i % 4 == 1 ? "number" : i % 4 == 2 ? "date" : "enum";
    out += fmt::format(R"(,{{"name":"field_{0}","type":"{1}","displayName":"Field number {0}",)"
                       R"("description":"The value of attribute {0} as recorded by the order system",)"
                       R"("synonyms":["attr{0}","f{0}"],)"
                       R"("mapping":{{"sql":"orders.col_{0}","mongo":"doc.f{0}","elasticsearch":"f{0}"}},)"
                       R"("filterable":true,"sortable":{2},"indexed":{3},"priority":{4})",
                       i, type, i % 2 == 0 ? "true" : "false", i % 3 == 0 ? "true" : "false", i % 10);
    if (std::string_view(type) == "enum") out += R"(,"values":["open","closed","pending"])";
    out += '}';
  }
  out += R"(],"defaults":{"limit":50,"maxLimit":500},
    "policy":{"maxFilterNodes":100,"requires":[{"when":{"field":"field_1"},"requireAlsoOneOf":["field_2","region"]}],
      "requiredScope":{"mode":"fields","fields":["tenant_id"]}}})";
  return out;
}

const std::string& Doc() {
  static const std::string doc = MakeConfig(5000);
  return doc;
}

void BM_JSONParse(benchmark::State& state) {
  const std::string& doc = Doc();
  for (auto _ : state) {
    auto v = palimbra::json::Parse(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * doc.size());
}
BENCHMARK(BM_JSONParse)->Unit(benchmark::kMillisecond);

void BM_ParseConfig(benchmark::State& state) {
  const std::string& doc = Doc();
  for (auto _ : state) {
    auto cfg = palimbra::config::ParseConfig(doc);
    if (!cfg) state.SkipWithError(cfg.error().message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * doc.size());
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseConfig)->Unit(benchmark::kMillisecond);

// Decoding and checking alone, from an already parsed document (the request
// path when the configuration arrives inside the request).
void BM_ParseConfigValue(benchmark::State& state) {
  auto doc = palimbra::json::Parse(Doc());
  if (!doc) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    auto cfg = palimbra::config::ParseConfigValue(*doc);
    if (!cfg) state.SkipWithError(cfg.error().message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_ParseConfigValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
