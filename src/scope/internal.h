// Internal to the scope subsystem: only its own files and its tests include it.
// Pieces of scope normalisation shared between its source files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/records.h"
#include "scope/scope.h"

namespace palimbra::scope {

// Checks the value of a filter on a configured field with the same rules
// and limits as values in query trees, at the path "scope.<key>". Returns the
// text of the findings ("scope.k: message; scope.k: message"), or nullopt
// when the value is acceptable. `kind` is the field's value type. The
// filter is unchanged afterwards (its value may move away and back).
std::optional<std::string> checkScopeAgainstConfig(const config::Config& cfg, const config::Field& field,
                                                   std::string_view kind, ScopeFilter& filter);

}  // namespace palimbra::scope
