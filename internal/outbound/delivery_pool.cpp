/*
 * Runs queued rows through the deliver function on a bounded set of threads, with a cap on the
 * total and a cap per recipient domain. Add appends rows to waiting_ and grows the thread set.
 * Each worker takes the first waiting row whose domain count in busy_ is under the cap, delivers
 * it with the lock released, then lowers the count and signals changed_. mu_ guards waiting_,
 * busy_, running_ids_ and closing_. changed_ wakes both idle workers and AwaitIdle. If no thread
 * can be made, Add tries the rows itself on the caller's thread.
 */
#include "internal/outbound/delivery_pool.h"

#include <algorithm>
#include <system_error>

#include "internal/base/log.h"
#include "internal/outbound/delivery.h"

namespace outbound {

DeliveryPool::DeliveryPool(size_t max_total, size_t max_per_domain, DeliverFunc deliver,
                           std::function<void()> ended)
    : max_total_(std::max<size_t>(max_total, 1)),
      max_per_domain_(std::max<size_t>(max_per_domain, 1)),
      deliver_(std::move(deliver)),
      ended_(std::move(ended)) {}

DeliveryPool::~DeliveryPool() {
  {
    std::lock_guard lock(mu_);
    // closing_ is set and signalled under the lock, so a worker between its check and its wait
    // cannot miss it. Each worker returns at the top of its loop. A try already under way still
    // runs to its end.
    closing_ = true;
    waiting_.clear();
    changed_.notify_all();
  }
  // Each jthread joins as it is destroyed. This is done outside the lock because a worker ending
  // its try needs mu_ to get back to its closing_ check.
  threads_.clear();  // joins
}

void DeliveryPool::Add(std::vector<Queued> rows) {
  std::unique_lock lock(mu_);
  for (Queued& row : rows) {
    std::string domain = recipientDomain(row.EnvTo);
    waiting_.push_back({std::move(row), std::move(domain)});
  }
  // The number of threads never exceeds the rows outstanding. For example, with max_total_ 8,
  // three rows waiting and one running, there are at most 4 threads. Threads are never removed, so
  // the count only grows.
  growTo(std::min(max_total_, waiting_.size() + running_ids_.size()));
  if (!threads_.empty()) {
    changed_.notify_all();
    return;
  }
  // Not one thread could be made: the rows are tried here, one at a time.
  while (!waiting_.empty() && !closing_) {
    Pending next = std::move(waiting_.front());
    waiting_.pop_front();
    running_ids_.push_back(next.row.ID);
    lock.unlock();
    deliver_(next.row);
    lock.lock();
    // std::erase removes every entry equal to the id, not just the first.
    std::erase(running_ids_, next.row.ID);
    lock.unlock();
    ended_();
    lock.lock();
  }
}

void DeliveryPool::growTo(size_t threads) {
  while (threads_.size() < threads) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // Fewer threads only mean less parallelism; the rows still get tried.
      base::Logf("[outbound] delivery thread: {} (going on with {})", e.what(), threads_.size());
      return;
    }
  }
}

std::deque<DeliveryPool::Pending>::iterator DeliveryPool::firstStartable() {
  // Rows are scanned in the order they were added. A row passed over keeps its place, so it is
  // taken first once its domain has room.
  return std::find_if(waiting_.begin(), waiting_.end(), [this](const Pending& p) {
    auto busy = busy_.find(p.domain);
    return busy == busy_.end() || busy->second < max_per_domain_;
  });
}

void DeliveryPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closing_) return;
    auto pick = firstStartable();
    if (pick == waiting_.end()) {
      // The wait has no predicate. Every wake-up, spurious or not, goes back through the closing_
      // check and a fresh scan.
      changed_.wait(lock);
      continue;
    }
    Pending next = std::move(*pick);
    waiting_.erase(pick);
    // operator[] creates a domain's count at zero on its first try.
    ++busy_[next.domain];
    running_ids_.push_back(next.row.ID);
    lock.unlock();
    deliver_(next.row);
    lock.lock();
    // A count that falls to zero is erased, so busy_ only holds domains with tries in progress.
    if (--busy_[next.domain] == 0) busy_.erase(next.domain);
    std::erase(running_ids_, next.row.ID);
    changed_.notify_all();  // the domain has room again; AwaitIdle may be done
    lock.unlock();
    // ended_ is called with the lock released, so it may call back into the pool (Add, Current)
    // without deadlock.
    ended_();
    lock.lock();
  }
}

DeliveryPool::Load DeliveryPool::Current() const {
  std::lock_guard lock(mu_);
  Load load{.waiting = waiting_.size(), .running = running_ids_.size()};
  // The scan works on a copy so the real counts stay untouched. Example: with a cap of 2, domain A
  // busy once, and A, A, B waiting, the first A fits (count becomes 2), the second does not, and B
  // fits, so startable is 2.
  std::map<std::string, size_t> busy = busy_;
  for (const Pending& p : waiting_) {
    if (busy[p.domain] < max_per_domain_) {
      ++load.startable;
      ++busy[p.domain];
    }
  }
  // The capped result can still exceed the number of threads that are free.
  load.startable = std::min(load.startable, max_total_);
  return load;
}

std::vector<std::string> DeliveryPool::HeldIDs() const {
  std::lock_guard lock(mu_);
  // The running ids come first, then the waiting ones in queue order.
  std::vector<std::string> ids = running_ids_;
  for (const Pending& p : waiting_) ids.push_back(p.row.ID);
  return ids;
}

void DeliveryPool::AwaitIdle() {
  std::unique_lock lock(mu_);
  // The wait also ends when the pool is closing, so a waiter is not left blocked by the
  // destructor.
  changed_.wait(lock, [this] { return closing_ || (waiting_.empty() && running_ids_.empty()); });
}

}  // namespace outbound
