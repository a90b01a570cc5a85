// The configuration document of one request: the entity, its fields, the
// back ends it can be queried on, the policy, paging defaults and the
// language-model endpoints.
//
// A Config is loaded once per request by ParseConfig, which reads the JSON
// strictly, checks it in one fixed order and stops at the first problem with
// one message. A loaded Config is immutable and handed out as
// shared_ptr<const Config>, so any number of readers may share it.
//
// Records are plain structs whose members carry the document's key names.
// Settings whose absence differs from false or 0 are std::optional and must be
// read through the accessor that applies their default. Every accessor is a
// free function taking the record first; none of them can fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "config/backend_name.h"
#include "config/chunked_list.h"
#include "config/compact_text.h"
#include "config/field_index.h"
#include "config/name_block.h"
#include "config/rare.h"
#include "config/type_name.h"
#include "failure/error.h"
#include "json/decode.h"
#include "json/reader.h"
#include "json/value.h"

namespace palimbra::config {

// ---------------------------------------------------------------------------
// Vocabulary

// Field types are the value-kind words of the query tree (ast::kString,
// ast::kNumber, ...), compared exactly.

// Back-end names: config/backend_name.h.

// valueCase values.
inline constexpr std::string_view kCaseLower = "lower";
inline constexpr std::string_view kCaseUpper = "upper";

// Routing strategies and date granularities, spelled exactly.
inline constexpr std::string_view kStrategyPattern = "pattern";
inline constexpr std::string_view kStrategyDate = "date";
inline constexpr std::string_view kStrategyRules = "rules";
inline constexpr std::string_view kStrategyIfElse = "ifElse";
inline constexpr std::string_view kGranularityYear = "YEAR";
inline constexpr std::string_view kGranularityMonth = "MONTH";
inline constexpr std::string_view kGranularityDay = "DAY";

// requiredScope modes.
inline constexpr std::string_view kScopeModeAny = "any";
inline constexpr std::string_view kScopeModeFields = "fields";

// Wire dialects of model endpoints.
inline constexpr std::string_view kProtocolOpenAI = "openai";
inline constexpr std::string_view kProtocolAnthropic = "anthropic";

// ---------------------------------------------------------------------------
// Records

// Inclusive numeric bounds of a field's values.
struct FieldValidators {
  std::optional<double> Min;
  std::optional<double> Max;
  friend bool operator==(const FieldValidators&, const FieldValidators&) = default;
};

// Settings most fields leave unset, held together out of line (Field::Extra).
struct FieldExtras {
  std::vector<std::string> Values;     // enum values (and of enum array items)
  std::string ItemType;                // array element type; empty means string
  std::vector<std::string> Operators;  // non-empty replaces the type's defaults
  std::string DisplayName;
  std::string ValueHint;
  std::map<std::string, std::string> Mapping;         // back-end name -> physical name/path
  std::string ElemMatch;                              // mongo: array holding the field
  std::string ValueCase;                              // "", "lower" or "upper"
  std::map<std::string, std::string> KeywordMapping;  // back-end name -> keyword path
  std::string NestedPath;                             // es/os: nested object path
  std::optional<FieldValidators> Validators;
  friend bool operator==(const FieldExtras&, const FieldExtras&) = default;
};

// Read the extras with `f.Extra->Values`; write them with
// `f.Extra.Mut().Values = ...`.
struct Field {
  std::string Name;
  TypeName Type;
  CompactText Description;
  Rare<FieldExtras> Extra;
  // Shown to the model only. Out of the extras block: configurations often
  // give every field a synonym and nothing else rare, and the block is
  // many times the size of one short name.
  NameBlock Synonyms;
  int64_t Priority = 0;
  std::optional<bool> Queryable;   // read via EffectiveQueryable
  std::optional<bool> Filterable;  // read via EffectiveFilterable
  std::optional<bool> Searchable;  // read via EffectiveSearchable
  std::optional<bool> Sortable;    // read via EffectiveSortable
  std::optional<bool> Returnable;  // read via EffectiveReturnable
  bool CustomField = false;
  bool CaseInsensitive = false;
  bool RoutingField = false;
  bool Indexed = false;
  friend bool operator==(const Field&, const Field&) = default;
};

// One condition of a routing rule or branch. Value is always a JSON string.
struct RoutingCondition {
  std::string Field;
  std::string Operator;
  std::string Value;
};

struct IndexRule {
  RoutingCondition When;
  std::vector<std::string> Indexes;
  int64_t Priority = 0;
};

struct IndexBranch {
  std::optional<RoutingCondition> If;
  bool Else = false;
  std::vector<std::string> Indexes;
};

// The `routing` block of an elasticsearch/opensearch back end.
struct IndexRouting {
  std::string Strategy;
  std::string Field;
  std::string IndexPattern;
  std::string Granularity;
  std::vector<IndexRule> Rules;
  std::vector<IndexBranch> Branches;
  std::vector<std::string> Default;
};

struct BackendConfig {
  std::string Table;
  std::string Collection;
  std::string Index;
  std::string Name;
  std::vector<std::string> Indexes;
  std::string Alias;
  std::optional<IndexRouting> Routing;
  // SQL back ends: quote every table and column segment as written, for
  // schemas whose names only match when quoted (mixed case made by ORMs).
  bool QuoteIdentifiers = false;
};

struct RequirementTrigger {
  std::string Field;
  std::vector<std::string> Operators;  // empty: any operator fires
};

struct FieldRequirement {
  RequirementTrigger When;
  std::vector<std::string> RequireAlsoOneOf;
  std::string Message;  // replaces the default violation message when non-empty
};

struct RequiredScope {
  std::string Mode;                 // "any" or "fields"
  std::vector<std::string> Fields;  // scope keys for mode "fields"
};

// Numeric limits: 0 means the default, negative means no limit; read them via
// the Effective* accessors (MaxNestingDepth is read as written).
struct Policy {
  int64_t MaxNestingDepth = 0;
  std::vector<std::string> DenyRegexOn;
  std::vector<std::string> AllowRegexOn;
  int64_t MaxFilterNodes = 0;
  int64_t MaxListLength = 0;
  int64_t MaxValueLength = 0;
  int64_t MaxRegexLength = 0;
  int64_t MaxSuggestCalls = 0;
  std::vector<FieldRequirement> Requires;
  std::optional<config::RequiredScope> RequiredScope;
};

// One language-model endpoint. APIKeyEnv names an environment variable; the
// key itself never enters the configuration.
struct ModelConfig {
  std::string Provider;
  std::string BaseURL;
  std::string Model;
  std::string APIKeyEnv;
  double Temperature = 0;
  int64_t MaxTokens = 0;
  std::string Protocol;
  int64_t TimeoutSeconds = 0;
  std::optional<int64_t> MaxRetries;  // read via EffectiveMaxRetries
  int64_t RetryBackoffMs = 0;
  std::optional<bool> JSONMode;  // read via EffectiveJSONMode
  // Ask the endpoint to decode under the configuration's schema; jsonMode
  // then only matters where the endpoint refuses the schema.
  bool StructuredOutput = false;
};

// Paging defaults; 0 means none. Not checked at load time.
struct Defaults {
  int64_t Limit = 0;
  int64_t MaxLimit = 0;
};

struct Config {
  std::string Entity;
  int64_t Version = 0;
  ModelConfig Model;                // absent: an empty block
  std::vector<ModelConfig> Models;  // further endpoints, in fallback order
  std::map<std::string, BackendConfig> Backends;
  std::vector<Field> Fields;  // declared order is significant
  config::Defaults Defaults;
  config::Policy Policy;

