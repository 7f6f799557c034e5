// The delivery worker: one task per daemon that keeps the delivery threads
// busy while due rows exist. It sweeps the due rows in order, claiming the
// next ones as soon as threads are free for them, wakes at once when a row
// is queued, and otherwise sleeps until the earliest waiting row falls due
// or an interval has passed. Rows that other processes queue or make due
// (the queue commands) are seen by a cheap look every few seconds.
// Once per interval it returns rows whose claim was left behind by a
// process that ended mid-try, so that no message is stranded "in_flight".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "internal/base/context.h"
#include "internal/outbound/delivery.h"
#include "internal/outbound/queue.h"

namespace outbound {

// Tries in progress at once, in all and per recipient domain: enough that
// a few stalled peers leave room for everyone else, few enough not to
// flood one receiving domain with parallel sessions.
inline constexpr size_t kMaxParallelDeliveries = 10;
inline constexpr size_t kMaxParallelPerDomain = 2;

// How often an idle worker looks whether a row has fallen due that it was
// not told about.
inline constexpr std::chrono::seconds kDuePoll{5};

class Worker {
 public:
  // batch is the most rows held in memory waiting for a thread.
  Worker(std::shared_ptr<Queue> queue, std::shared_ptr<Deliverer> deliv,
         std::chrono::steady_clock::duration interval, int64_t batch,
         std::chrono::steady_clock::duration due_poll = kDuePoll);

  // Delivers until ctx ends or Stop is called, starting at once.
  void Start(const base::Context& ctx);
  // Asks the worker to end (only the first call counts) and waits until it
  // has, cutting short the tries in progress. A worker that has not started
  // yet will return from Start at once.
  void Stop();

  // One sweep over the rows due now: each is tried once, in order as far as
  // the limits above allow; returns when all tries have ended.
  void tick(const base::Context& ctx);

 private:
  // Sweeps the due rows; one sweep only, or until stopped.
  void run(const base::Context& ctx, bool one_sweep);
  void requeueStale(const base::Context& ctx, bool& found);
  // Tells the sweeping loop to look again: a row was queued or a try ended.
  void wake(bool enqueued);

  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Deliverer> deliv_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::duration due_poll_;
  int64_t batch_;

  std::mutex mu_;
  std::condition_variable_any changed_;
  bool stop_ = false;      // Stop was called
  bool running_ = false;   // inside Start
  bool enqueued_ = false;  // rows were queued since the loop last looked
  bool ended_ = false;     // a try ended since the loop last looked
  // Fired by Stop or by the end of Start's context; the sweeps run under
  // it, so that it reaches every try in progress.
  std::stop_source stopping_;
};

}  // namespace outbound
