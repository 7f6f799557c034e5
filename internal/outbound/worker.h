// The delivery worker: one task per daemon that wakes every interval, takes
// up to a batch of due rows and hands them to the deliverer one after the
// other. Before each fetch it returns rows whose claim was left behind by a
// process that ended mid-try, so that no message is stranded "in_flight".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/outbound/delivery.h"
#include "internal/outbound/queue.h"

namespace outbound {

class Worker {
 public:
  Worker(std::shared_ptr<Queue> queue, std::shared_ptr<Deliverer> deliv,
         std::chrono::steady_clock::duration interval, int64_t batch);

  // Runs until ctx ends or Stop is called: a pass every interval, the first
  // one interval after the start. A pass that overruns the interval skips
  // the ticks it missed.
  void Start(const base::Context& ctx);
  // Asks the worker to end (only the first call counts) and waits until it
  // has. A worker that has not started yet will return from Start at once.
  void Stop();

  // One pass over the due rows.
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
};

}  // namespace outbound
