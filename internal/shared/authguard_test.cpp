#include "internal/shared/authguard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace shared {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The daemon's settings: 10 per 5 minutes per name, 100 per minute in total.
class AuthGuardTest : public testing::Test {
 protected:
  ManualClock clock_;
  AuthGuard guard_{10, minutes(5), 100, minutes(1), clock_.Func()};

  void fail(const std::string& key, int times) {
    for (int i = 0; i < times; ++i) guard_.Record(key, false);
  }
};

TEST_F(AuthGuardTest, TenFailuresBlockTheName) {
  fail("alice@example.test", 9);
  EXPECT_TRUE(guard_.Check("alice@example.test").has_value());
  fail("alice@example.test", 1);
  const auto refused = guard_.Check("alice@example.test");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsTooManyAttempts(refused.error()));
  EXPECT_EQ(refused.error().Message(), "too many failed attempts, try again later");
  EXPECT_TRUE(guard_.Check("bob@example.test").has_value());
}

// A burst of guesses at one name: each is decided in turn, so barely more
// than the ten allowed failures ever get as far as a password comparison.
TEST_F(AuthGuardTest, BurstOfAttemptsIsDecidedInTurn) {
  std::atomic<int> compared{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 64; ++i) {
    guessers.emplace_back([&] {
      AuthGuard::Attempt attempt(guard_, "alice@example.test");
      if (!attempt.Allowed()) {
        EXPECT_TRUE(IsTooManyAttempts(attempt.Allowed().error()));
        return;
      }
      ++compared;
      guard_.Record("alice@example.test", false);
    });
  }
  for (std::thread& t : guessers) t.join();
  const int turns = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  EXPECT_GE(compared.load(), 10);
  EXPECT_LE(compared.load(), 10 + turns - 1);
  AuthGuard::Attempt other(guard_, "bob@example.test");
  EXPECT_TRUE(other.Allowed());
}

TEST_F(AuthGuardTest, SuccessForgetsTheNamesFailures) {
  fail("alice@example.test", 9);
  guard_.Record("alice@example.test", true);
  fail("alice@example.test", 9);
  EXPECT_TRUE(guard_.Check("alice@example.test").has_value());
}

TEST_F(AuthGuardTest, BlockLiftsWhenTheOldestFailureIsExactlyAWindowOld) {
  const Clock::time_point start = clock_.Now();
  fail("alice@example.test", 1);
  clock_.Set(start + seconds(30));
  fail("alice@example.test", 9);
  clock_.Set(start + minutes(5) - nanoseconds(1));
  EXPECT_FALSE(guard_.Check("alice@example.test").has_value());
  clock_.Set(start + minutes(5));
  EXPECT_TRUE(guard_.Check("alice@example.test").has_value());
  // Check counts nothing: it let the attempt through, and a failure now
  // brings the count back to ten.
  fail("alice@example.test", 1);
  EXPECT_FALSE(guard_.Check("alice@example.test").has_value());
}

TEST_F(AuthGuardTest, HundredFailuresAcrossNamesBlockEveryone) {
  const Clock::time_point start = clock_.Now();
  for (int i = 0; i < 99; ++i) {
    clock_.Set(start + i * std::chrono::milliseconds(500));
    fail("user" + std::to_string(i) + "@example.test", 1);
  }
  EXPECT_TRUE(guard_.Check("innocent@example.test").has_value());
  fail("user99@example.test", 1);
  EXPECT_FALSE(guard_.Check("innocent@example.test").has_value());
  // A success does not clear the global count.
  guard_.Record("user1@example.test", true);
  EXPECT_FALSE(guard_.Check("user1@example.test").has_value());
  // A minute after the first failure, 99 remain in the window.
  clock_.Set(start + minutes(1));
  EXPECT_TRUE(guard_.Check("innocent@example.test").has_value());
}

TEST_F(AuthGuardTest, NamesTriedOnceAreForgottenAfterTheWindow) {
  for (int i = 0; i < 1000; ++i) fail("user" + std::to_string(i) + "@example.test", 1);
  EXPECT_EQ(guard_.KeyCount(), 1000u);

  clock_.Advance(minutes(5) + seconds(1));
  fail("late@example.test", 1);
  // Only the name with a failure inside the window is left.
  EXPECT_EQ(guard_.KeyCount(), 1u);
  EXPECT_TRUE(guard_.Check("user0@example.test").has_value());

  // A name still failing inside the window keeps its count across a prune.
  fail("late@example.test", 8);
  clock_.Advance(minutes(5) - seconds(2));
  fail("late@example.test", 1);
  EXPECT_FALSE(guard_.Check("late@example.test").has_value());
}

TEST(LoginErrorsTest, TextsAndPredicates) {
  EXPECT_EQ(ErrInvalidCredentials().Message(), "invalid credentials");
  EXPECT_EQ(ErrTooManyAttempts().Message(), "too many failed attempts, try again later");
  EXPECT_TRUE(ErrInvalidCredentials().Is(base::ErrorKind::kUnauthenticated));
  EXPECT_TRUE(ErrTooManyAttempts().Is(base::ErrorKind::kRateLimited));
  EXPECT_TRUE(IsInvalidCredentials(ErrInvalidCredentials()));
  EXPECT_FALSE(IsInvalidCredentials(ErrTooManyAttempts()));
  EXPECT_FALSE(IsTooManyAttempts(ErrInvalidCredentials()));
  // The kind tells them apart, not the text: wrapping keeps the meaning,
  // and the same words from elsewhere do not take it on.
  EXPECT_TRUE(IsInvalidCredentials(ErrInvalidCredentials().Wrap("login")));
  EXPECT_TRUE(IsTooManyAttempts(ErrTooManyAttempts().Wrap("auth plain")));
  EXPECT_FALSE(IsInvalidCredentials(base::Error("invalid credentials")));
  EXPECT_FALSE(IsTooManyAttempts(base::Error("too many failed attempts, try again later")));
}

}  // namespace
}  // namespace shared
