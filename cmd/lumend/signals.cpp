#include "cmd/lumend/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace serve {
namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher() {
  const sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::~SignalWatcher() { Release(); }

void SignalWatcher::Start(std::function<void()> on_stop, std::function<void()> on_reload) {
  thread_ = std::thread([this, on_stop = std::move(on_stop), on_reload = std::move(on_reload)] {
    const sigset_t set = watchedSignals();
    // A short wait, so that Release is noticed without a signal of its own.
    const timespec tick{0, 200 * 1000 * 1000};
    while (!released_.load()) {
      const int signal = sigtimedwait(&set, nullptr, &tick);
      if (signal == SIGINT || signal == SIGTERM) {
        on_stop();
      } else if (signal == SIGHUP) {
        on_reload();
      }
    }
  });
}

void SignalWatcher::Release() {
  if (released_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  const sigset_t set = watchedSignals();
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  // SIGHUP stays blocked: a late reload request must not end the process.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
}

}  // namespace serve
