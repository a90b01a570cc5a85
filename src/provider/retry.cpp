/*
 * Repeats a model call until it succeeds or the policy gives up. run makes the attempt and hands a
 * failure to shouldRetry, which takes its delay from delayFor; wait then blocks for that long.
 * Whichever of these declines ends the loop with the latest error. The only state shared between
 * calls is the jitter generator.
 */
#include "provider/retry.h"

#include <mutex>
#include <random>

namespace palimbra::provider {

std::chrono::nanoseconds equalJitter(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  int64_t half = d.count() / 2;
  // A delay of 1 ns halves to 0, and the distribution below would get the invalid range 0 to -1.
  if (half == 0) return d;
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, half - 1);
  int64_t extra;
  {
    std::lock_guard<std::mutex> lock(mu);
    extra = dist(rng);
  }
  return std::chrono::nanoseconds(half + extra);
}

failure::Result<ModelReply> retryPolicy::run(const failure::Context& ctx, const Attempt& attempt) const {
  std::optional<failure::Error> last;
  for (int64_t n = 0;; ++n) {
    if (auto done = ctx.Err()) return failure::Fail(last ? *last : *done);
    auto r = attempt(ctx, n);
    if (r) return r;
    last = r.error();
    auto delay = shouldRetry(n, *last);
    if (!delay) return failure::Fail(*last);
    if (!wait(ctx, *delay)) return failure::Fail(*last);
  }
}

std::optional<std::chrono::nanoseconds> retryPolicy::shouldRetry(int64_t attempt, const failure::Error& err) const {
  // Attempts count from 0, so MaxRetries = 2 allows three calls in all.
  if (attempt >= MaxRetries) return std::nullopt;
  const failure::ProviderError* pe = failure::asProviderError(err);
  if (pe == nullptr || !pe->Retryable()) return std::nullopt;
  return delayFor(attempt, pe);
}

std::chrono::nanoseconds retryPolicy::delayFor(int64_t attempt, const failure::ProviderError* pe) const {
  if (pe != nullptr && pe->RetryAfter > std::chrono::nanoseconds::zero()) return pe->RetryAfter;
  std::chrono::nanoseconds d = BaseDelay;
  if (d < std::chrono::nanoseconds(1)) d = kDefaultRetryBackoff;
  const std::chrono::nanoseconds cap = kMaxRetryDelay;
  if (d >= cap) d = cap;
  for (int64_t i = 0; i < attempt && d < cap; ++i) {
    // Testing against half the cap keeps the doubling from overshooting: 250 ms reaches 4 s after
    // four rounds, and the fifth gives exactly 8 s.
    d = d >= cap / 2 ? cap : d * 2;
  }
  return jitter ? jitter(d) : equalJitter(d);
}

bool retryPolicy::wait(const failure::Context& ctx, std::chrono::nanoseconds d) const {
  if (d <= std::chrono::nanoseconds::zero()) return !ctx.Done();
  if (ctx.HasDeadline() && ctx.Remaining() < d) return false;
  if (sleep) return sleep(ctx, d) && !ctx.Done();
  return ctx.Sleep(d);
}

}  // namespace palimbra::provider
