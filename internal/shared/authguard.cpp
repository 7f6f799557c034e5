/*
 * Limits login attempts by counting failures in sliding time windows: one deque of failure times
 * per key, plus one shared by all keys, both guarded by mu_. Check only reads and ages out the
 * counts. Record adds a failure, or clears the key on success, so a caller checks first and
 * records the outcome afterwards. Attempt wraps that order with a turn counter guarded by turnMu_,
 * so at most maxTurns_ attempts hold a turn at once.
 */
#include "internal/shared/authguard.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

namespace shared {
namespace {

constexpr std::string_view kInvalidCredentials = "invalid credentials";
constexpr std::string_view kTooManyAttempts = "too many failed attempts, try again later";

// Removes times at or before cutoff, so a failure exactly one window old no longer counts: with a
// 5-minute window, a failure at t is gone from a Check at t+5min.
void dropUpTo(std::deque<Clock::time_point>& times, Clock::time_point cutoff) {
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
}

// Negative limits clamp to zero, and a zero limit refuses every key, since any count satisfies
// size >= 0.
size_t count(int n) { return static_cast<size_t>(std::max(n, 0)); }

}  // namespace

base::Error ErrInvalidCredentials() {
  return base::Error(std::string(kInvalidCredentials), base::ErrorKind::kUnauthenticated);
}
base::Error ErrTooManyAttempts() {
  return base::Error(std::string(kTooManyAttempts), base::ErrorKind::kRateLimited);
}

bool IsInvalidCredentials(const base::Error& error) {
  return error.Is(base::ErrorKind::kUnauthenticated);
}
bool IsTooManyAttempts(const base::Error& error) { return error.Is(base::ErrorKind::kRateLimited); }

AuthGuard::AuthGuard(int maxFails, Clock::duration window, int maxGlob, Clock::duration globWin,
                     NowFunc now)
    : maxFails_(count(maxFails)),
      window_(window),
      maxGlob_(count(maxGlob)),
      globWin_(globWin),
      now_(std::move(now)),
      // One hash per core at a time keeps the machine answering meanwhile.
      maxTurns_(std::max(2u, std::thread::hardware_concurrency())) {
  lastPrune_ = now_();
}

AuthGuard::Attempt::Attempt(AuthGuard& guard, const std::string& key)
    : guard_(guard), allowed_(guard.Check(key)) {
  // A refused attempt takes no turn, so holds_turn_ stays false and the destructor gives nothing
  // back.
  if (!allowed_) return;
  {
    std::unique_lock lock(guard_.turnMu_);
    guard_.turnFreed_.wait(lock, [this] { return guard_.turns_ < guard_.maxTurns_; });
    ++guard_.turns_;
  }
  holds_turn_ = true;
  // Failures recorded while it waited count.
  allowed_ = guard_.Check(key);
}

AuthGuard::Attempt::~Attempt() {
  if (!holds_turn_) return;
  {
    std::lock_guard lock(guard_.turnMu_);
    --guard_.turns_;
  }
  guard_.turnFreed_.notify_one();
}

void AuthGuard::pruneLocked(Clock::time_point now) {
  // Runs at most once per window, so most calls skip the scan of the whole map.
  if (now - lastPrune_ < window_) return;
  lastPrune_ = now;
  const Clock::time_point cutoff = now - window_;
  // Failure times are in order, so the newest is at the back.
  std::erase_if(fails_, [&](const auto& entry) {
    return entry.second.empty() || entry.second.back() <= cutoff;
  });
}

size_t AuthGuard::KeyCount() const {
  std::lock_guard lock(mu_);
  return fails_.size();
}

base::Result<void> AuthGuard::Check(const std::string& key) {
  std::lock_guard lock(mu_);
  const Clock::time_point t = now_();
  pruneLocked(t);
  dropUpTo(global_, t - globWin_);
  if (global_.size() >= maxGlob_) return base::Fail(ErrTooManyAttempts());
  size_t recent = 0;
  if (const auto it = fails_.find(key); it != fails_.end()) {
    dropUpTo(it->second, t - window_);
    recent = it->second.size();
    // A key whose failures have all aged out is not worth keeping.
    if (recent == 0) fails_.erase(it);
  }
  if (recent >= maxFails_) return base::Fail(ErrTooManyAttempts());
  return {};
}

void AuthGuard::Record(const std::string& key, bool success) {
  std::lock_guard lock(mu_);
  if (success) {
    fails_.erase(key);
    return;
  }
  const Clock::time_point t = now_();
  pruneLocked(t);
  auto& times = fails_[key];
  dropUpTo(times, t - window_);
  times.push_back(t);
  dropUpTo(global_, t - globWin_);
  global_.push_back(t);
}

}  // namespace shared
