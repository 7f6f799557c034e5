/*
 * Drives LoginGuard with a manual clock and default limits: 10 per source and 10 per name in 300
 * seconds, and 100 in all in 60 seconds. Each Check is read as "refused", "now" or "slowed".
 */
#include "internal/shared/loginguard.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/shared/authguard.h"

namespace shared {
namespace {

using std::chrono::seconds;

class LoginGuardTest : public ::testing::Test {
 protected:
  // "refused", "now" or "slowed", as the guard decides an attempt.
  std::string Decide(std::string_view address, const std::string& name) {
    auto decided = guard_.Check(address, name);
    if (!decided) return IsTooManyAttempts(decided.error()) ? "refused" : "?";
    return *decided == Clock::duration::zero() ? "now" : "slowed";
  }
  void Fail(std::string_view address, const std::string& name, int times = 1) {
    for (int i = 0; i < times; ++i) guard_.Record(address, name, false);
  }

  ManualClock clock_;
  LoginGuard guard_{LoginLimits{}, clock_.Func()};
};

TEST_F(LoginGuardTest, ASourceThatFailedTooOftenIsRefusedWhateverItTries) {
  // Ten failures reach per_source, so the source is refused even for a name it never tried.
  Fail("192.0.2.1", "alice@example.test", 10);
  EXPECT_EQ(Decide("192.0.2.1", "bob@example.test"), "refused");
  // Its neighbours in the /64 are the same host; in IPv4 they are not.
  Fail("2001:db8:1:2::1", "bob@example.test", 10);
  // Both addresses fall in 2001:db8:1:2::/64, so they are one source, while 2001:db8:1:3::1 is
  // another.
  EXPECT_EQ(Decide("2001:db8:1:2:ffff::9", "carol@example.test"), "refused");
  EXPECT_EQ(Decide("2001:db8:1:3::1", "carol@example.test"), "now");
  EXPECT_EQ(Decide("192.0.2.2", "carol@example.test"), "now");
  // The source's window ends.
  clock_.Advance(seconds(301));
  EXPECT_EQ(Decide("192.0.2.1", "bob@example.test"), "now");
}

TEST_F(LoginGuardTest, ANameUnderAttackIsSlowedForCleanSourcesAndRefusedToGuessers) {
  // Ten sources fail once each at alice, filling per_name while no source comes near its own
  // limit.
  for (int i = 0; i < 10; ++i) Fail("198.51.100." + std::to_string(i), "alice@example.test");
  EXPECT_EQ(Decide("192.0.2.7", "alice@example.test"), "slowed");
  EXPECT_EQ(Decide("198.51.100.3", "alice@example.test"), "refused");
  EXPECT_EQ(Decide("198.51.100.3", "bob@example.test"), "now");
  // A success clears the name, but not the guessers' own failures.
  guard_.Record("192.0.2.7", "alice@example.test", true);
  EXPECT_EQ(Decide("192.0.2.7", "alice@example.test"), "now");
  Fail("198.51.100.3", "alice@example.test", 9);
  EXPECT_EQ(Decide("198.51.100.3", "carol@example.test"), "refused");
}

TEST_F(LoginGuardTest, FailuresAcrossTheServiceSlowLoginsButRefuseNone) {
  // A hundred failures, each from its own source and name, reach in_all while every per-source and
  // per-name count stays at one.
  for (int i = 0; i < 100; ++i) {
    Fail("203.0.113." + std::to_string(i), "user" + std::to_string(i) + "@example.test");
  }
  EXPECT_EQ(Decide("192.0.2.1", "alice@example.test"), "slowed");
  // This is slowed despite the source's one failure, because only the per-name limit refuses
  // sources that have failed.
  EXPECT_EQ(Decide("203.0.113.5", "alice@example.test"), "slowed");
  clock_.Advance(seconds(61));
  EXPECT_EQ(Decide("192.0.2.1", "alice@example.test"), "now");
}

TEST_F(LoginGuardTest, OnlyRecentFailuresAreRemembered) {
  for (int i = 0; i < 50; ++i) Fail("203.0.113." + std::to_string(i), "x" + std::to_string(i));
  // There are fifty sources and fifty names; the service-wide key is not counted.
  EXPECT_EQ(guard_.KeyCount(), 100u);
  clock_.Advance(seconds(301));
  // At 301 seconds each Add sweeps its table, leaving only this source and this name.
  Fail("192.0.2.1", "alice@example.test");
  EXPECT_EQ(guard_.KeyCount(), 2u);
}

// "::1" has a zero first half and so gives "::/64"; inet_ntop prints upper-case hex back in lower
// case.
TEST(SourceKeyTest, CountsAnIPv6HostByItsSlash64) {
  const struct {
    std::string address, key;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not-an-address", "not-an-address"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceKey(c.address), c.key) << c.address;
}

}  // namespace
}  // namespace shared
