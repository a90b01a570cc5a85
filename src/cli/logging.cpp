/*
 * Picks the log level of a request, builds the logger that writes to a sink, cleans request ids
 * and writes the closing line about how the request ended. Level choice goes from resolveLogLevel
 * through parseLogLevel, and the result is what newLogger expects. logOutcome reads only the
 * response's success flag, code and message, so it can run once the response is final.
 */
#include "cli/logging.h"

#include <fmt/format.h>

#include "text/casefold.h"
#include "text/quote.h"
#include "text/space.h"

namespace palimbra::cli {

failure::Result<observe::Level> parseLogLevel(std::string_view name) {
  std::string n = text::ToLower(text::TrimSpace(name));
  if (n == "debug") return observe::Level::Debug;
  if (n == "info") return observe::Level::Info;
  if (n == "warn" || n == "warning") return observe::Level::Warn;
  if (n == "error") return observe::Level::Error;
  if (n == "off" || n == "none" || n == "silent") return observe::Level::Off;
  // Quotes the name as given, not the trimmed, lowercased copy, so the user sees their own input.
  return failure::Fail(
      failure::Errorf("unknown log level {} (expected one of: off, error, warn, info, debug)", text::Quote(name)));
}

failure::Result<observe::Level> resolveLogLevel(std::string_view flag, std::string_view env, std::string_view option) {
  const std::pair<std::string_view, std::string_view> sources[] = {
      {"--log-level", flag}, {"PALIMBRA_LOG_LEVEL", env}, {"options.logLevel", option}};
  for (const auto& [source, value] : sources) {
    // A blank value counts as not set. With flag " ", environment "Warning" and option "debug",
    // the environment decides and the level is Warn.
    if (text::TrimSpace(value).empty()) continue;
    auto level = parseLogLevel(value);
    // A bad value ends the search with an error naming its source; it does not fall through to the
    // next one.
    if (!level)
      return failure::Fail(failure::Wrap(fmt::format("{}: {}", source, level.error().message()), level.error()));
    return level;
  }
  return observe::Level::Off;
}

namespace {
std::vector<observe::Attr> FixedAttrs(std::string_view version) {
  return {observe::Str("library", observe::kLibrary), observe::Str("language", observe::kLanguage),
          observe::Str("version", version)};
}
}  // namespace

observe::Logger newLogger(Sink* out, observe::Level level, std::string_view version) {
  // The logger holds the bare `out` pointer, so the sink must outlive the logger.
  return observe::Logger([out](std::string_view line) { out->Write(line); }, level, FixedAttrs(version));
}

std::string sanitizeRequestID(std::string_view id) {
  std::string out;
  size_t i = 0;
  while (i < id.size() && out.size() < 128) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    // No byte of a non-ASCII character is kept. The lead byte gives the expected length, and the
    // count stops early at a byte that is no continuation, so ASCII after a truncated character
    // survives: C3 A9 is skipped whole, while C3 followed by 'a' skips one byte and keeps the 'a'.
    if (c >= 0x80) {
      // Skip the whole multi-byte character (or one stray byte).
      size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      size_t k = 1;
      while (k < n && i + k < id.size() && (static_cast<unsigned char>(id[i + k]) & 0xC0) == 0x80) ++k;
      i += k;
      continue;
    }
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == ':' || c == '/';
    if (keep) out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

void logOutcome(const observe::Logger& log, const Response* resp, std::chrono::steady_clock::duration elapsed) {
  // Cuts to whole milliseconds, so 1.9 ms is logged as 1.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  auto dur = observe::Int("duration_ms", ms);
  if (resp == nullptr) {
    log.Log(observe::Level::Error, "request produced no response",
            {dur, observe::Str("error_code", outcome::Word(outcome::Code::Internal))});
    return;
  }
  if (resp->Success) {
    log.Log(observe::Level::Info, "request completed", {dur, observe::Str("outcome", "ok")});
  } else if (resp->Code == outcome::Word(outcome::Code::UnsupportedRequest)) {
    log.Log(observe::Level::Info, "request refused",
            {dur, observe::Str("outcome", "refusal"), observe::Str("error_code", resp->Code)});
  } else if (resp->Code == outcome::Word(outcome::Code::PolicyViolation)) {
    log.Log(observe::Level::Info, "request rejected by policy",
            {dur, observe::Str("outcome", "policy_violation"), observe::Str("error_code", resp->Code)});
  } else {
    // Codes other than the two above land here, the one branch that logs the response's message.
    log.Log(observe::Level::Error, "request failed",
            {dur, observe::Str("outcome", "error"), observe::Str("error_code", resp->Code),
             observe::Str("error", resp->Message)});
  }
}

}  // namespace palimbra::cli
