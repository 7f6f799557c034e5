// Context carries a deadline and a stop token through every blocking call.
// A child context never outlives its parent: its deadline is the earlier of
// the two, and it shares the parent's stop token unless given its own.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "internal/base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline, a stop token that never fires.
  static Context Background() { return Context(); }

  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithStopToken(std::stop_token token) const;

  bool HasDeadline() const { return deadline_.has_value(); }
  // Clock::time_point::max() when there is no deadline.
  Clock::time_point Deadline() const { return deadline_.value_or(Clock::time_point::max()); }
  // Time left until the deadline, never negative; a very long time without one.
  Clock::duration Remaining() const;
  const std::stop_token& StopToken() const { return stop_; }

  // The reason this context is finished, or nothing while work may go on.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

 private:
  std::optional<Clock::time_point> deadline_;
  std::stop_token stop_;
};

// The errors a finished context reports.
Error DeadlineExceeded();
Error Canceled();

}  // namespace base
