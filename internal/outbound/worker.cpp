#include "internal/outbound/worker.h"

#include <fmt/chrono.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/log.h"

namespace outbound {

namespace {

// Tries each row once on a pool of at most max_total threads, taking rows
// in the order given but passing over a row while max_per_domain tries to
// its domain are in progress. Returns when every try has ended.
void deliverEach(const std::vector<Queued>& rows, size_t max_total, size_t max_per_domain,
                 const std::function<void(const Queued&)>& deliver) {
  std::vector<std::string> domains;
  domains.reserve(rows.size());
  for (const Queued& row : rows) domains.push_back(recipientDomain(row.EnvTo));

  std::mutex mu;
  std::condition_variable ended;  // a try has ended: a domain may have room again
  std::vector<bool> taken(rows.size(), false);
  std::map<std::string, size_t> busy;  // tries in progress per domain
  auto run = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      bool waiting = false;
      size_t pick = rows.size();
      for (size_t i = 0; i < rows.size() && pick == rows.size(); ++i) {
        if (taken[i]) continue;
        waiting = true;
        if (busy[domains[i]] < max_per_domain) pick = i;
      }
      if (!waiting) return;
      if (pick == rows.size()) {
        ended.wait(lock);
        continue;
      }
      taken[pick] = true;
      ++busy[domains[pick]];
      lock.unlock();
      deliver(rows[pick]);
      lock.lock();
      --busy[domains[pick]];
      ended.notify_all();
    }
  };

  std::vector<std::jthread> pool;
  const size_t threads = std::min(max_total, rows.size());
  for (size_t i = 0; i < threads; ++i) {
    try {
      pool.emplace_back(run);
    } catch (const std::system_error& e) {
      // Fewer threads only mean less parallelism; the rows still get tried.
      base::Logf("[outbound] delivery thread: {} (going on with {})", e.what(), pool.size());
      break;
    }
  }
  if (pool.empty()) run();
}  // the pool joins here

}  // namespace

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
  // The daemon's shutdown and Stop both end the passes through one token.
  std::stop_callback forward(ctx.StopToken(), [this] { stopping_.request_stop(); });
  const base::Context run = ctx.WithStopToken(stopping_.get_token());
  base::Logf("[outbound] worker started, interval={} batch={}",
             std::chrono::duration_cast<std::chrono::seconds>(interval_), batch_);
  const Clock::time_point started = Clock::now();
  Clock::time_point next = started + interval_;
  std::unique_lock lock(mu_);
  for (;;) {
    const Clock::time_point wake = std::min(next, run.Deadline());
    changed_.wait_until(lock, run.StopToken(), wake, [this] { return stop_; });
    if (stop_ || run.Done()) break;
    if (Clock::now() < next) continue;
    lock.unlock();
    tick(run);
    lock.lock();
    // Ticks that fell due during the pass are dropped, not run back to back.
    const Clock::time_point now = Clock::now();
    while (next <= now) next += interval_;
  }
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
  deliverEach(*due, kMaxParallelDeliveries, kMaxParallelPerDomain,
              [&](const Queued& row) { deliv_->DeliverRow(ctx, row); });
}

}  // namespace outbound
