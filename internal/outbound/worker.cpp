#include "internal/outbound/worker.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/base/log.h"
#include "internal/outbound/delivery_pool.h"

namespace outbound {

using Clock = std::chrono::steady_clock;

Worker::Worker(std::shared_ptr<Queue> queue, std::shared_ptr<Deliverer> deliv,
               std::chrono::steady_clock::duration interval, int64_t batch,
               std::chrono::steady_clock::duration due_poll)
    : queue_(std::move(queue)),
      deliv_(std::move(deliv)),
      interval_(interval),
      due_poll_(due_poll),
      batch_(batch) {}

void Worker::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    running_ = true;
    enqueued_ = ended_ = false;
  }
  // The daemon's shutdown and Stop both end the sweeps through one token.
  std::stop_callback forward(ctx.StopToken(), [this] { stopping_.request_stop(); });
  const base::Context run_ctx = ctx.WithStopToken(stopping_.get_token());
  base::Logf("[outbound] worker started, interval={} batch={}",
             std::chrono::duration_cast<std::chrono::seconds>(interval_), batch_);
  queue_->OnEnqueue([this] { wake(true); });
  run(run_ctx, false);
  queue_->OnEnqueue(nullptr);
  std::lock_guard lock(mu_);
  running_ = false;
  changed_.notify_all();
}

void Worker::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stopping_.request_stop();
  std::unique_lock lock(mu_);
  changed_.notify_all();
  changed_.wait(lock, [this] { return !running_; });
}

void Worker::tick(const base::Context& ctx) { run(ctx, true); }

void Worker::wake(bool enqueued) {
  std::lock_guard lock(mu_);
  (enqueued ? enqueued_ : ended_) = true;
  changed_.notify_all();
}

void Worker::requeueStale(const base::Context& ctx, bool& found) {
  auto returned = queue_->RequeueStale(ctx, kStaleInFlight);
  if (!returned) {
    base::Logf("[outbound] requeue stale in_flight error: {}", returned.error());
  } else if (*returned > 0) {
    base::Logf("[outbound] returned {} stale in_flight message(s) to deferred", *returned);
    found = true;
  }
}

void Worker::run(const base::Context& ctx, bool one_sweep) {
  DeliveryPool pool(
      kMaxParallelDeliveries, kMaxParallelPerDomain,
      [&](const Queued& row) { deliv_->DeliverRow(ctx, row); }, [this] { wake(false); });
  const size_t window = static_cast<size_t>(std::max<int64_t>(batch_, 1));
  // When a sweep is in progress, the place it has got to in the due rows.
  std::optional<DuePosition> sweep;
  Clock::time_point next_sweep = Clock::now();
  Clock::time_point next_stale_check = next_sweep;
  // Rows another process made due (an operator's `queue retry`, a report
  // queued by a command) are found by a cheap look between sweeps.
  Clock::time_point next_poll = next_sweep + due_poll_;

  // Between sweeps: sleep until the earliest waiting row falls due, which
  // the queue's clock tells to the second (hence the second added), but
  // look at least once an interval. A row due now was one this sweep could
  // not take (its claim failed): it waits the interval too.
  auto afterSweep = [&](Clock::time_point now) {
    auto due = queue_->NextDue(ctx, pool.HeldIDs());
    if (!due || !*due) return now + interval_;
    const auto until = **due - std::chrono::system_clock::now();
    if (until <= Clock::duration::zero()) return now + interval_;
    return now + std::min<Clock::duration>(
                     interval_,
                     std::chrono::duration_cast<Clock::duration>(until) + std::chrono::seconds(1));
  };

  bool stopped = false;
  for (;;) {
    bool enqueued = false;
    {
      std::lock_guard lock(mu_);
      stopped = stop_ || ctx.Done();
      if (stopped) break;
      enqueued = std::exchange(enqueued_, false);
      ended_ = false;
    }
    const Clock::time_point now = Clock::now();
    // New rows may sort before the place reached: a sweep starts again.
    if (enqueued || (!sweep && now >= next_sweep)) sweep = DuePosition{};
    if (!sweep && now >= next_poll) {
      next_poll = now + due_poll_;
      auto due = queue_->NextDue(ctx, pool.HeldIDs());
      if (due && *due && **due <= std::chrono::system_clock::now()) sweep = DuePosition{};
    }
    if (sweep && now >= next_stale_check) {
      next_stale_check = now + interval_;
      bool found = false;
      requeueStale(ctx, found);
      if (found) sweep = DuePosition{};
    }
    if (sweep) {
      // Rows are claimed while fewer are ready to start than threads could
      // take, keeping at most a window of them in memory.
      const DeliveryPool::Load load = pool.Current();
      if (load.startable < kMaxParallelDeliveries && load.waiting < window) {
        const size_t limit = window - load.waiting;
        auto due = queue_->FetchDueAfter(ctx, static_cast<int64_t>(limit), *sweep, pool.HeldIDs());
        if (!due) {
          base::Logf("[outbound] fetch due error: {}", due.error());
          sweep.reset();
          next_sweep = now + interval_;
        } else {
          const bool full = due->size() == limit;
          if (!due->empty()) base::Logf("[outbound] picked {} due message(s)", due->size());
          pool.Add(std::move(*due));
          if (full) continue;
          sweep.reset();
          next_sweep = afterSweep(now);
        }
      }
    }
    if (one_sweep && !sweep) break;
    std::unique_lock lock(mu_);
    // Woken by every ended try anyway; the hour only keeps the time finite.
    const Clock::time_point until =
        std::min({sweep ? now + std::chrono::hours(1) : std::min(next_sweep, next_poll),
                  ctx.Deadline()});
    changed_.wait_until(lock, ctx.StopToken(), until,
                        [this] { return stop_ || enqueued_ || ended_; });
  }
  // A finished sweep waits for its tries; a stopped one drops the rows not
  // yet started, and its running tries end under the stopped context.
  if (!stopped) pool.AwaitIdle();
}

}  // namespace outbound
