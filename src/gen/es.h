// Internal to the gen subsystem: only its own files and its tests include it.
// Search requests for the two search back ends, `elasticsearch` and
// `opensearch`: one builder that takes the back-end name, which selects the
// configuration block and the fields' mappings and becomes the result's
// back end. Comparisons go into bool queries (filter for AND, should for OR,
// must_not for NOT); the indexes come from index resolution and routing.
#pragma once

#include <string>
#include <string_view>

#include "config/backend_name.h"
#include "config/records.h"
#include "gen/gen.h"

namespace palimbra::gen {

// The search request of `query` for back end `backend`. Result.Doc holds
// method, index, path, sourceType, query, and sort, _source, size and from
// when they apply.
failure::Result<Result> generateES(config::BackendName backend, const ast::Query& query, const config::Config& cfg,
                                   const GenOptions& opts);

// The text of a wildcard query that matches `s` literally: backslash,
// asterisk and question mark each get a backslash in front.
std::string esEscapeWildcard(std::string_view s);

class ESGenerator final : public Generator {
 public:
  config::BackendName Backend() const override;
  failure::Result<Result> Generate(const ast::Query& query, const config::Config& cfg,
                                   const GenOptions& opts) const override;
};

class OpenSearchGenerator final : public Generator {
 public:
  config::BackendName Backend() const override;
  failure::Result<Result> Generate(const ast::Query& query, const config::Config& cfg,
                                   const GenOptions& opts) const override;
};

}  // namespace palimbra::gen
