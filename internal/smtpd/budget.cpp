/*
 * Reserve claims bytes with a compare-and-swap retry, so transfers racing on it never together
 * pass the limit. ProcessBudget returns one lazily built budget that every caller shares.
 */
#include "internal/smtpd/budget.h"

namespace smtpd {

bool MessageBudget::Reserve(uint64_t bytes) {
  uint64_t used = used_.load();
  do {
    // Comparing bytes with limit_ - used avoids overflowing used + bytes. With limit 100 and used
    // 90, 10 bytes fit and 11 fail.
    if (used > limit_ || bytes > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

std::shared_ptr<MessageBudget> ProcessBudget() {
  static const auto budget = std::make_shared<MessageBudget>(kDefaultMessageBudget);
  return budget;
}

}  // namespace smtpd
