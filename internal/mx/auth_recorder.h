// Writes the authentication record of each accepted message in the
// background, many records per database commit. The record is bookkeeping
// for DMARC reports, not part of the message: the reply to DATA never waits
// for it, and with synchronous commits a commit per message would hold each
// session for one more wait on the disk. Records still pending when the
// process dies are lost; the messages themselves are already durable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace mx {

class AuthRecorder {
 public:
  // Writes one batch; called from the recorder's own thread only.
  using Writer = std::function<base::Result<void>(std::span<const store::InboundAuth>)>;

  // Beyond this many records waiting, Record waits for the writer.
  static constexpr size_t kMaxPending = 10'000;
  static constexpr size_t kMaxBatch = 500;

  explicit AuthRecorder(Writer write);
  // Writes what is still pending, then stops.
  ~AuthRecorder();
  AuthRecorder(const AuthRecorder&) = delete;
  AuthRecorder& operator=(const AuthRecorder&) = delete;

  void Record(store::InboundAuth record);
  // Returns once every record handed in before the call has been written
  // (or its write has failed and been logged).
  void Flush();

 private:
  void run();

  const Writer write_;
  std::mutex mu_;
  std::condition_variable work_;      // the writer waits for records or the stop
  std::condition_variable progress_;  // callers wait for room or for their records
  std::deque<store::InboundAuth> pending_;
  uint64_t handed_in_ = 0;
  uint64_t finished_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace mx
