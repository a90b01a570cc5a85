// Internal to the gen subsystem: only its own files and its tests include it.
// MongoDB find requests: the collection, a filter document, a projection, a
// sort, a limit and a skip, returned as one document in Result.Doc. The
// program never talks to a server; a driver on the caller's side runs it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/backend_name.h"
#include "config/records.h"
#include "gen/gen.h"
#include "json/value.h"

namespace palimbra::gen {

class MongoGenerator final : public Generator {
 public:
  config::BackendName Backend() const override;
  failure::Result<Result> Generate(const ast::Query& query, const config::Config& cfg,
                                   const GenOptions& opts) const override;
};

// How the documents of one AND node are combined. They are exposed to the
// subsystem's tests because their results decide what a driver receives,
// and each step has cases that a whole tree reaches only awkwardly.

// One document when no two children share a key (implicit AND), else an
// "$and" list of all of them. Element matches on one array are folded first.
json::Value mergeAnd(std::vector<json::Value> docs);

// Folds every { A: { "$elemMatch": D } } on the same array A into the place
// of the first one, so that one element has to satisfy all of them.
std::vector<json::Value> foldElemMatches(std::vector<json::Value> docs);

// The inner documents of several element matches as one document; keys that
// cannot be combined go to an "$and" list, so no condition is ever dropped.
json::Value mergeElemDocs(std::vector<json::Value> docs);

// Two operator documents ({ "$gt": 5 } and { "$lt": 9 }) as one, or nothing
// when either is not an operator document or they share an operator.
std::optional<json::Value> mergeOperatorDocs(const json::Value& a, const json::Value& b);

}  // namespace palimbra::gen
