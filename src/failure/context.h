// The request's deadline. One request runs on one thread, so a deadline is a
// plain value: whoever waits checks it and stops early with
// ErrDeadlineExceeded in the error chain.
#pragma once

#include <chrono>

#include "failure/error.h"

namespace palimbra::failure {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline at all.
  Context() = default;
  explicit Context(Clock::time_point deadline) : has_deadline_(true), deadline_(deadline) {}
  static Context WithTimeout(std::chrono::milliseconds d) { return Context(Clock::now() + d); }

  bool has_deadline() const { return has_deadline_; }
  Clock::time_point deadline() const { return deadline_; }
  bool Expired() const { return has_deadline_ && Clock::now() >= deadline_; }
  // Time left, never negative; a large value when there is no deadline.
  Clock::duration Remaining() const {
    if (!has_deadline_) return std::chrono::hours(24 * 365);
    auto left = deadline_ - Clock::now();
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
  }
  // The deadline error, wrapping the ErrDeadlineExceeded identity.
  static Error DeadlineError() { return Error(ErrDeadlineExceeded); }

 private:
  bool has_deadline_ = false;
  Clock::time_point deadline_{};
};

}  // namespace palimbra::failure
