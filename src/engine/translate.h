// What a translation returns, and the record of each repaired attempt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "gen/gen.h"
#include "json/value.h"
#include "planner/planner.h"
#include "scope/scope.h"
#include "validate/errors.h"

namespace palimbra::engine {

// One failed attempt that was fed back to the model.
struct RepairRecord {
  int64_t Attempt = 0;
  planner::RepairKind Kind = planner::RepairKind::None;
  // The failure's full text, which was also the feedback sent to the model.
  std::string Message;
  // The validation findings of that attempt, when the failure held a list.
  std::vector<validate::ValidationError> Errors;
};

// {"attempt", "kind", "message", "errors"}; errors left out when empty.
json::Value ToJSON(const RepairRecord& r);

struct TranslateResult {
  // The model's tree as parsed, or the scoped tree when the engine returns
  // scoped trees.
  ast::Query AST;
  gen::Result Query;
  // The explanation of the scoped tree.
  std::string Explain;
  // The successful attempt's reply, complete.
  std::string Raw;
  std::vector<std::string> Warnings;
  // Failed attempts before the successful one.
  int64_t RepairAttempts = 0;
  // Label of the endpoint that answered; empty when the provider does not
  // name itself.
  std::string ProviderUsed;
  std::vector<RepairRecord> Repairs;
  std::vector<scope::ScopeFilter> Scope;
};

}  // namespace palimbra::engine
