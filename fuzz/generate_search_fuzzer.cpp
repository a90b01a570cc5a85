// Any JSON object as the variable part of a generate request (see
// generate.h) for both search back ends, run through the whole request
// cycle: elasticsearch routes by a pattern over a text field, opensearch by
// month over a date. Beyond a valid JSON answer: the search request is a
// document whose keys are words of the query language or configured paths,
// so no value from the tree or the scope becomes a key or a field path, and
// routing names only valid indexes, never a wildcard or a second path.
#include <cstddef>
#include <cstdint>

#include "generate.h"

namespace {

constexpr std::string_view kConfig = R"({
  "entity": "orders",
  "backends": {
    "elasticsearch": {"routing": {"strategy": "pattern", "field": "region", "indexPattern": "orders-{region}", "default": ["orders-all"]}},
    "opensearch": {"routing": {"strategy": "date", "field": "created_at", "granularity": "MONTH", "indexPattern": "logs-{yyyy-MM}", "default": ["logs-all"]}}
  },
  "fields": [
    {"name": "id", "type": "number"},
    {"name": "tenant_id", "type": "string"},
    {"name": "region", "type": "string", "routingField": true},
    {"name": "status", "type": "enum", "values": ["pending", "paid", "shipped"], "keywordMapping": {"elasticsearch": "status.keyword", "opensearch": "status.raw"}},
    {"name": "title", "type": "string", "operators": ["equals", "contains", "startsWith", "endsWith", "regex", "isNull"]},
    {"name": "email", "type": "string", "caseInsensitive": true, "mapping": {"elasticsearch": "customer.email", "opensearch": "customer.email"}},
    {"name": "total", "type": "number"},
    {"name": "paid", "type": "boolean"},
    {"name": "created_at", "type": "date", "routingField": true},
    {"name": "tags", "type": "array"},
    {"name": "sku", "type": "string", "nestedPath": "items", "mapping": {"elasticsearch": "items.sku", "opensearch": "items.sku"}},
    {"name": "qty", "type": "number", "nestedPath": "items", "mapping": {"elasticsearch": "items.qty", "opensearch": "items.qty"}}
  ],
  "defaults": {"limit": 50, "maxLimit": 500},
  "policy": {"allowRegexOn": ["title"], "requiredScope": {"mode": "fields", "fields": ["tenant_id"]}}
})";

// Every word a search request may use besides the configured names.
const std::set<std::string_view> kWords = {"method",
                                           "index",
                                           "path",
                                           "sourceType",
                                           "query",
                                           "_source",
                                           "sort",
                                           "size",
                                           "from",
                                           "bool",
                                           "filter",
                                           "should",

                                           "must_not",
                                           "minimum_should_match",
                                           "match_all",
                                           "match",
                                           "term",
                                           "terms",
                                           "range",
                                           "gt",
                                           "gte",
                                           "lt",
                                           "lte",
                                           "wildcard",
                                           "regexp",
                                           "prefix",
                                           "exists",
                                           "nested",
                                           "field",
                                           "value",
                                           "case_insensitive",
                                           "order"};
const std::set<std::string_view> kFieldValues = {"field", "path"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace palimbra;
  static const json::Value config = *json::Parse(kConfig);
  auto req = fuzz::GenerateRequest(data, size, config);
  if (!req) return 0;
  for (const char* backend : {"elasticsearch", "opensearch"}) {
    if (auto g = fuzz::RunBackend(*req, backend)) fuzz::CheckDoc(*g, *req, kWords, kFieldValues);
  }
  return 0;
}
