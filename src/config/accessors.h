// Reading a loaded configuration: the settings that apply once defaults are
// taken into account, and lookups by name. Every accessor is a free function
// taking the record first; none of them can fail: unknown names and types
// fall back to neutral answers. Model blocks: config/model.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "config/backend_name.h"
#include "config/records.h"
#include "json/value.h"

namespace palimbra::config {

// ---------------------------------------------------------------------------
// Top level (Config)

// The field whose name equals `name` exactly, or nullptr.
const Field* FieldByName(const Config& cfg, std::string_view name);
// Whether `op` is one of the 19 operators of the query vocabulary, exactly.
bool IsKnownOperator(std::string_view op);
// Whether `type` is exactly one of the six field types.
bool ValidFieldType(std::string_view type);
// Whether a back-end key of the configuration names sql or mysql, exactly.
bool IsSQLBackend(std::string_view name);
// Whether a back-end key of the configuration names elasticsearch or
// opensearch, exactly.
bool IsElasticBackend(std::string_view name);
// The page size that runs: the tree's limit when given, else defaults.limit;
// with a positive defaults.maxLimit, never 0 ("no limit") and never above it.
int64_t effectiveLimit(const Config& cfg, const ast::Query& q);
// The offset: the tree's offset when given, else 0.
int64_t effectiveOffset(const ast::Query& q);

// ---------------------------------------------------------------------------
// Fields: capabilities, operators, case

// Default true.
bool EffectiveQueryable(const Field& f);
// Default true.
bool EffectiveFilterable(const Field& f);
// Default true for string fields, false for all other types.
bool EffectiveSearchable(const Field& f);
// Default false for array fields, true for all other types.
bool EffectiveSortable(const Field& f);
// Default true.
bool EffectiveReturnable(const Field& f);
// The field's own operator list when non-empty, else its type's defaults.
std::vector<std::string> EffectiveOperators(const Field& f);
// The type of the field's values: its type, or for an array field its
// itemType ("string" when empty). Validation, scope and every generator read
// values by it, so they must agree on it.
std::string_view ScalarTypeOf(const Field& f);
// Whether `op` is in EffectiveOperators(f), exactly.
bool AllowsOperator(const Field& f, std::string_view op);
// True for contains, startsWith, endsWith and regex.
bool IsTextSearchOperator(std::string_view op);
// Whether `value` is one of the field's enum values, exactly.
bool HasEnumValue(const Field& f, std::string_view value);
// mapping[backend] when non-empty, else the field name; unknown names map to
// themselves.
std::string PhysicalName(const Config& cfg, std::string_view field, BackendName backend);
// The same for the field already looked up (null for an unknown name).
std::string PhysicalName(const Field* f, std::string_view field, BackendName backend);
// The named field's valueCase; empty for unknown names.
std::string ValueCaseFor(const Config& cfg, std::string_view field);
// The named field's caseInsensitive; false for unknown names.
bool CaseInsensitiveFor(const Config& cfg, std::string_view field);
// The text in lower/upper case (full Unicode mapping) for "lower"/"upper";
// unchanged for any other valueCase.
std::string ApplyCase(std::string_view valueCase, std::string_view text);
// ApplyCase of a string value; any other value unchanged.
json::Value ApplyCaseAny(std::string_view valueCase, const json::Value& v);
// ApplyCaseAny of every element, positions kept; the list is returned as it
// came (moved, not copied) when valueCase is empty.
std::vector<json::Value> ApplyCaseElems(std::string_view valueCase, std::vector<json::Value> elems);

// ---------------------------------------------------------------------------
// Back ends

// The first non-empty of table, collection, index, name; empty when none.
std::string Source(const BackendConfig& b);
// The index-name rule, shared by indexes, aliases and routing targets.
bool ValidESIndexName(std::string_view name);

// The array path and the path inside it of a field that lives in a MongoDB
// array (elemMatch).
struct ElemMatchPath {
  std::string Array;
  std::string Rest;
};
// Set only for a registered field whose elemMatch is non-empty and whose mongo
// path continues past elemMatch + ".".
std::optional<ElemMatchPath> MongoElemMatch(const Config& cfg, std::string_view field);
// A routing rule's number value: decimal or exponent notation within the
// double range; nullopt for anything else (hexadecimal, infinities, NaN).
std::optional<double> ParseRoutingNumber(std::string_view s);
// The token of an index pattern with exactly one "{token}" placeholder.
std::optional<std::string> ExtractPatternToken(std::string_view pattern);

// ---------------------------------------------------------------------------
// Policy

// Default 500.
int64_t EffectiveMaxFilterNodes(const Policy& p);
// Default 500.
int64_t EffectiveMaxListLength(const Policy& p);
// Default 4096 bytes.
int64_t EffectiveMaxValueLength(const Policy& p);
// Default 256 bytes.
int64_t EffectiveMaxRegexLength(const Policy& p);
// Default 10.
int64_t EffectiveMaxSuggestCalls(const Policy& p);

// What the scope check must enforce.
struct ScopeKeys {
  std::vector<std::string> Keys;  // trimmed, in listed order (mode "fields")
  bool Required = false;          // some scope must be passed
};
ScopeKeys RequiredScopeKeys(const Policy& p);

}  // namespace palimbra::config
