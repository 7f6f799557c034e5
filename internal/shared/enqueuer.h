// What the MX and submission need of the outbound queue: forwarded copies,
// bounces of relayed mail and messages for remote recipients are queued
// through this interface, so neither depends on the delivery stack; the
// daemon hands in its queue through EnqueuerOver.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace shared {

class Enqueuer {
 public:
  virtual ~Enqueuer() = default;
  // Queues message for every recipient, or for none on failure; gives the
  // new rows' ids in the order of recipients.
  virtual base::Result<std::vector<std::string>> Enqueue(const base::Context& ctx, std::string_view message,
                                     std::string_view env_from,
                                     const std::vector<std::string>& recipients,
                                     std::string_view account_id, std::string_view domain_id) = 0;
};

// Any queue with a matching Enqueue, seen as an Enqueuer.
template <typename Queue>
class EnqueuerOver final : public Enqueuer {
 public:
  explicit EnqueuerOver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  base::Result<std::vector<std::string>> Enqueue(const base::Context& ctx,
                                                 std::string_view message,
                                                 std::string_view env_from,
                                                 const std::vector<std::string>& recipients,
                                                 std::string_view account_id,
                                                 std::string_view domain_id) override {
    return queue_->Enqueue(ctx, message, env_from, recipients, account_id, domain_id);
  }

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace shared
