// Load-time checks of the policy block: cross-field requirements and the
// required scope.

#include <string>
#include <unordered_set>

#include "ast/ident.h"
#include "config/accessors.h"
#include "config/checks.h"
#include "config/records.h"

namespace palimbra::config {

using failure::Errorf;
using failure::Fail;
using failure::Status;

// An absent block returns the default result, and a present one always sets Required. Keys are
// filled only in fields mode, so mode any comes back as required with no names. Each key is
// trimmed just as validateRequiredScope trims it: " org.id " is both checked and returned as
// "org.id".
ScopeKeys RequiredScopeKeys(const Policy& p) {
  if (!p.RequiredScope) return {};
  ScopeKeys out;
  out.Required = true;
  if (p.RequiredScope->Mode == kScopeModeFields) {
    out.Keys.reserve(p.RequiredScope->Fields.size());
    for (const std::string& k : p.RequiredScope->Fields) out.Keys.emplace_back(TrimSpace(k));
  }
  return out;
}

// Stops at the first problem, taking requirements in configuration order; labels count from zero,
// so the second entry reads policy.requires[1]. An empty when.operators list passes, because its
// loop has nothing to check.
Status validatePolicyRequires(const Config& cfg) {
  const std::vector<FieldRequirement>& reqs = cfg.Policy.Requires;
  for (size_t i = 0; i < reqs.size(); ++i) {
    const FieldRequirement& r = reqs[i];
    std::string label = fmt::format("policy.requires[{}]", i);
    if (r.When.Field.empty()) return Fail(Errorf("config: {}.when.field is required", label));
    if (FieldByName(cfg, r.When.Field) == nullptr) {
      return Fail(Errorf("config: {}.when references field {}, which is not registered", label, Q(r.When.Field)));
    }
    for (const std::string& op : r.When.Operators) {
      if (!IsKnownOperator(op)) {
        return Fail(Errorf("config: {}.when.operators lists unknown operator {}", label, Q(op)));
      }
    }
    // The loop below accepts an empty list without looking at anything, so it has to be refused
    // here.
    if (r.RequireAlsoOneOf.empty()) {
      return Fail(Errorf("config: {}.requireAlsoOneOf must list at least one field", label));
    }
    for (const std::string& name : r.RequireAlsoOneOf) {
      if (FieldByName(cfg, name) == nullptr) {
        return Fail(Errorf("config: {}.requireAlsoOneOf references field {}, which is not registered", label, Q(name)));
      }
    }
  }
  return {};
}

Status validateRequiredScope(const Policy& p) {
  if (!p.RequiredScope) return {};
  const RequiredScope& rs = *p.RequiredScope;
  if (rs.Mode == kScopeModeFields) {
    if (rs.Fields.empty()) {
      return Fail(
          Errorf("config: policy.requiredScope.mode is {}, so \"fields\" must list at least one scope key "
                 "(use mode {} to require a scope without naming keys)",
                 Q(kScopeModeFields), Q(kScopeModeAny)));
    }
    // Holds views rather than copies, so the text behind each key must outlive the set.
    std::unordered_set<std::string_view> seen;
    seen.reserve(rs.Fields.size());
    for (size_t i = 0; i < rs.Fields.size(); ++i) {
      std::string label = fmt::format("policy.requiredScope.fields[{}]", i);
      // Trimming comes before the checks, so a blank entry counts as empty and "org" followed by "
      // org" fails at index 1 as a repeat.
      std::string_view key = TrimSpace(rs.Fields[i]);
      if (key.empty()) {
        return Fail(Errorf("config: {} is empty; every entry must name a scope key", label));
      }
      if (!ast::ValidIdentPath(key)) {
        return Fail(
            Errorf("config: {} is {}, which is not a valid scope key; a scope key is one or more "
                   "dot-separated identifiers (letters, digits and underscores, not starting with a "
                   "digit)",
                   label, Q(rs.Fields[i])));
      }
      if (!seen.insert(key).second) {
        return Fail(Errorf("config: {} repeats scope key {}; list it once", label, Q(key)));
      }
    }
    return {};
  }
  if (rs.Mode == kScopeModeAny) {
    // RequiredScopeKeys does not pass these names on in this mode, so they are refused instead of
    // being dropped silently.
    if (!rs.Fields.empty()) {
      return Fail(
          Errorf("config: policy.requiredScope.mode is {}, which ignores the {} name(s) in \"fields\"; "
                 "use mode {} to require those names, or remove them",
                 Q(kScopeModeAny), rs.Fields.size(), Q(kScopeModeFields)));
    }
    return {};
  }
  // Reached by any other mode, an empty one included.
  return Fail(
      Errorf("config: policy.requiredScope.mode is {}; it must be {} (a scope must be passed) or {} "
             "(these scope keys must be passed)",
             Q(rs.Mode), Q(kScopeModeAny), Q(kScopeModeFields)));
}

}  // namespace palimbra::config
