// The one pass that checks a freshly read configuration and builds its field
// index. The checks run in a fixed order and stop at the first failure, so a
// document with several problems reports them one load at a time, always in
// the same order.

#include <memory>
#include <utility>

#include "ast/ident.h"
#include "config/accessors.h"
#include "config/checks.h"
#include "config/load.h"
#include "config/records.h"
#include "text/quote.h"
#include "text/utf8.h"

namespace palimbra::config {

namespace {

using failure::Errorf;
using failure::Fail;
using failure::Status;

constexpr size_t kMaxDisplayName = 200;
constexpr size_t kMaxDescription = 500;
constexpr size_t kMaxValueHint = 1000;

bool IsSearchableString(const Field& f) { return f.Type == ast::kString && EffectiveSearchable(f); }

Status CheckField(const Field& f, size_t j) {
  if (f.Name.empty()) return Fail(Errorf("config: field #{} has no name", j));
  if (auto s = validateSQLMappings(f); !s) return s;
  if (!ValidFieldType(f.Type)) {
    return Fail(Errorf("config: field {} has invalid type {}", Q(f.Name), Q(f.Type)));
  }
  if (f.Type == ast::kEnum && f.Extra->Values.empty()) {
    return Fail(Errorf("config: enum field {} must list values", Q(f.Name)));
  }
  for (const std::string& op : f.Extra->Operators) {
    if (!IsKnownOperator(op)) {
      return Fail(Errorf("config: field {} lists unknown operator {}", Q(f.Name), Q(op)));
    }
  }
  if (auto s = validateFieldMetadata(f); !s) return s;
  if (auto s = validateCaseRules(f); !s) return s;
  if (auto s = validateKeywordMapping(f); !s) return s;
  if (auto s = validateMongoPaths(f); !s) return s;
  return validateElasticPaths(f);
}

}  // namespace

std::string Q(std::string_view s) { return text::Quote(s); }

Status validateSQLMappings(const Field& f) {
  for (const auto& [key, value] : f.Extra->Mapping) {
    if (!IsSQLBackend(key) || value.empty()) continue;
    if (!ast::ValidIdentPath(value)) {
      return Fail(
          Errorf("config: field {} has an invalid {} mapping {} (expected dot-separated letters, digits "
                 "and underscores, not starting with a digit)",
                 Q(f.Name), key, Q(value)));
    }
  }
  return {};
}

Status validateFieldMetadata(const Field& f) {
  if (f.Extra->DisplayName.size() > kMaxDisplayName) {
    return Fail(Errorf("config: field {} displayName is {} characters, over the {}-character limit", Q(f.Name),
                       f.Extra->DisplayName.size(), kMaxDisplayName));
  }
  if (f.Description.size() > kMaxDescription) {
    return Fail(Errorf("config: field {} description is {} characters, over the {}-character limit", Q(f.Name),
                       f.Description.size(), kMaxDescription));
  }
  if (f.Extra->ValueHint.size() > kMaxValueHint) {
    return Fail(Errorf("config: field {} valueHint is {} characters, over the {}-character limit", Q(f.Name),
                       f.Extra->ValueHint.size(), kMaxValueHint));
  }
  const bool searchable_string = IsSearchableString(f);
  if (!f.Extra->ValueHint.empty() && !searchable_string) {
    return Fail(
        Errorf("config: field {} declares valueHint but is not a searchable string field (type {}) — "
               "valueHint describes free-text content the model cannot otherwise see, so it only "
               "applies there",
               Q(f.Name), Q(f.Type)));
  }
  if (f.CustomField && TrimSpace(f.Description).empty()) {
    return Fail(
        Errorf("config: field {} is marked customField but has no description — a generically- or "
               "per-tenant-named field needs explicit context for the model to use it correctly",
               Q(f.Name)));
  }
  if (f.CustomField && searchable_string && TrimSpace(f.Extra->ValueHint).empty()) {
    return Fail(
        Errorf("config: field {} is marked customField and is a searchable free-text field, but has no "
               "valueHint — describe what this field typically contains so the model can use it",
               Q(f.Name)));
  }
  return {};
}

Status validateCaseRules(const Field& f) {
  if (!f.Extra->ValueCase.empty() && !validValueCase(f.Extra->ValueCase)) {
    return Fail(Errorf("config: field {} has invalid valueCase {} (allowed: {}, {}, or omit the key)", Q(f.Name),
                       Q(f.Extra->ValueCase), Q(kCaseLower), Q(kCaseUpper)));
  }
  if (!f.Extra->ValueCase.empty() && !carriesStrings(f)) {
    return Fail(
        Errorf("config: field {} declares valueCase {} but its values are not strings (type {}) — "
               "valueCase applies to string and enum fields, or arrays of them",
               Q(f.Name), Q(f.Extra->ValueCase), Q(f.Type)));
  }
  if (f.CaseInsensitive && f.Type != ast::kString) {
    return Fail(
        Errorf("config: field {} sets caseInsensitive but is type {} — caseInsensitive applies to string "
               "fields only (an enum's case belongs in its values list)",
               Q(f.Name), Q(f.Type)));
  }
  if (f.CaseInsensitive && !f.Extra->ValueCase.empty()) {
    return Fail(
        Errorf("config: field {} sets both caseInsensitive and valueCase {} — they solve the same "
               "mismatch from opposite ends and cannot both apply: valueCase forces one case, "
               "caseInsensitive matches any case",
               Q(f.Name), Q(f.Extra->ValueCase)));
  }
  return {};
}

Status validateKeywordMapping(const Field& f) {
  bool any = false;
  for (const auto& [key, value] : f.Extra->KeywordMapping) {
    if (!value.empty()) {
      any = true;
      break;
    }
  }
  if (!any) return {};
  if (!carriesStrings(f)) {
    return Fail(
        Errorf("config: field {} declares keywordMapping but its values are not strings (type {}) — "
               "keywordMapping applies to string and enum fields, or arrays of them",
               Q(f.Name), Q(f.Type)));
  }
  for (const auto& [key, value] : f.Extra->KeywordMapping) {
    if (value.empty() || validDotPath(value)) continue;
    return Fail(
        Errorf("config: field {} has an invalid {} keywordMapping {} (expected dot-separated segments, "
               "e.g. \"customerName.keyword\")",
               Q(f.Name), key, Q(value)));
  }
  return {};
}

failure::Result<std::shared_ptr<const Config>> Finalize(Config cfg) {
  if (TrimSpace(cfg.Entity).empty()) return Fail(failure::Error("config: entity is required"));
  if (cfg.Fields.empty()) return Fail(failure::Error("config: at least one field is required"));

  if (auto s = validateModelBlock(cfg.Model, "model"); !s) return Fail(s.error());
  for (size_t i = 0; i < cfg.Models.size(); ++i) {
    if (auto s = validateModelBlock(cfg.Models[i], fmt::format("models[{}]", i)); !s) {
      return Fail(s.error());
    }
  }
  for (const auto& [name, block] : cfg.Backends) {
    if (!IsSQLBackend(name)) continue;
    if (auto s = validateSQLSource(name, block); !s) return Fail(s.error());
  }

  cfg.fieldByName.Reset(cfg.Fields.size());
  for (size_t j = 0; j < cfg.Fields.size(); ++j) {
    const Field& f = cfg.Fields[j];
    if (auto s = CheckField(f, j); !s) return Fail(s.error());
    // A repeated name is reported only once the repeat's own checks pass.
    if (!cfg.fieldByName.Add(cfg.Fields, j)) {
      return Fail(Errorf("config: duplicate field {}", Q(f.Name)));
    }
  }

  for (const auto& [name, block] : cfg.Backends) {
    if (!IsElasticBackend(name)) continue;
    if (auto s = validateElasticSource(cfg, name, block); !s) return Fail(s.error());
  }
  if (auto s = validatePolicyRequires(cfg); !s) return Fail(s.error());
  if (auto s = validateRequiredScope(cfg.Policy); !s) return Fail(s.error());

  return std::make_shared<const Config>(std::move(cfg));
}

}  // namespace palimbra::config
