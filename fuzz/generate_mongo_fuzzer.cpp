// Any JSON object as the variable part of a generate request for the mongo
// back end (see generate.h), run through the whole request cycle. Beyond a
// valid JSON answer: the find request is a document whose keys are query
// operators or configured paths, so no value from the tree or the scope
// ever becomes a key or a field path.
#include <cstddef>
#include <cstdint>

#include "generate.h"

namespace {

constexpr std::string_view kConfig = R"({
  "entity": "orders",
  "backends": {"mongo": {"collection": "orders"}},
  "fields": [
    {"name": "id", "type": "number"},
    {"name": "tenant_id", "type": "string"},
    {"name": "status", "type": "enum", "values": ["pending", "paid", "shipped"]},
    {"name": "total", "type": "number", "validators": {"min": 0}},
    {"name": "email", "type": "string", "caseInsensitive": true, "mapping": {"mongo": "customer.email"}},
    {"name": "note", "type": "string", "operators": ["equals", "contains", "startsWith", "endsWith", "regex", "isNull"]},
    {"name": "code", "type": "string", "valueCase": "upper"},
    {"name": "paid", "type": "boolean"},
    {"name": "created_at", "type": "date"},
    {"name": "tags", "type": "array"},
    {"name": "scores", "type": "array", "itemType": "number"},
    {"name": "sku", "type": "string", "elemMatch": "items", "mapping": {"mongo": "items.sku"}},
    {"name": "qty", "type": "number", "elemMatch": "items", "mapping": {"mongo": "items.qty"}}
  ],
  "defaults": {"limit": 50, "maxLimit": 500},
  "policy": {"allowRegexOn": ["note"], "requiredScope": {"mode": "fields", "fields": ["tenant_id"]}}
})";

// Every word the find request may use besides the configured names.
const std::set<std::string_view> kWords = {"collection", "filter", "projection", "sort",     "limit",     "skip",
                                           "field",      "order",  "$and",       "$or",      "$nor",      "$not",
                                           "$ne",        "$in",    "$nin",       "$all",     "$gt",       "$gte",
                                           "$lt",        "$lte",   "$regex",     "$options", "$elemMatch"};
const std::set<std::string_view> kFieldValues = {"field"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace palimbra;
  static const json::Value config = *json::Parse(kConfig);
  auto req = fuzz::GenerateRequest(data, size, config);
  if (!req) return 0;
  if (auto g = fuzz::RunBackend(*req, "mongo")) fuzz::CheckDoc(*g, *req, kWords, kFieldValues);
  return 0;
}
