/*
 * Picks the field names a query returns, with three outcomes for callers to tell apart: a list to
 * write out, no value when nothing needs narrowing (SQL then writes *), or an error.
 */
#include "gen/projection.h"

#include "config/accessors.h"

namespace palimbra::gen {

failure::Result<std::optional<std::vector<std::string_view>>> ProjectedNames(std::string_view backend,
                                                                             const ast::Query& q,
                                                                             const config::Config& cfg) {
  std::vector<std::string_view> names;
  if (!q.Select.empty()) {
    // Order and duplicates stay as the query wrote them.
    names.assign(q.Select.begin(), q.Select.end());
    return names;
  }
  bool excluded = false;
  for (const config::Field& f : cfg.Fields) {
    if (config::EffectiveReturnable(f))
      names.push_back(f.Name);
    else
      excluded = true;
  }
  // Tested before the empty check, so a configuration without fields yields no value, not the
  // error.
  if (!excluded) return std::nullopt;
  if (names.empty()) {
    return failure::Fail(
        failure::Errorf("generate {}: no returnable fields: the config marks every field returnable:false, "
                        "so the projection would be empty",
                        backend));
  }
  return names;
}

}  // namespace palimbra::gen
