// The records of one request's configuration document: the entity, its
// fields, the back ends it can be queried on, the policy, paging defaults and
// the language-model endpoints (loading: config/load.h; reading them:
// config/accessors.h and config/model.h).
//
// Records are plain structs whose members carry the document's key names.
// Settings whose absence differs from false or 0 are std::optional and must be
// read through the accessor that applies their default. The words a member
// may hold are written here, next to the record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/field_index.h"
#include "config/type_name.h"
#include "mem/compact_text.h"
#include "mem/name_block.h"
#include "mem/rare.h"

namespace palimbra::config {

// ---------------------------------------------------------------------------
// Vocabulary

// Field types are kFieldTypeWords (config/type_name.h), the value-kind words
// of the query tree, compared exactly. Back-end names: config/backend_name.h.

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
  mem::CompactText Description;
  mem::Rare<FieldExtras> Extra;
  // Shown to the model only. Out of the extras block: configurations often
  // give every field a synonym and nothing else rare, and the block is
  // many times the size of one short name.
  mem::NameBlock Synonyms;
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

}  // namespace palimbra::config
