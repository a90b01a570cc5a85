// Internal to the provider subsystem: only its own files and its tests include it.
// When a failed model call is tried again, and how long to wait first. Only
// failures that waiting can cure are retried; a delay the endpoint asked for
// is honoured as it is; otherwise the delay doubles per attempt up to a cap
// and is spread with random jitter so that many clients do not return in
// step. No wait ever runs past the request's deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "failure/context.h"
#include "failure/error.h"
#include "failure/provider_error.h"
#include "provider/provider.h"

namespace palimbra::provider {

using Jitter = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)>;
// Blocks for a delay; false when the context ended first. Tests replace it
// with one that only records the delay.
using Sleeper = std::function<bool(const failure::Context&, std::chrono::nanoseconds)>;

inline constexpr std::chrono::milliseconds kDefaultRetryBackoff{250};
inline constexpr std::chrono::seconds kMaxRetryDelay{8};

// Half of d plus a uniformly random share of the other half: the result lies
// in the upper half, so backing off never collapses to nothing.
std::chrono::nanoseconds equalJitter(std::chrono::nanoseconds d);

struct retryPolicy {
  int64_t MaxRetries = 0;
  std::chrono::nanoseconds BaseDelay{0};
  Jitter jitter;  // absent: equalJitter
  Sleeper sleep;  // absent: the context's own timer

  using Attempt = std::function<failure::Result<ModelReply>(const failure::Context&, int64_t)>;

  // Runs attempt 0, 1, ... until one succeeds or the policy stops; the
  // error returned is always the last attempt's own.
  failure::Result<ModelReply> run(const failure::Context& ctx, const Attempt& attempt) const;
  // The delay before the next attempt, or nothing when there is none.
  std::optional<std::chrono::nanoseconds> shouldRetry(int64_t attempt, const failure::Error& err) const;
  std::chrono::nanoseconds delayFor(int64_t attempt, const failure::ProviderError* pe) const;
  // True when d elapsed and the call may go on; false at once when d would
  // end after the deadline.
  bool wait(const failure::Context& ctx, std::chrono::nanoseconds d) const;
};

}  // namespace palimbra::provider
