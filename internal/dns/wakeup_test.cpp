// The stop wake-up: a stop makes its descriptor readable, and a stop that
// races the wake-up's destruction never writes into a closed descriptor or
// into one that another thread has opened meanwhile. The race is best seen
// under ThreadSanitizer, which reports the close/write pair on the descriptor;
// the churning thread below catches a stray write without it.
#include "internal/dns/wakeup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

namespace dns {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakeupTest, StopMakesTheDescriptorReadable) {
  std::stop_source stop;
  Wakeup wakeup(stop.get_token());
  ASSERT_GE(wakeup.fd(), 0);
  EXPECT_FALSE(Readable(wakeup.fd()));
  stop.request_stop();
  EXPECT_TRUE(Readable(wakeup.fd()));

  Wakeup never(std::stop_token{});
  EXPECT_EQ(never.fd(), -1);
}

TEST(WakeupTest, StopRacingDestructionNeverWritesIntoAnotherDescriptor) {
  // Opens fresh eventfds (likely reusing just-closed numbers) and checks that
  // nothing was written into them before they were closed again.
  std::atomic<int> stray_writes{0};
  std::jthread churn([&](std::stop_token done) {
    while (!done.stop_requested()) {
      const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) continue;
      std::this_thread::yield();
      uint64_t value = 0;
      if (read(fd, &value, sizeof value) == sizeof value) ++stray_writes;
      close(fd);
    }
  });
  for (int i = 0; i < 3000; ++i) {
    std::stop_source stop;
    std::atomic<bool> go{false};
    std::optional<Wakeup> wakeup(std::in_place, stop.get_token());
    std::jthread stopper([&] {
      while (!go.load()) {
      }
      stop.request_stop();
    });
    go = true;
    wakeup.reset();
  }
  churn.request_stop();
  churn.join();
  EXPECT_EQ(stray_writes.load(), 0);
}

}  // namespace
}  // namespace dns
