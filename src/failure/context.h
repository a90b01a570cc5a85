// The request's deadline and its cancellation. One request runs on one
// thread, so a deadline is a plain value: whoever waits checks it and stops
// early with ErrDeadlineExceeded in the error chain. Cancellation is the one
// thing another thread may do to a request (a signal handler's helper, a
// test), so it is shared state behind a lock that every copy of the context
// sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "failure/error.h"

namespace palimbra::failure {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline at all.
  Context() = default;
  explicit Context(Clock::time_point deadline) : has_deadline_(true), deadline_(deadline) {}
  static Context WithTimeout(std::chrono::milliseconds d) { return Context(Clock::now() + d); }

  // A copy that can be cancelled; copies of the result share the
  // cancellation. Any earlier cancellation state is replaced.
  Context WithCancel() const {
    Context c = *this;
    c.cancel_ = std::make_shared<CancelState>();
    return c;
  }
  // Cancels every copy made from the same WithCancel; without one, nothing.
  void Cancel() const {
    if (!cancel_) return;
    {
      std::lock_guard<std::mutex> lock(cancel_->mu);
      cancel_->canceled = true;
    }
    cancel_->cv.notify_all();
  }
  bool Canceled() const {
    if (!cancel_) return false;
    std::lock_guard<std::mutex> lock(cancel_->mu);
    return cancel_->canceled;
  }

  bool HasDeadline() const { return has_deadline_; }
  Clock::time_point deadline() const { return deadline_; }
  bool Expired() const { return has_deadline_ && Clock::now() >= deadline_; }
  bool Done() const { return Canceled() || Expired(); }
  // Why the context is done: cancellation wins over expiry, as it is the
  // caller's explicit word. Empty while the context is live.
  std::optional<Error> Err() const {
    if (Canceled()) return Error(ErrCanceled);
    if (Expired()) return DeadlineError();
    return std::nullopt;
  }
  // Time left, never negative; a large value when there is no deadline.
  Clock::duration Remaining() const {
    if (!has_deadline_) return std::chrono::hours(24 * 365);
    auto left = deadline_ - Clock::now();
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
  }
  // Blocks for d, or until the deadline passes or the context is cancelled,
  // whichever comes first. True only when d elapsed with the context live.
  bool Sleep(Clock::duration d) const {
    Clock::time_point until = Clock::now() + d;
    bool cut = has_deadline_ && deadline_ < until;
    Clock::time_point wake = cut ? deadline_ : until;
    if (!cancel_) {
      std::this_thread::sleep_until(wake);
    } else {
      std::unique_lock<std::mutex> lock(cancel_->mu);
      if (cancel_->cv.wait_until(lock, wake, [&] { return cancel_->canceled; })) return false;
    }
    return !cut && !Done();
  }
  // The deadline error, wrapping the ErrDeadlineExceeded identity.
  static Error DeadlineError() { return Error(ErrDeadlineExceeded); }

 private:
  struct CancelState {
    std::mutex mu;
    std::condition_variable cv;
    bool canceled = false;
  };

  bool has_deadline_ = false;
  Clock::time_point deadline_{};
  std::shared_ptr<CancelState> cancel_;
};

}  // namespace palimbra::failure
