// Internal to the gen subsystem: only its own files and its tests include it.
// Parameterised SELECT statements for the two SQL back ends: `sql`
// (PostgreSQL syntax, $1 placeholders) and `mysql` (? placeholders, JSON
// list operands). Both run one builder over a small dialect record. Values
// only ever travel as bound arguments; the text holds nothing but checked,
// quoted identifiers, fixed keywords and placeholders.
#pragma once

#include <string>

#include "config/backend_name.h"
#include "config/records.h"
#include "gen/gen.h"

namespace palimbra::gen {

class SQLGenerator final : public Generator {
 public:
  config::BackendName Backend() const override;
  failure::Result<Result> Generate(const ast::Query& query, const config::Config& cfg,
                                   const GenOptions& opts) const override;
};

class MySQLGenerator final : public Generator {
 public:
  config::BackendName Backend() const override;
  failure::Result<Result> Generate(const ast::Query& query, const config::Config& cfg,
                                   const GenOptions& opts) const override;
};

}  // namespace palimbra::gen
