// The classified failure of a model call. It lives with the other failure
// kinds because the retry policy, the observation events and the diagnostics
// all read it, and none of them should depend on the HTTP clients.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "failure/error.h"
#include "text/word_table.h"

namespace palimbra::failure {

// What went wrong with a model call. The words appear in messages and
// events; everything else switches on the kind.
enum class ProviderErrorKind : uint8_t {
  Auth,
  Quota,
  RateLimit,
  ModelNotFound,
  Timeout,
  Unavailable,
  Transport,
  BadResponse,
  InvalidRequest,
};

inline constexpr std::array<std::string_view, 9> kProviderErrorKindWords = {
    "AUTH",        "QUOTA",     "RATE_LIMIT",   "MODEL_NOT_FOUND", "TIMEOUT",
    "UNAVAILABLE", "TRANSPORT", "BAD_RESPONSE", "INVALID_REQUEST",
};

constexpr std::string_view Word(ProviderErrorKind k) { return kProviderErrorKindWords[static_cast<size_t>(k)]; }

// The kind a word names, exactly; nullopt otherwise.
constexpr std::optional<ProviderErrorKind> ParseProviderErrorKind(std::string_view w) {
  return text::ExactWord<ProviderErrorKind>(kProviderErrorKindWords, w);
}

// Kinds that waiting can cure: TIMEOUT, TRANSPORT, RATE_LIMIT, UNAVAILABLE.
bool Retryable(ProviderErrorKind kind);

struct ProviderError {
  // A call that failed without a reply the client could read is a
  // transport failure until classified otherwise.
  ProviderErrorKind Kind = ProviderErrorKind::Transport;
  int Status = 0;        // HTTP status; 0 when there was none or it is beside the point
  std::string Provider;  // the client's provider identifier
  std::string Model;
  std::string Detail;  // already redacted
  std::optional<failure::Error> Err;
  std::chrono::nanoseconds RetryAfter{0};  // what the endpoint asked for; 0 when nothing

  // "provider[ P][ (M)]: KIND[ [HTTP n]][: detail]"
  std::string Error() const;
  bool Retryable() const { return failure::Retryable(Kind); }
};

// The error value carrying `pe`: its text is pe.Error(), pe.Err stays
// reachable as its cause.
failure::Error newProviderError(ProviderError pe);

// The ProviderError inside an error's chain, or nullptr.
const ProviderError* asProviderError(const failure::Error& err);

}  // namespace palimbra::failure
