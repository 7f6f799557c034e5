// The retry schedule of outbound delivery.
#pragma once

#include <chrono>
#include <cstdint>

namespace outbound {

// The wait before the next try, given the number of failed tries so far
// (including the one just made): 1 minute, 5 minutes, 30 minutes, 2 hours,
// 6 hours, then 24 hours.
std::chrono::seconds Backoff(int64_t attempt);

}  // namespace outbound
