// Internal to the draft subsystem: only its own files and its tests include it.
// The readers of the sources that need no server: a sample of MongoDB
// documents and a search index mapping.
#pragma once

#include <string>
#include <string_view>

#include "config/backend_name.h"
#include "draft/draft.h"
#include "failure/error.h"
#include "json/value.h"

namespace palimbra::draft {

// What one Extended JSON value is, as the export tool writes it in either
// its canonical or its relaxed form.
enum class ValueKind { Null, String, Number, Boolean, Date, Document, Array, Other };
ValueKind KindOf(const json::Value& v);

// The value with its Extended JSON wrappers read: ObjectIds as their hex
// text, dates as RFC 3339 texts in UTC, numbers as numbers; what has no
// plain form (binary, regular expressions, timestamps) becomes null.
json::Value PlainValue(const json::Value& v);

// A draft from a sample of one document per line (blank lines are skipped).
// `label` names the sample in messages.
failure::Result<Draft> DraftMongo(std::string_view sample, std::string_view label, std::string_view collection,
                                  const Options& opt);

// A draft from the body of an index-mapping answer for `backend`
// (elasticsearch or opensearch).
failure::Result<Draft> DraftSearch(std::string_view mapping, std::string_view label, config::BackendName backend,
                                   std::string_view index, const Options& opt);

}  // namespace palimbra::draft
