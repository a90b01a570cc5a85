// The front end's observer of engine and provider events: one diagnostic line
// per event, with the response code and the concrete type of any error. It
// lives with the front end because naming errors needs validation and
// policy, which the model clients must not link.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "failure/error.h"
#include "observe/event.h"
#include "observe/logger.h"

namespace palimbra::cli {

// The log level and message for an event.
std::pair<observe::Level, std::string_view> LogLevelFor(const observe::Event& e);

// An observer writing one line per event to `log`; no observer without one.
observe::Observer LogObserver(const observe::Logger* log);

// The concrete type of an error, as the error_type attribute names it.
std::string errorTypeName(const failure::Error& e);

}  // namespace palimbra::cli
