/*
 * Derives child contexts and reports whether a context is finished. A child is a copy of its
 * parent with a tighter deadline or a replaced stop token, so every check reads only the child's
 * own fields.
 */
#include "internal/base/context.h"

#include <algorithm>

namespace base {

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = *this;
  // The earlier deadline wins: a parent at 50 ms and a child asking an hour keep 50 ms.
  child.deadline_ = deadline_ ? std::min(*deadline_, deadline) : deadline;
  return child;
}

Context Context::WithStopToken(std::stop_token token) const {
  Context child = *this;
  child.stop_ = std::move(token);
  return child;
}

Context::Clock::duration Context::Remaining() const {
  // Without a deadline, one year stands in for "very long".
  if (!deadline_) return std::chrono::hours(24 * 365);
  return std::max(Clock::duration::zero(), *deadline_ - Clock::now());
}

std::optional<Error> Context::Err() const {
  // Cancellation is checked first, so a context both stopped and past its deadline reports
  // canceled.
  if (stop_.stop_requested()) return Canceled();
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineExceeded();
  return std::nullopt;
}

Error DeadlineExceeded() { return Error("context deadline exceeded", ErrorKind::kTimeout); }
Error Canceled() { return Error("context canceled", ErrorKind::kCanceled); }

}  // namespace base
