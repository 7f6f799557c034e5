#include "internal/outbound/constructor.h"

namespace outbound {

std::shared_ptr<Deliverer> NewDeliverer(std::shared_ptr<Queue> queue, std::string local_host,
                                        MXLookupFunc lookup_mx,
                                        std::chrono::steady_clock::duration dial_timeout,
                                        int64_t max_attempts,
                                        std::shared_ptr<DatabaseLookup> db_lookup,
                                        std::shared_ptr<Signer> signer, std::string smarthost,
                                        std::string smarthost_user, std::string smarthost_pass) {
  auto d = std::make_shared<Deliverer>();
  d->Queue = std::move(queue);
  d->LocalHost = std::move(local_host);
  d->LookupMX = std::move(lookup_mx);
  d->DialTimeout = dial_timeout;
  d->MaxAttempts = max_attempts;
  d->DBLookup = std::move(db_lookup);
  d->Signer = std::move(signer);
  d->Smarthost = std::move(smarthost);
  d->SmarthostUser = std::move(smarthost_user);
  d->SmarthostPass = std::move(smarthost_pass);
  return d;
}

std::unique_ptr<Worker> NewWorker(std::shared_ptr<Queue> queue, std::shared_ptr<Deliverer> deliv,
                                  std::chrono::steady_clock::duration interval, int64_t batch) {
  return std::make_unique<Worker>(std::move(queue), std::move(deliv), interval, batch);
}

}  // namespace outbound
