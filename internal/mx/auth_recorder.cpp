/*
 * Takes records from any number of callers into one queue guarded by mu_, and writes them from one
 * background thread in batches of at most kMaxBatch, with the write done outside the lock.
 * handed_in_ and finished_ count records in and records done, so Flush can wait for its own
 * records. The destructor drains the queue before joining the thread.
 */
#include "internal/mx/auth_recorder.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "internal/base/log.h"

namespace mx {

// The thread starts in the initializer list, so thread_ must stay the last member, after all the
// state that run() touches.
AuthRecorder::AuthRecorder(Writer write) : write_(std::move(write)), thread_([this] { run(); }) {}

AuthRecorder::~AuthRecorder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void AuthRecorder::Record(store::InboundAuth record) {
  {
    std::unique_lock lock(mu_);
    // Once kMaxPending records are waiting, callers block until run() takes a batch and signals
    // progress_.
    progress_.wait(lock, [this] { return pending_.size() < kMaxPending; });
    pending_.push_back(std::move(record));
    ++handed_in_;
  }
  work_.notify_one();
}

void AuthRecorder::Flush() {
  std::unique_lock lock(mu_);
  // The target is taken at the time of the call, so records handed in later never make this wait
  // longer.
  const uint64_t target = handed_in_;
  progress_.wait(lock, [&] { return finished_ >= target; });
}

void AuthRecorder::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return !pending_.empty() || stopping_; });
    if (pending_.empty()) return;  // stopping with nothing left
    // Whatever piled up while the last batch was written goes in one commit.
    const size_t count = std::min(pending_.size(), kMaxBatch);
    std::vector<store::InboundAuth> batch(std::make_move_iterator(pending_.begin()),
                                          std::make_move_iterator(pending_.begin() + count));
    pending_.erase(pending_.begin(), pending_.begin() + count);
    progress_.notify_all();  // there is room again
    // Records can keep arriving during the write; they become the next batch.
    lock.unlock();
    if (auto written = write_(batch); !written) {
      base::Logf("[mx] failed to record inbound_auth: {}", written.error());
    }
    lock.lock();
    // A failed batch counts as finished too, so Flush never waits forever on a write that failed.
    finished_ += count;
    progress_.notify_all();
  }
}

}  // namespace mx
