// Detached threads with a chosen stack size. Every connection gets its own
// thread; a small stack keeps thousands of idle connections cheap.
#pragma once

#include <cstddef>
#include <functional>

#include "internal/base/error.h"

namespace net {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' shadow frames and red zones need room of their own.
inline constexpr size_t kConnectionStackSize = 1024 * 1024;
#else
inline constexpr size_t kConnectionStackSize = 256 * 1024;
#endif

// Runs fn on a new detached thread. An exception that escapes fn is logged
// and swallowed rather than ending the process. When fn has returned, the
// thread's OpenSSL state is freed at once, and the process's exit waits a
// few seconds for threads still finishing.
base::Result<void> StartThread(std::function<void()> fn, size_t stack_size = kConnectionStackSize);

}  // namespace net
