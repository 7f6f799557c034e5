/*
 * Counts failed logins in three sliding windows: per source key, per tried name, and one for the
 * whole service. Check turns those counts into a refusal, a wait or a go-ahead, and Record adds
 * each failure to all three, both under one mutex.
 */
#include "internal/shared/loginguard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>

#include "internal/shared/authguard.h"

namespace shared {
namespace {

// The whole service's failures are kept under this one key.
const std::string kAllKey;

}  // namespace

// inet_pton with AF_INET6 rejects dotted IPv4, so plain IPv4 returns unchanged. A v4-mapped
// address becomes its last four bytes. Other IPv6 keeps its first eight bytes plus "/64", so
// 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64.
std::string SourceKey(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char v4[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4);
    return v4;
  }
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), uint8_t{0});
  char prefix[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &v6, prefix, sizeof prefix);
  return std::string(prefix) + "/64";
}

// Drops this key's times at or before now minus the window, and erases a key left empty so that
// KeyCount stops counting it.
size_t LoginGuard::Failures::Count(const std::string& key, Clock::time_point now) {
  prune(now);
  const auto it = times_.find(key);
  if (it == times_.end()) return 0;
  auto& times = it->second;
  while (!times.empty() && times.front() <= now - window_) times.pop_front();
  if (times.empty()) {
    times_.erase(it);
    return 0;
  }
  return times.size();
}

void LoginGuard::Failures::Add(const std::string& key, Clock::time_point now) {
  prune(now);
  auto& times = times_[key];
  while (!times.empty() && times.front() <= now - window_) times.pop_front();
  times.push_back(now);
  // Keeps at most keep_ times; callers compare only with the limit, so older times beyond it would
  // change no answer.
  if (times.size() > keep_) times.pop_front();
}

void LoginGuard::Failures::prune(Clock::time_point now) {
  // A sweep runs at most once per window, so most calls pay only this time check.
  if (now - lastPrune_ < window_) return;
  lastPrune_ = now;
  // Times are in order, so a key's newest failure is at the back.
  std::erase_if(times_, [&](const auto& entry) {
    return entry.second.empty() || entry.second.back() <= now - window_;
  });
}

LoginGuard::LoginGuard(LoginLimits limits, NowFunc now)
    : limits_(limits),
      now_(std::move(now)),
      bySource_(limits.per_source, limits.source_window),
      byName_(limits.per_name, limits.name_window),
      inAll_(limits.in_all, limits.all_window) {}

// The source limit is checked first, so a refused source is refused whatever name it tries.
base::Result<Clock::duration> LoginGuard::Check(std::string_view address, const std::string& name) {
  const std::string source = SourceKey(address);
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  const size_t sourceFailures = bySource_.Count(source, now);
  if (sourceFailures >= limits_.per_source) return base::Fail(ErrTooManyAttempts());
  if (byName_.Count(name, now) >= limits_.per_name) {
    // The name is being guessed at: only a source that has not failed may
    // still try it, and slowly.
    if (sourceFailures > 0) return base::Fail(ErrTooManyAttempts());
    return limits_.slowdown;
  }
  // The service-wide count only ever slows a login down and never refuses one.
  if (inAll_.Count(kAllKey, now) >= limits_.in_all) return limits_.slowdown;
  return Clock::duration::zero();
}

void LoginGuard::Record(std::string_view address, const std::string& name, bool success) {
  std::lock_guard lock(mu_);
  if (success) {
    byName_.Forget(name);
    return;
  }
  const Clock::time_point now = now_();
  bySource_.Add(SourceKey(address), now);
  byName_.Add(name, now);
  inAll_.Add(kAllKey, now);
}

size_t LoginGuard::KeyCount() const {
  std::lock_guard lock(mu_);
  return bySource_.Keys() + byName_.Keys();
}

}  // namespace shared
