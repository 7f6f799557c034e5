// The delivery worker: one task per daemon that wakes every interval, takes
// up to a batch of due rows and hands them to the deliverer, several at a
// time, so that one slow or tarpitting peer holds only its own rows. Before
// each fetch it returns rows whose claim was left behind by a process that
// ended mid-try, so that no message is stranded "in_flight".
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

// Tries in progress at once within a pass, in all and per recipient domain:
// enough that a few stalled peers leave room for everyone else, few enough
// not to flood one receiving domain with parallel sessions.
inline constexpr size_t kMaxParallelDeliveries = 10;
inline constexpr size_t kMaxParallelPerDomain = 2;

class Worker {
 public:
  Worker(std::shared_ptr<Queue> queue, std::shared_ptr<Deliverer> deliv,
         std::chrono::steady_clock::duration interval, int64_t batch);

  // Runs until ctx ends or Stop is called: a pass every interval, the first
  // one interval after the start. A pass that overruns the interval skips
  // the ticks it missed.
  void Start(const base::Context& ctx);
  // Asks the worker to end (only the first call counts) and waits until it
  // has, cutting short the tries in progress. A worker that has not started
  // yet will return from Start at once.
  void Stop();

  // One pass over the due rows: each row is tried once, in the order
  // fetched as far as the limits above allow; returns when all tries have
  // ended.
  void tick(const base::Context& ctx);

 private:
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Deliverer> deliv_;
  std::chrono::steady_clock::duration interval_;
  int64_t batch_;

  std::mutex mu_;
  std::condition_variable_any changed_;
  bool stop_ = false;     // Stop was called
  bool running_ = false;  // inside Start
  // Fired by Stop or by the end of Start's context; the passes run under
  // it, so that it reaches every try in progress.
  std::stop_source stopping_;
};

}  // namespace outbound
