// RateLimiter: a sliding-window count of accepted events per key (a client
// address, or one fixed key for a total). A refused event is not counted, so
// a key that keeps trying gets in again as soon as its oldest accepted event
// leaves the window. A background task forgets keys that have gone idle.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/shared/clock.h"

namespace shared {

class RateLimiter {
 public:
  // Allows `max` events per key within any `window`.
  RateLimiter(int max, Clock::duration window, NowFunc now = Clock::now);
  // Stops the cleanup task if it runs.
  ~RateLimiter();

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True, and the event is counted, when the key is under its limit.
  bool Allow(const std::string& key);

  // Starts the background task that runs Sweep every CleanupPeriod(window);
  // does nothing while one runs.
  void StartCleanup();
  // Stops the task and waits for it to end; harmless when none runs. A later
  // StartCleanup starts a new one.
  void Stop();

  // Forgets every key without an event inside the window.
  void Sweep();

  // How many keys are remembered.
  size_t KeyCount() const;

  // Twice the window, but at least a minute: idle keys cost little memory,
  // so there is no point waking more often.
  static Clock::duration CleanupPeriod(Clock::duration window);

 private:
  void cleanupLoop(std::stop_token stop);
  void sweepLocked(Clock::time_point now);

  mutable std::mutex mu_;
  std::condition_variable_any tick_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> entries_;
  const Clock::duration window_;
  const size_t max_;
  const NowFunc now_;
  std::jthread cleanup_;  // joinable while the cleanup task runs
};

}  // namespace shared
