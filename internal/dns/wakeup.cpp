/*
 * Creates the eventfd and registers a stop callback that adds one to its counter, which wakes any
 * poll on it.
 */
#include "internal/dns/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace dns {

Wakeup::OwnedFd::~OwnedFd() {
  if (fd >= 0) close(fd);
}

Wakeup::Wakeup(const std::stop_token& token)
    : fd_(token.stop_possible() ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1),
      on_stop_(token, [fd = fd_.fd] {
        if (fd >= 0) {
          const uint64_t one = 1;
          [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
        }
      }) {}

}  // namespace dns
