// The daemon's signals, taken on one thread of their own: SIGINT and
// SIGTERM ask it to stop, SIGHUP to re-read its directory. Blocking them
// first and waiting for them with sigtimedwait keeps every other thread free
// of signal handlers.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace serve {

class SignalWatcher {
 public:
  // Blocks the three signals in the calling thread, and so in every thread
  // it starts from now on. Call it before any other thread exists.
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Starts the watching thread: on_stop runs at SIGINT or SIGTERM, on_reload
  // at SIGHUP. Signals that arrived before are handled now.
  void Start(std::function<void()> on_stop, std::function<void()> on_reload);

  // Ends the watching thread and unblocks the signals in the calling thread,
  // so that a further SIGINT or SIGTERM has its default effect.
  void Release();

 private:
  std::atomic<bool> released_{false};
  std::thread thread_;
};

}  // namespace serve
