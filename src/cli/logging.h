// Diagnostics set-up for one request: level choice, the JSON-lines logger
// with its fixed attributes, request ids, and the outcome line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cli/io.h"
#include "cli/protocol.h"
#include "failure/error.h"
#include "observe/logger.h"

namespace palimbra::cli {

failure::Result<observe::Level> parseLogLevel(std::string_view name);
// The first non-blank source decides: flag, then environment, then option.
failure::Result<observe::Level> resolveLogLevel(std::string_view flag, std::string_view env, std::string_view option);
observe::Logger newLogger(Sink* out, observe::Level level, std::string_view version);
inline observe::Logger discardLogger() { return observe::Logger(); }
// Whether the logger writes at any level. Attributes and observers for a
// logger that writes nothing are not worth building on every request.
inline bool logs(const observe::Logger& log) { return log.Enabled(observe::Level::Error); }
// Keeps ASCII letters, digits and - _ . : /, at most 128 of them.
std::string sanitizeRequestID(std::string_view id);
void logOutcome(const observe::Logger& log, const Response* resp, std::chrono::steady_clock::duration elapsed);

}  // namespace palimbra::cli
