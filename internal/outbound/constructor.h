// Building the deliverer and the worker the way the daemon wires them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/outbound/delivery.h"
#include "internal/outbound/worker.h"

namespace outbound {

// The remaining fields of the deliverer keep their defaults.
std::shared_ptr<Deliverer> NewDeliverer(DelivererOptions options);

// A pass every 30 seconds over at most 25 rows unless told otherwise.
std::unique_ptr<Worker> NewWorker(
    std::shared_ptr<Queue> queue, std::shared_ptr<Deliverer> deliv,
    std::chrono::steady_clock::duration interval = std::chrono::seconds(30), int64_t batch = 25);

}  // namespace outbound
