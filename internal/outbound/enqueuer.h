// The one queue operation that producers of outgoing mail see.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace outbound {

class Enqueuer {
 public:
  virtual ~Enqueuer() = default;
  // Queues message for every recipient, or for none on failure.
  virtual base::Result<void> Enqueue(const base::Context& ctx, std::string_view message,
                                     std::string_view env_from,
                                     const std::vector<std::string>& recipients,
                                     std::string_view account_id, std::string_view domain_id) = 0;
};

}  // namespace outbound
