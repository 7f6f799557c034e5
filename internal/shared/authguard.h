// AuthGuard: the failed-login guard of a login service. A login name is
// refused after too many recent failures, and every name is refused while
// failures pile up across the whole service. It counts only what Record is
// told; Check never counts. Names whose failures have all aged out are
// forgotten at most a window later, so the guard's memory follows the recent
// failure rate, not every name ever tried.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/shared/clock.h"

namespace shared {

// The two answers a login service gives for a refused login, told apart by
// their kinds (kUnauthenticated, kRateLimited), so a wrapped copy still
// matches and a look-alike text from elsewhere does not.
base::Error ErrInvalidCredentials();  // "invalid credentials"
base::Error ErrTooManyAttempts();     // "too many failed attempts, try again later"
bool IsInvalidCredentials(const base::Error& error);
bool IsTooManyAttempts(const base::Error& error);

class AuthGuard {
 public:
  // maxFails failures of one key within window block that key; maxGlob
  // failures of all keys within globWin block every key.
  AuthGuard(int maxFails, Clock::duration window, int maxGlob, Clock::duration globWin,
            NowFunc now = Clock::now);

  AuthGuard(const AuthGuard&) = delete;
  AuthGuard& operator=(const AuthGuard&) = delete;

  // Nothing when an attempt for the key may go ahead, else ErrTooManyAttempts.
  base::Result<void> Check(const std::string& key);

  // The outcome of an attempt that Check let through. A success forgets the
  // key's failures (the global count keeps them).
  void Record(const std::string& key, bool success);

  // Names with failures still remembered.
  size_t KeyCount() const;

  // One login decided under the guard: the attempt is checked, waits for
  // its turn, and is checked again. Only a few logins of a guard hold a turn
  // (compare a password, Record) at once, so a burst of guesses is judged by
  // the failures recorded before each one instead of all passing Check
  // together and paying for a slow hash apiece; a refused attempt never
  // waits.
  class Attempt {
   public:
    Attempt(AuthGuard& guard, const std::string& key);
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    // Nothing when the attempt may go ahead, else ErrTooManyAttempts.
    const base::Result<void>& Allowed() const { return allowed_; }

   private:
    AuthGuard& guard_;
    base::Result<void> allowed_;
    bool holds_turn_ = false;
  };

 private:
  // Forgets every name without a failure inside the window, once a window.
  void pruneLocked(Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> fails_;
  std::deque<Clock::time_point> global_;
  Clock::time_point lastPrune_;
  const size_t maxFails_;
  const Clock::duration window_;
  const size_t maxGlob_;
  const Clock::duration globWin_;
  const NowFunc now_;

  std::mutex turnMu_;
  std::condition_variable turnFreed_;
  unsigned turns_ = 0;
  const unsigned maxTurns_;
};

}  // namespace shared
