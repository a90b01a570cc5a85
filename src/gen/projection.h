// Internal to the gen subsystem: only its own files and its tests include it.
// Which fields a query returns. Every back end applies one rule: the query's
// select list when it has one, otherwise the returnable fields, and nothing
// to project when every field is returnable; only the way each back end
// writes the names differs.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "config/records.h"
#include "failure/error.h"

namespace palimbra::gen {

// The names to project, in order, or nothing when every field would be
// returned anyway. Fails when the configuration leaves no field returnable;
// `backend` names the back end in that message. The names point into `q`
// and `cfg`.
failure::Result<std::optional<std::vector<std::string_view>>> ProjectedNames(std::string_view backend,
                                                                             const ast::Query& q,
                                                                             const config::Config& cfg);

}  // namespace palimbra::gen
