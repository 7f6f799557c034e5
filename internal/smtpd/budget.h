// MessageBudget: the bytes of message data that all transfers of the
// process hold at once. Sessions keep each message whole while they check
// it, so without a shared cap enough parallel transfers could exhaust
// memory; a transfer that would pass the cap is refused for now instead.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace smtpd {

inline constexpr uint64_t kDefaultMessageBudget = uint64_t{1} << 30;  // 1 GiB

class MessageBudget {
 public:
  explicit MessageBudget(uint64_t limit) : limit_(limit) {}
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  // Takes bytes from the budget; false, taking nothing, when they do not fit.
  bool Reserve(uint64_t bytes);
  // Gives back bytes that Reserve took.
  void Release(uint64_t bytes) { used_.fetch_sub(bytes); }
  // Whether bytes more would fit now.
  bool Fits(uint64_t bytes) const { return bytes <= limit_ - std::min(limit_, used_.load()); }
  uint64_t Used() const { return used_.load(); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// The budget that every SMTP server of the process shares (1 GiB).
std::shared_ptr<MessageBudget> ProcessBudget();

}  // namespace smtpd
