/*
 * Builds the deliverer by assigning the options onto its DelivererOptions base, and the worker
 * from its queue, deliverer, pass interval and batch size.
 */
#include "internal/outbound/constructor.h"

namespace outbound {

std::shared_ptr<Deliverer> NewDeliverer(DelivererOptions options) {
  auto d = std::make_shared<Deliverer>();
  static_cast<DelivererOptions&>(*d) = std::move(options);
  return d;
}

std::unique_ptr<Worker> NewWorker(std::shared_ptr<Queue> queue, std::shared_ptr<Deliverer> deliv,
                                  std::chrono::steady_clock::duration interval, int64_t batch) {
  return std::make_unique<Worker>(std::move(queue), std::move(deliv), interval, batch);
}

}  // namespace outbound
