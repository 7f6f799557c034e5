#include "internal/shared/ratelimit.h"

#include <algorithm>
#include <utility>

namespace shared {
namespace {

// Drops the times not strictly later than the cutoff; times are oldest first.
void dropUpTo(std::deque<Clock::time_point>& times, Clock::time_point cutoff) {
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
}

}  // namespace

RateLimiter::RateLimiter(int max, Clock::duration window, NowFunc now)
    : window_(window), max_(static_cast<size_t>(std::max(max, 0))), now_(std::move(now)) {}

RateLimiter::~RateLimiter() { Stop(); }

bool RateLimiter::Allow(const std::string& key) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  auto& times = entries_[key];
  dropUpTo(times, now - window_);
  if (times.size() >= max_) return false;
  times.push_back(now);
  return true;
}

Clock::duration RateLimiter::CleanupPeriod(Clock::duration window) {
  return std::max<Clock::duration>(2 * window, std::chrono::seconds(60));
}

void RateLimiter::StartCleanup() {
  std::lock_guard lock(mu_);
  if (cleanup_.joinable()) return;
  cleanup_ = std::jthread([this](std::stop_token stop) { cleanupLoop(stop); });
}

void RateLimiter::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    task = std::move(cleanup_);
    task.request_stop();
  }
  // Joined outside the lock: the task takes the same lock for its sweep.
}

void RateLimiter::cleanupLoop(std::stop_token stop) {
  const Clock::duration period = CleanupPeriod(window_);
  std::unique_lock lock(mu_);
  for (;;) {
    // Waits one period, or less when stopped; the wait gives up the lock.
    tick_.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested()) return;
    sweepLocked(now_());
  }
}

void RateLimiter::Sweep() {
  std::lock_guard lock(mu_);
  sweepLocked(now_());
}

void RateLimiter::sweepLocked(Clock::time_point now) {
  const Clock::time_point cutoff = now - window_;
  std::erase_if(entries_, [&](const auto& entry) {
    return entry.second.empty() || entry.second.back() <= cutoff;
  });
}

size_t RateLimiter::KeyCount() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace shared
