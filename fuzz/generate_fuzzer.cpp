// Any JSON object as the variable part of a generate request (see
// generate.h), run through the whole request cycle for each SQL dialect.
// Beyond a valid JSON answer, generated SQL must never carry a value as
// text: every value is a bound argument, so SQL text holds no quote,
// statement separator or comment and no argument that could not be an
// identifier or keyword.
#include <cstddef>
#include <cstdint>
#include <string>

#include "generate.h"

namespace {

constexpr std::string_view kConfig = R"({
  "entity": "orders",
  "backends": {"sql": {"table": "sales.orders"}, "mysql": {"table": "orders"}},
  "fields": [
    {"name": "id", "type": "number"},
    {"name": "tenant_id", "type": "string"},
    {"name": "status", "type": "enum", "values": ["pending", "paid", "shipped"]},
    {"name": "total", "type": "number", "validators": {"min": 0}},
    {"name": "email", "type": "string", "caseInsensitive": true, "mapping": {"sql": "customer_email"}},
    {"name": "note", "type": "string"},
    {"name": "paid", "type": "boolean"},
    {"name": "created_at", "type": "date"},
    {"name": "tags", "type": "array"},
    {"name": "order", "type": "string", "mapping": {"sql": "user.order"}}
  ],
  "defaults": {"limit": 50, "maxLimit": 500},
  "policy": {"allowRegexOn": ["note", "email"], "requiredScope": {"mode": "fields", "fields": ["tenant_id"]}}
})";

// Bytes the SQL generators never write themselves.
bool Foreign(unsigned char c) {
  return c == '\'' || c == ';' || c == '\\' || c == '%' || c == '#' || c == '{' || c == '}' || c < 0x20 || c >= 0x80;
}

void CheckSQL(const palimbra::json::Value& resp, const std::string& text) {
  using palimbra::fuzz::Check;
  const palimbra::json::Value* sql = resp.Find("sql");
  if (sql == nullptr) return;
  Check(resp.Find("success")->AsBool(), "SQL in a failure response", text);
  const std::string& s = sql->str();
  for (std::string_view bad : {"'", ";", "\\", "#", "--", "/*"}) {
    Check(s.find(bad) == std::string::npos, "SQL text holds a quote, separator or comment", text);
  }
  const palimbra::json::Value* args = resp.Find("args");
  if (args == nullptr) return;
  for (const palimbra::json::Value& a : args->items()) {
    if (!a.IsString() || a.str().empty()) continue;
    bool foreign = false;
    for (char c : a.str()) foreign = foreign || Foreign(static_cast<unsigned char>(c));
    if (foreign) Check(s.find(a.str()) == std::string::npos, "a bound value's bytes appear in SQL text", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace palimbra;
  static const json::Value config = *json::Parse(kConfig);
  auto req = fuzz::GenerateRequest(data, size, config);
  if (!req) return 0;
  for (const char* backend : {"sql", "mysql"}) {
    auto g = fuzz::RunBackend(*req, backend);
    if (!g) return 0;  // numbers JSON cannot hold; nothing to send
    CheckSQL(g->Response, g->Request);
  }
  return 0;
}
