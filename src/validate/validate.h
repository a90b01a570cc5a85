// Validation of a query tree against the configuration and its policy.
//
// This is the gate before anything is generated: for callers' trees and for
// every model answer in the repair loop. It never stops at the first
// problem; it walks the whole tree and reports every finding in a fixed
// order: query-level checks (version, entity), the filter depth first (a
// node's own findings before its children's, children in list order), then
// select, then sort, then paging. Only a structurally clean tree is checked
// against the cross-field policy requirements.
//
// Trees from callers and models are hostile: the filter walk uses an
// explicit stack and builds a node's path only when it reports a finding, so
// time and memory stay linear in the tree and nesting depth never touches the
// call stack.
#pragma once

#include <vector>

#include "ast/ast.h"
#include "config/records.h"
#include "failure/error.h"
#include "validate/errors.h"

namespace palimbra::validate {

// Success when the tree is acceptable. Otherwise an error carrying either a
// ValidationErrors payload (every structural finding; text = its Error()) or,
// when there is no structural finding, a policy::PolicyViolationError payload
// (text = its Message). A null `query` gives the single finding
// malformed_ast at "$" ("query is nil").
failure::Status Validate(const ast::Query* query, const config::Config& cfg);
failure::Status Validate(const ast::Query& query, const config::Config& cfg);

// The structural findings alone, in order, without the policy check.
std::vector<ValidationError> StructuralErrors(const ast::Query* query, const config::Config& cfg);

}  // namespace palimbra::validate
