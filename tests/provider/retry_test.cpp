#include "provider/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "failure/provider_error.h"

namespace palimbra::provider {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

failure::Error kindError(failure::ProviderErrorKind kind, nanoseconds retryAfter = 0ns) {
  failure::ProviderError pe;
  pe.Kind = kind;
  pe.RetryAfter = retryAfter;
  return failure::newProviderError(pe);
}

// A policy whose jitter is the identity and whose timer only records.
struct Recorded {
  std::vector<nanoseconds> waits;
  retryPolicy policy(int64_t retries, nanoseconds base) {
    return retryPolicy{retries, base, [](nanoseconds d) { return d; },
                       [this](const failure::Context&, nanoseconds d) {
                         waits.push_back(d);
                         return true;
                       }};
  }
};

TEST(RetryDelay, DoublesUpToTheCapAndHonoursRetryAfter) {
  retryPolicy p{5, 1s, [](nanoseconds d) { return d; }, nullptr};
  std::vector<nanoseconds> got;
  for (int64_t a = 0; a < 6; ++a) got.push_back(p.delayFor(a, nullptr));
  EXPECT_EQ(got, (std::vector<nanoseconds>{1s, 2s, 4s, 8s, 8s, 8s}));

  retryPolicy dflt{2, 0ns, [](nanoseconds d) { return d; }, nullptr};
  EXPECT_EQ(dflt.delayFor(0, nullptr), 250ms);
  EXPECT_EQ(dflt.delayFor(1, nullptr), 500ms);
  retryPolicy huge{2, 100s, [](nanoseconds d) { return d; }, nullptr};
  EXPECT_EQ(huge.delayFor(0, nullptr), 8s);

  failure::ProviderError pe;
  pe.Kind = failure::ProviderErrorKind::Unavailable;
  pe.RetryAfter = 3s;
  retryPolicy halve{2, 1s, [](nanoseconds d) { return d / 2; }, nullptr};
  EXPECT_EQ(halve.delayFor(4, &pe), 3s);  // neither grown nor jittered
}

TEST(EqualJitter, StaysInTheUpperHalf) {
  EXPECT_EQ(equalJitter(0ns), 0ns);
  EXPECT_EQ(equalJitter(-5ns), 0ns);
  EXPECT_EQ(equalJitter(1ns), 1ns);
  for (int i = 0; i < 200; ++i) {
    nanoseconds j = equalJitter(250ms);
    EXPECT_GE(j, 125ms);
    EXPECT_LT(j, 250ms);
  }
}

TEST(ShouldRetry, OnlyCurableKindsWithinTheBudget) {
  Recorded r;
  retryPolicy p = r.policy(2, 10ms);
  for (failure::ProviderErrorKind k :
       {failure::ProviderErrorKind::Timeout, failure::ProviderErrorKind::Transport,
        failure::ProviderErrorKind::RateLimit, failure::ProviderErrorKind::Unavailable}) {
    EXPECT_TRUE(p.shouldRetry(0, kindError(k)).has_value()) << failure::Word(k);
    EXPECT_FALSE(p.shouldRetry(2, kindError(k)).has_value()) << failure::Word(k);
  }
  for (failure::ProviderErrorKind k :
       {failure::ProviderErrorKind::Auth, failure::ProviderErrorKind::Quota, failure::ProviderErrorKind::ModelNotFound,
        failure::ProviderErrorKind::BadResponse, failure::ProviderErrorKind::InvalidRequest}) {
    EXPECT_FALSE(p.shouldRetry(0, kindError(k)).has_value()) << failure::Word(k);
  }
  EXPECT_FALSE(p.shouldRetry(0, failure::Error("plain")).has_value());
  // A hint wrapped around the error does not hide its kind.
  failure::Error wrapped = failure::Wrap("hint", kindError(failure::ProviderErrorKind::RateLimit));
  EXPECT_TRUE(p.shouldRetry(0, wrapped).has_value());
}

TEST(RetryRun, ReturnsTheLastAttemptsErrorAfterTheBudget) {
  Recorded r;
  retryPolicy p = r.policy(2, 100ms);
  int calls = 0;
  auto res = p.run(failure::Context(), [&](const failure::Context&, int64_t n) -> failure::Result<ModelReply> {
    EXPECT_EQ(n, calls);
    ++calls;
    return failure::Fail(
        kindError(failure::ProviderErrorKind::Unavailable).WithCause(failure::Errorf("attempt {}", n)));
  });
  ASSERT_FALSE(res);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(res.error().causes().back().message(), "attempt 2");
  EXPECT_EQ(r.waits, (std::vector<nanoseconds>{100ms, 200ms}));
}

TEST(RetryRun, StopsOnSuccessAndOnNonRetryable) {
  Recorded r;
  retryPolicy p = r.policy(5, 1ms);
  int calls = 0;
  auto ok = p.run(failure::Context(), [&](const failure::Context&, int64_t n) -> failure::Result<ModelReply> {
    ++calls;
    if (n < 1) return failure::Fail(kindError(failure::ProviderErrorKind::RateLimit));
    return ModelReply{"done", "", {}, ""};
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Text, "done");
  EXPECT_EQ(calls, 2);

  calls = 0;
  auto auth = p.run(failure::Context(), [&](const failure::Context&, int64_t) -> failure::Result<ModelReply> {
    ++calls;
    return failure::Fail(kindError(failure::ProviderErrorKind::Auth));
  });
  EXPECT_FALSE(auth);
  EXPECT_EQ(calls, 1);

  Recorded none;
  retryPolicy zero = none.policy(0, 1ms);
  calls = 0;
  auto once = zero.run(failure::Context(), [&](const failure::Context&, int64_t) -> failure::Result<ModelReply> {
    ++calls;
    return failure::Fail(kindError(failure::ProviderErrorKind::Unavailable));
  });
  EXPECT_FALSE(once);
  EXPECT_EQ(calls, 1);
}

TEST(RetryRun, DeadlineShorterThanTheDelayEndsAtOnce) {
  Recorded r;
  retryPolicy p = r.policy(3, 2s);
  auto ctx = failure::Context::WithTimeout(1s);
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  auto res = p.run(ctx, [&](const failure::Context&, int64_t) -> failure::Result<ModelReply> {
    ++calls;
    return failure::Fail(kindError(failure::ProviderErrorKind::Unavailable, 2s));
  });
  EXPECT_FALSE(res);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(r.waits.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(res.error().message(), "provider: UNAVAILABLE");
}

TEST(RetryRun, DoneContextBeforeTheFirstAttempt) {
  Recorded r;
  retryPolicy p = r.policy(3, 1ms);
  auto ctx = failure::Context::WithTimeout(-1ms);
  int calls = 0;
  auto res = p.run(ctx, [&](const failure::Context&, int64_t) -> failure::Result<ModelReply> {
    ++calls;
    return ModelReply{};
  });
  ASSERT_FALSE(res);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(res.error().Is(failure::ErrDeadlineExceeded));
}

TEST(RetryWait, RealTimerIsCutByCancellation) {
  retryPolicy p{3, 1ms, nullptr, nullptr};
  EXPECT_TRUE(p.wait(failure::Context(), 0ns));
  EXPECT_FALSE(p.wait(failure::Context::WithTimeout(-1ms), 0ns));
  EXPECT_TRUE(p.wait(failure::Context(), 5ms));

  auto ctx = failure::Context().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  int calls = 0;
  auto res = p.run(ctx, [&](const failure::Context&, int64_t) -> failure::Result<ModelReply> {
    ++calls;
    return failure::Fail(kindError(failure::ProviderErrorKind::Unavailable, 10s));
  });
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(res);
  EXPECT_EQ(calls, 1);
  // The last attempt's error, not the cancellation.
  EXPECT_FALSE(res.error().Is(failure::ErrCanceled));
  EXPECT_NE(failure::asProviderError(res.error()), nullptr);
}

}  // namespace
}  // namespace palimbra::provider
