// LoginGuard: the failed-login guard of the IMAP service. Failures are
// counted by where they come from (an IPv4 address, or an IPv6 /64, which
// one host commonly holds whole) and by the name they tried. A source that
// has failed too often is refused whatever it tries; a name that has failed
// too often is refused only to sources that have failed themselves, and
// only slowed down for the rest; failures piling up across the service slow
// every login down but refuse none. So no guesser, however busy, can keep
// a user with the right password out.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/shared/clock.h"

namespace shared {

struct LoginLimits {
  size_t per_source = 10;  // failures of one source within the window refuse it
  Clock::duration source_window = std::chrono::seconds(300);
  size_t per_name = 10;  // failures for one name within the window
  Clock::duration name_window = std::chrono::seconds(300);
  size_t in_all = 100;  // failures of the whole service within its window
  Clock::duration all_window = std::chrono::seconds(60);
  // How long a login waits before its password is checked, when its name or
  // the whole service is under attack.
  Clock::duration slowdown = std::chrono::seconds(2);
};

// What the guard counts a client address under: an IPv4 address (also one
// written as IPv4-mapped IPv6) as itself, an IPv6 address by its /64,
// anything else as given.
std::string SourceKey(std::string_view address);

class LoginGuard {
 public:
  explicit LoginGuard(LoginLimits limits, NowFunc now = Clock::now);
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  // Before a password is checked: ErrTooManyAttempts when the attempt is
  // refused, else how long it should wait first (zero mostly).
  base::Result<Clock::duration> Check(std::string_view address, const std::string& name);

  // The outcome of an attempt. A success forgets the name's failures; the
  // source's stay, so logging in to one's own account between guesses at
  // others wins nothing.
  void Record(std::string_view address, const std::string& name, bool success);

  // Sources and names with failures still remembered.
  size_t KeyCount() const;

 private:
  // Failure times per key within one window; keys whose failures have all
  // aged out are dropped once a window.
  class Failures {
   public:
    Failures(size_t keep, Clock::duration window) : keep_(keep), window_(window) {}
    size_t Count(const std::string& key, Clock::time_point now);
    void Add(const std::string& key, Clock::time_point now);
    void Forget(const std::string& key) { times_.erase(key); }
    size_t Keys() const { return times_.size(); }

   private:
    void prune(Clock::time_point now);
    const size_t keep_;  // more failure times than this decide nothing more
    const Clock::duration window_;
    std::unordered_map<std::string, std::deque<Clock::time_point>> times_;
    Clock::time_point lastPrune_{};
  };

  const LoginLimits limits_;
  const NowFunc now_;
  mutable std::mutex mu_;  // guards the three below
  Failures bySource_;
  Failures byName_;
  Failures inAll_;
};

}  // namespace shared
