#include "config/config.h"

namespace palimbra::config {

namespace {
failure::Error NotImplemented() { return failure::Error("config: not implemented"); }
}  // namespace

failure::Result<std::shared_ptr<const Config>> ParseConfig(std::string_view) {
  return failure::Fail(NotImplemented());
}
failure::Result<std::shared_ptr<const Config>> ParseConfigValue(const json::Value&) {
  return failure::Fail(NotImplemented());
}
failure::Result<std::shared_ptr<const Config>> Finalize(Config) {
  return failure::Fail(NotImplemented());
}

const Field* FieldByName(const Config& cfg, std::string_view name) {
  auto it = cfg.fieldByName.find(name);
  return it == cfg.fieldByName.end() ? nullptr : &cfg.Fields[it->second];
}
bool IsKnownOperator(std::string_view) { return false; }
bool ValidFieldType(std::string_view) { return false; }
bool IsSQLBackend(std::string_view name) { return name == kBackendSQL || name == kBackendMySQL; }
bool isElasticBackend(std::string_view name) {
  return name == kBackendElasticsearch || name == kBackendOpenSearch;
}
int64_t effectiveLimit(const Config&, const ast::Query&) { return 0; }
int64_t effectiveOffset(const ast::Query&) { return 0; }

bool boolOr(const std::optional<bool>& flag, bool def) { return flag.value_or(def); }
bool EffectiveQueryable(const Field& f) { return boolOr(f.Queryable, true); }
bool EffectiveFilterable(const Field& f) { return boolOr(f.Filterable, true); }
bool EffectiveSearchable(const Field& f) { return boolOr(f.Searchable, f.Type == kTypeString); }
bool EffectiveSortable(const Field& f) { return boolOr(f.Sortable, f.Type != kTypeArray); }
bool EffectiveReturnable(const Field& f) { return boolOr(f.Returnable, true); }
std::vector<std::string> EffectiveOperators(const Field&) { return {}; }
std::vector<std::string> defaultOperatorsFor(std::string_view) { return {}; }
bool AllowsOperator(const Field&, std::string_view) { return false; }
bool IsTextSearchOperator(std::string_view) { return false; }
bool carriesStrings(const Field&) { return false; }
bool HasEnumValue(const Field&, std::string_view) { return false; }
std::string PhysicalName(const Config&, std::string_view field, std::string_view) {
  return std::string(field);
}
std::string ValueCaseFor(const Config&, std::string_view) { return {}; }
bool CaseInsensitiveFor(const Config&, std::string_view) { return false; }
bool validValueCase(std::string_view) { return false; }
std::string ApplyCase(std::string_view, std::string_view text) { return std::string(text); }
json::Value ApplyCaseAny(std::string_view, const json::Value& v) { return v; }
std::vector<json::Value> ApplyCaseElems(std::string_view, std::vector<json::Value> elems) {
  return elems;
}
bool validDotPath(std::string_view) { return false; }

std::string Source(const BackendConfig&) { return {}; }
int elasticSourceCount(const BackendConfig&) { return 0; }
bool ValidESIndexName(std::string_view) { return false; }
std::optional<ElemMatchPath> MongoElemMatch(const Config&, std::string_view) { return std::nullopt; }
std::optional<std::string> ExtractPatternToken(std::string_view) { return std::nullopt; }

int64_t limitOr(int64_t value, int64_t def) { return value > 0 ? value : value == 0 ? def : 0; }
int64_t EffectiveMaxFilterNodes(const Policy& p) { return limitOr(p.MaxFilterNodes, 500); }
int64_t EffectiveMaxListLength(const Policy& p) { return limitOr(p.MaxListLength, 500); }
int64_t EffectiveMaxValueLength(const Policy& p) { return limitOr(p.MaxValueLength, 4096); }
int64_t EffectiveMaxRegexLength(const Policy& p) { return limitOr(p.MaxRegexLength, 256); }
int64_t EffectiveMaxSuggestCalls(const Policy& p) { return limitOr(p.MaxSuggestCalls, 10); }
ScopeKeys RequiredScopeKeys(const Policy&) { return {}; }

std::string Label(const ModelConfig&) { return "model"; }
bool IsEmptyModel(const ModelConfig& m) {
  return m.Provider.empty() && m.BaseURL.empty() && m.Model.empty();
}
int64_t EffectiveMaxRetries(const ModelConfig&) { return 2; }
bool EffectiveJSONMode(const ModelConfig& m) { return m.JSONMode.value_or(false); }
std::chrono::seconds EffectiveTimeout(const ModelConfig&) { return std::chrono::seconds(30); }
std::chrono::milliseconds EffectiveRetryBackoff(const ModelConfig&) {
  return std::chrono::milliseconds(250);
}
bool validEnvVarName(std::string_view) { return false; }

}  // namespace palimbra::config
