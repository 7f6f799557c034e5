#include "internal/net/thread.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "internal/base/log.h"

namespace net {
namespace {

using Task = std::function<void()>;

// The threads StartThread started that have not finished yet. Never
// destroyed: a thread may still be finishing while the process exits.
struct LiveThreads {
  std::mutex mu;
  std::condition_variable done;
  size_t count = 0;
};

LiveThreads& live() {
  alignas(LiveThreads) static unsigned char storage[sizeof(LiveThreads)];
  static LiveThreads* const threads = std::construct_at(reinterpret_cast<LiveThreads*>(storage));
  return *threads;
}

// How long the process's exit waits for threads still finishing.
constexpr auto kExitWait = std::chrono::seconds(5);

// At exit, waits a little for threads that are still finishing: a server's
// Close returns once its connections have let go of it, while their threads
// may still be on their way out. Made on the first StartThread, so it runs
// before checks that the sanitizers register at start (their leak check
// would otherwise see a finishing thread's OpenSSL state as lost).
struct ExitWait {
  ~ExitWait() {
    LiveThreads& threads = live();
    std::unique_lock lock(threads.mu);
    threads.done.wait_for(lock, kExitWait, [&] { return threads.count == 0; });
  }
};

void* RunTask(void* arg) {
  {
    std::unique_ptr<Task> task(static_cast<Task*>(arg));
    try {
      (*task)();
    } catch (const std::exception& e) {
      base::Logf("thread ended by an uncaught exception: {}", e.what());
    } catch (...) {
      base::LogLine("thread ended by an uncaught exception");
    }
  }  // the task and what it holds are gone here
  // OpenSSL keeps per-thread state (random generators, the error queue) that
  // it would free only as the thread ends; freed now, nothing of it is left
  // once the thread counts as finished.
  OPENSSL_thread_stop();
  LiveThreads& threads = live();
  std::lock_guard lock(threads.mu);
  --threads.count;
  threads.done.notify_all();
  return nullptr;
}

}  // namespace

base::Result<void> StartThread(std::function<void()> fn, size_t stack_size) {
  static ExitWait exitWait;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max(stack_size, static_cast<size_t>(PTHREAD_STACK_MIN)));
  auto task = std::make_unique<Task>(std::move(fn));
  LiveThreads& threads = live();
  {
    std::lock_guard lock(threads.mu);
    ++threads.count;
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, RunTask, task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::lock_guard lock(threads.mu);
    --threads.count;
    threads.done.notify_all();
    return base::Fail(base::Errorf("start thread: {}", std::strerror(rc)));
  }
  task.release();  // now owned by RunTask
  return {};
}

}  // namespace net
