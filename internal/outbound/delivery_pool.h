// The threads that try queue rows for the delivery worker. Rows are taken
// in the order they were added, but a row is passed over while its
// recipient domain already has as many tries in progress as allowed, so
// that one slow or tarpitting peer holds only its own rows and no
// receiving domain is flooded with parallel sessions.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/outbound/queue.h"

namespace outbound {

class DeliveryPool {
 public:
  using DeliverFunc = std::function<void(const Queued&)>;

  // deliver runs on the pool's threads (at most max_total of them); ended
  // is called, without any lock of the pool held, after each try.
  DeliveryPool(size_t max_total, size_t max_per_domain, DeliverFunc deliver,
               std::function<void()> ended);
  // Drops the rows not yet started and waits for the tries in progress.
  ~DeliveryPool();
  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  void Add(std::vector<Queued> rows);

  struct Load {
    size_t waiting = 0;    // added, not started
    size_t startable = 0;  // of those, the ones whose domain has room now
    size_t running = 0;    // tries in progress
  };
  Load Current() const;
  // The ids of every row added whose try has not ended.
  std::vector<std::string> HeldIDs() const;
  // Returns once no row waits and no try is in progress.
  void AwaitIdle();

 private:
  struct Pending {
    Queued row;
    std::string domain;
  };

  void work();
  // The first waiting row whose domain has room; end() when none has.
  std::deque<Pending>::iterator firstStartable();
  void growTo(size_t threads);

  const size_t max_total_;
  const size_t max_per_domain_;
  const DeliverFunc deliver_;
  const std::function<void()> ended_;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // rows added, a try ended, or closing
  std::deque<Pending> waiting_;
  std::map<std::string, size_t> busy_;  // tries in progress per domain
  std::vector<std::string> running_ids_;
  bool closing_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the state above goes
};

}  // namespace outbound