  // Built by loading.
  FieldIndex fieldByName;
};

// ---------------------------------------------------------------------------
// Loading

// Reads and checks a configuration document (the first JSON value of
// `bytes`). Fails with "parse config: ..." when the JSON does not decode
// strictly, or with the first failed check's "config: ..." message.
failure::Result<std::shared_ptr<const Config>> ParseConfig(std::string_view bytes);

// Decodes the field records of a configuration while its document is being
// read (hand it to json::ParseFirst), so that the records of a long field
// list and the document values they come from never all exist at once.
// `at` holds the keys that lead from the document's root to the
// configuration: none for a configuration document, {"config"} in a request.
// The result is exactly what decoding the finished document would give.
class FieldPrefetch final : public json::ElementSink {
 public:
  explicit FieldPrefetch(std::vector<std::string> at) : at_(std::move(at)) {}
  bool Wants(std::span<const std::string> keys) override;
  void Take(uint32_t list, json::Value&& element) override;
  void Reset() override { lists_.clear(); }

  // Hands over the records of the list the reader numbered `list`, and its
  // first decoding problem, if any, to `d`. The records move: a second claim
  // of the same list fails rather than finding it empty.
  void Claim(uint32_t list, json::Decoder& d, std::vector<Field>& out);

 private:
  struct List {
    ChunkedList<Field> fields;
    std::optional<failure::Error> error;
    bool claimed = false;
  };
  std::vector<std::string> at_;
  std::vector<List> lists_;  // by list number - 1
};

// The same from an already parsed document. JSON null behaves as the text
// "null" does (nothing decoded, so the entity check fails). `fields` is the
// prefetch the document was read with, if any.
failure::Result<std::shared_ptr<const Config>> ParseConfigValue(const json::Value& doc,
                                                                FieldPrefetch* fields = nullptr);

// Runs the load-time checks on a Config built in code and builds its field
// index; any existing index is discarded. Mostly for tests of other parts.
failure::Result<std::shared_ptr<const Config>> Finalize(Config cfg);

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

// ---------------------------------------------------------------------------
// Model blocks

// "provider/model", else model, provider, baseURL, else "model". A baseURL
// is shown without its user information: credentials written into a URL
// must not reach messages, results or logs.
std::string Label(const ModelConfig& m);
// The user information of a URL ("user:secret" in https://user:secret@host/),
// or empty when it has none.
std::string_view UserInfo(std::string_view url);
// The URL with its user information and the "@" after it removed.
std::string WithoutUserInfo(std::string_view url);
// The URL as messages and labels show it: without user information, query
// string or fragment (endpoints that take a key in the query string would
// otherwise have it repeated in every transport error).
std::string ShownURL(std::string_view url);
// provider, baseURL and model all empty.
bool IsEmptyModel(const ModelConfig& m);
// maxRetries when present and >= 0; 0 when negative; 2 when absent.
int64_t EffectiveMaxRetries(const ModelConfig& m);
// jsonMode when present, else false.
bool EffectiveJSONMode(const ModelConfig& m);
// Ceilings of the two durations below, far beyond any real setting, so that
// callers can convert them to nanoseconds and add them to a clock reading
// without overflowing.
inline constexpr int64_t kMaxTimeoutSeconds = 1'000'000'000;
inline constexpr int64_t kMaxRetryBackoffMs = 1'000'000'000'000;
// timeoutSeconds when >= 1 (at most kMaxTimeoutSeconds), else 30 s; the
// Anthropic client uses 60 s itself when timeoutSeconds is below 1.
std::chrono::seconds EffectiveTimeout(const ModelConfig& m);
// retryBackoffMs when >= 1 (at most kMaxRetryBackoffMs), else 250 ms.
std::chrono::milliseconds EffectiveRetryBackoff(const ModelConfig& m);

}  // namespace palimbra::config
