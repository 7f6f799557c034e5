// Built only under ThreadSanitizer. std::timed_mutex waits for a steady-clock
// deadline with pthread_mutex_clocklock, which gcc 12's thread sanitizer does
// not intercept: it never sees such a lock taken, reports its unlock as the
// unlock of an unlocked mutex, and misses the order the lock gives, so it
// reports races that cannot happen. This definition comes before the C
// library's, tells the sanitizer about the lock and takes it with the real
// call.
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* abstime) {
  using ClockLock = int (*)(pthread_mutex_t*, clockid_t, const struct timespec*);
  static const auto real = reinterpret_cast<ClockLock>(dlsym(RTLD_NEXT, "pthread_mutex_clocklock"));
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  const int rc = real(mutex, clock, abstime);
  __tsan_mutex_post_lock(mutex, rc == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
  return rc;
}
