// Building the deliverer and the worker the way the daemon wires them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/outbound/delivery.h"
#include "internal/outbound/worker.h"

namespace outbound {

std::shared_ptr<Deliverer> NewDeliverer(std::shared_ptr<Queue> queue, std::string local_host,
                                        MXLookupFunc lookup_mx,
                                        std::chrono::steady_clock::duration dial_timeout,
                                        int64_t max_attempts,
                                        std::shared_ptr<DatabaseLookup> db_lookup,
                                        std::shared_ptr<Signer> signer, std::string smarthost,
                                        std::string smarthost_user, std::string smarthost_pass);

// A pass every 30 seconds over at most 25 rows unless told otherwise.
std::unique_ptr<Worker> NewWorker(
    std::shared_ptr<Queue> queue, std::shared_ptr<Deliverer> deliv,
    std::chrono::steady_clock::duration interval = std::chrono::seconds(30), int64_t batch = 25);

}  // namespace outbound
