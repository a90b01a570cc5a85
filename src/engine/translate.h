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
  scope::ScopeFilters Scope;
};

}  // namespace palimbra::engine
