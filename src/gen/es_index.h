// Internal to the gen subsystem: only its own files and its tests include it.
// Which indexes an Elasticsearch or OpenSearch request searches: the back-end
// entry's index, alias or index list, or what its routing block derives from
// the query. Routing never widens a search: whatever the query leaves open
// falls back to the block's configured default indexes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ast/ast.h"
#include "config/backend_name.h"
#include "config/records.h"
#include "failure/error.h"
#include "text/time.h"

namespace palimbra::gen {

// How the indexes of a request were found.
inline constexpr std::string_view kDirectIndex = "DIRECT_INDEX";
inline constexpr std::string_view kMultipleIndex = "MULTIPLE_INDEX";
inline constexpr std::string_view kAlias = "ALIAS";
inline constexpr std::string_view kBusinessRuleIndex = "BUSINESS_RULE_INDEX";

// The most index names one date range may expand to. Beyond it the request
// line grows past what servers accept, and falling back to the default
// indexes would quietly search the wrong data.
inline constexpr size_t kMaxDatePartitions = 1000;

struct ESIndexResolution {
  std::vector<std::string> Indexes;
  std::string SourceType;
};

// The indexes that back end `backend` searches for `query`, and how they
// were found. Only routing can fail.
failure::Result<ESIndexResolution> resolveESIndex(const ast::Query& query, const config::Config& cfg,
                                                  config::BackendName backend, text::Instant now);

// The indexes that a routing block's strategy selects for `query`.
failure::Result<std::vector<std::string>> resolveBusinessRuleIndex(const ast::Query& query, const config::Config& cfg,
                                                                   const config::IndexRouting& routing,
                                                                   text::Instant now);

// The comparisons on exactly `field` that every match must satisfy: found
// at the root and inside AND nodes only, in tree order.
std::vector<const ast::Condition*> collectRoutingConditions(const ast::Query& query, std::string_view field);

// The one routing comparison of `field` when there is exactly one, with an
// equality or ordering operator and a non-array value.
struct RoutingValue {
  ast::Operator Operator;
  const ast::Value* Value;
};
std::optional<RoutingValue> singleRoutingValue(const ast::Query& query, std::string_view field);

// The two texts of the one `between` comparison on `field`.
std::optional<std::pair<std::string, std::string>> betweenRoutingValue(const ast::Query& query, std::string_view field);

// The text a routing value contributes to an index name: numbers in plain
// decimal (never exponent form), strings and enum words unchanged.
std::optional<std::string> patternLiteral(const ast::Value& v);

// `pattern` with the first "{token}" replaced by `literal`.
std::string substituteToken(std::string_view pattern, std::string_view token, std::string_view literal);

// The start of the calendar period (DAY, MONTH, or YEAR for any other word)
// that holds `t`, in UTC.
text::Instant truncateTo(text::Instant t, std::string_view granularity);

// One index name per calendar period from `from` to `to` (either order), in
// ascending date order. `field` only names the routing field in messages.
failure::Result<std::vector<std::string>> expandDatePartitions(text::Instant from, text::Instant to,
                                                               std::string_view granularity, std::string_view pattern,
                                                               std::string_view field = "");

// Whether a configured routing condition holds for `query`. Fails only for
// a configured value that cannot be read as the field's type.
failure::Result<bool> evalRoutingCondition(const ast::Query& query, const config::Config& cfg,
                                           const config::RoutingCondition& cond, text::Instant now);

bool compareTime(text::Instant q, std::string_view op, text::Instant r);
bool compareFloat(double q, std::string_view op, double r);

}  // namespace palimbra::gen
