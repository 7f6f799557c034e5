// The clock that the limiter and the login guard read. The daemon uses the
// monotonic clock, so windows are not disturbed when the wall clock is set;
// tests hand in a clock they move by hand.
#pragma once

#include <chrono>
#include <functional>

namespace shared {

using Clock = std::chrono::steady_clock;
using NowFunc = std::function<Clock::time_point()>;

// A clock that moves only when told to, for tests of time windows. It must
// outlive whatever was given its Func, and is moved from one thread only.
class ManualClock {
 public:
  Clock::time_point Now() const { return now_; }
  void Set(Clock::time_point t) { now_ = t; }
  void Advance(Clock::duration d) { now_ += d; }
  NowFunc Func() {
    return [this] { return now_; };
  }

 private:
  // Far from the epoch, so that subtracting a window never underflows.
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1000);
};

}  // namespace shared
