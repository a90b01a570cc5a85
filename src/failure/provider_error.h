// The classified failure of a model call. It lives with the other failure
// kinds because the retry policy, the observation events and the diagnostics
// all read it, and none of them should depend on the HTTP clients.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "failure/error.h"

namespace palimbra::failure {

using ProviderErrorKind = std::string;

inline constexpr std::string_view kKindAuth = "AUTH";
inline constexpr std::string_view kKindQuota = "QUOTA";
inline constexpr std::string_view kKindRateLimit = "RATE_LIMIT";
inline constexpr std::string_view kKindModelNotFound = "MODEL_NOT_FOUND";
inline constexpr std::string_view kKindTimeout = "TIMEOUT";
inline constexpr std::string_view kKindUnavailable = "UNAVAILABLE";
inline constexpr std::string_view kKindTransport = "TRANSPORT";
inline constexpr std::string_view kKindBadResponse = "BAD_RESPONSE";
inline constexpr std::string_view kKindInvalidRequest = "INVALID_REQUEST";

// Kinds that waiting can cure: TIMEOUT, TRANSPORT, RATE_LIMIT, UNAVAILABLE.
bool Retryable(std::string_view kind);

struct ProviderError {
  ProviderErrorKind Kind;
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
