// An eventfd that a stop token's callback writes to, so that a stop request
// wakes a thread sleeping in poll. The descriptor is owned by a member
// declared before the callback: members are destroyed in reverse order, so
// the callback is unregistered (and any run of it on another thread has
// finished) before the descriptor is closed and its number can be reused.
#pragma once

#include <functional>
#include <stop_token>

namespace dns {

class Wakeup {
 public:
  explicit Wakeup(const std::stop_token& token);
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // -1 when the token can never be stopped.
  int fd() const { return fd_.fd; }

 private:
  struct OwnedFd {
    int fd;
    explicit OwnedFd(int fd) : fd(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();
  };

  OwnedFd fd_;  // must stay declared before on_stop_
  std::stop_callback<std::function<void()>> on_stop_;
};

}  // namespace dns
