#include "internal/shared/ratelimit.h"

#include <gtest/gtest.h>

#include <chrono>

namespace shared {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(RateLimiterTest, SixtyPerMinuteAdmitsAgainWhenTheOldestLeaves) {
  ManualClock clock;
  RateLimiter limiter(60, seconds(60), clock.Func());
  const Clock::time_point start = clock.Now();
  for (int i = 0; i < 60; ++i) {
    clock.Set(start + i * std::chrono::milliseconds(10));
    EXPECT_TRUE(limiter.Allow("192.0.2.1")) << i;
  }
  EXPECT_FALSE(limiter.Allow("192.0.2.1"));
  EXPECT_TRUE(limiter.Allow("192.0.2.2")) << "keys are counted apart";

  // Refused attempts are not counted, so trying on does not push the limit out.
  clock.Set(start + seconds(59));
  EXPECT_FALSE(limiter.Allow("192.0.2.1"));
  clock.Set(start + seconds(60) - nanoseconds(1));
  EXPECT_FALSE(limiter.Allow("192.0.2.1"));
  // The first event is now exactly a window old and no longer counts.
  clock.Set(start + seconds(60));
  EXPECT_TRUE(limiter.Allow("192.0.2.1"));
  EXPECT_FALSE(limiter.Allow("192.0.2.1"));
}

TEST(RateLimiterTest, SweepForgetsOnlyIdleKeys) {
  ManualClock clock;
  RateLimiter limiter(5, seconds(10), clock.Func());
  const Clock::time_point start = clock.Now();
  limiter.Allow("old");
  clock.Set(start + seconds(5));
  limiter.Allow("recent");
  limiter.Allow("old");  // refreshes "old" too
  clock.Set(start + seconds(12));
  limiter.Sweep();
  EXPECT_EQ(limiter.KeyCount(), 2u);
  clock.Set(start + seconds(15));  // both last events exactly a window old
  limiter.Sweep();
  EXPECT_EQ(limiter.KeyCount(), 0u);
}

TEST(RateLimiterTest, CleanupPeriodIsTwiceTheWindowButAtLeastAMinute) {
  EXPECT_EQ(RateLimiter::CleanupPeriod(seconds(10)), seconds(60));
  EXPECT_EQ(RateLimiter::CleanupPeriod(seconds(30)), seconds(60));
  EXPECT_EQ(RateLimiter::CleanupPeriod(seconds(45)), seconds(90));
  EXPECT_EQ(RateLimiter::CleanupPeriod(seconds(60)), seconds(120));
  EXPECT_EQ(RateLimiter::CleanupPeriod(minutes(5)), minutes(10));
}

TEST(RateLimiterTest, CleanupTaskStartsStopsAndRestarts) {
  RateLimiter limiter(2, seconds(60));
  limiter.StartCleanup();
  limiter.StartCleanup();  // no second task
  EXPECT_TRUE(limiter.Allow("a"));
  limiter.Stop();  // must not wait for the task's 120-second tick
  limiter.Stop();
  limiter.StartCleanup();
  EXPECT_TRUE(limiter.Allow("a"));
  EXPECT_FALSE(limiter.Allow("a"));
  // The destructor stops the running task.
}

}  // namespace
}  // namespace shared
