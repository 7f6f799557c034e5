#include "internal/net/thread.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>

#include "internal/base/log.h"

namespace net {
namespace {

using Task = std::function<void()>;

void* RunTask(void* arg) {
  std::unique_ptr<Task> task(static_cast<Task*>(arg));
  try {
    (*task)();
  } catch (const std::exception& e) {
    base::Logf("thread ended by an uncaught exception: {}", e.what());
  } catch (...) {
    base::LogLine("thread ended by an uncaught exception");
  }
  return nullptr;
}

}  // namespace

base::Result<void> StartThread(std::function<void()> fn, size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max(stack_size, static_cast<size_t>(PTHREAD_STACK_MIN)));
  auto task = std::make_unique<Task>(std::move(fn));
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, RunTask, task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Errorf("start thread: {}", std::strerror(rc)));
  task.release();  // now owned by RunTask
  return {};
}

}  // namespace net
