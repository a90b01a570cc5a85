// Operation dispatch for translate, generate and validate, and the helpers
// that turn engine results and errors into responses.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/op.h"
#include "cli/protocol.h"
#include "engine/engine.h"
#include "failure/error.h"
#include "gen/gen.h"
#include "json/value.h"
#include "validate/errors.h"

namespace palimbra::cli {

// The failure response for an operation's error, with details for
// validation and policy failures.
Response classify(const OpText& op, const failure::Error& err);
// The same; a validation list that no other error shares is moved into the
// details instead of copied (a list can be megabytes).
Response classify(const OpText& op, failure::Error&& err);
std::vector<Detail> detailsFrom(const validate::ValidationErrors& errs);
std::vector<Detail> detailsFrom(validate::ValidationErrors&& errs);
// The request's back end, or "sql" when it is blank.
std::string effectiveBackend(const std::string& backend);
// Copies a generation result into a response.
void fillQuery(Response& r, gen::Result&& g);

}  // namespace palimbra::cli
