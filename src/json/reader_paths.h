// Internal to json and its tests: the two readers behind ParseFirst and
// SkipValue.
#pragma once

#include <optional>
#include <string_view>

#include "failure/error.h"
#include "json/reader.h"

namespace palimbra::json {

// The direct reader: the document of a text it fully understands, or
// nullopt for anything else (an error of any kind, nesting past kMaxDepth),
// which the full reader then reads from the start. The sink may have taken
// elements by then.
std::optional<ParseResult> parseDirect(std::string_view text, ElementSink* sink);

// The full reader, built on an event reader: every text, with the error
// descriptions ParseFirst promises.
failure::Result<ParseResult> parseFull(std::string_view text, ElementSink* sink);

// The same pair behind SkipValue: the direct scan gives up on anything it
// cannot decide as the event reader would (see reader.cpp).
std::optional<size_t> skipDirect(std::string_view text);
failure::Result<size_t> skipFull(std::string_view text);

}  // namespace palimbra::json
