#include "internal/outbound/worker.h"

#include <fmt/chrono.h>

#include "internal/base/log.h"

namespace outbound {

Worker::Worker(std::shared_ptr<Queue> queue, std::shared_ptr<Deliverer> deliv,
               std::chrono::steady_clock::duration interval, int64_t batch)
    : queue_(std::move(queue)), deliv_(std::move(deliv)), interval_(interval), batch_(batch) {}

void Worker::Start(const base::Context& ctx) {
  using Clock = std::chrono::steady_clock;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    running_ = true;
  }
  base::Logf("[outbound] worker started, interval={} batch={}",
             std::chrono::duration_cast<std::chrono::seconds>(interval_), batch_);
  const Clock::time_point started = Clock::now();
  Clock::time_point next = started + interval_;
  std::unique_lock lock(mu_);
  for (;;) {
    const Clock::time_point wake = std::min(next, ctx.Deadline());
    changed_.wait_until(lock, ctx.StopToken(), wake, [this] { return stop_; });
    if (stop_ || ctx.Done()) break;
    if (Clock::now() < next) continue;
    lock.unlock();
    tick(ctx);
    lock.lock();
    // Ticks that fell due during the pass are dropped, not run back to back.
    const Clock::time_point now = Clock::now();
    while (next <= now) next += interval_;
  }
  running_ = false;
  changed_.notify_all();
}

void Worker::Stop() {
  std::unique_lock lock(mu_);
  stop_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !running_; });
}

void Worker::tick(const base::Context& ctx) {
  auto returned = queue_->RequeueStale(ctx, kStaleInFlight);
  if (!returned) {
    base::Logf("[outbound] requeue stale in_flight error: {}", returned.error());
  } else if (*returned > 0) {
    base::Logf("[outbound] returned {} stale in_flight message(s) to deferred", *returned);
  }
  auto due = queue_->FetchDue(ctx, batch_);
  if (!due) {
    base::Logf("[outbound] fetch due error: {}", due.error());
    return;
  }
  if (due->empty()) return;
  base::Logf("[outbound] picked {} due message(s)", due->size());
  for (const Queued& row : *due) deliv_->DeliverRow(ctx, row);
}

}  // namespace outbound
