// The metrics endpoint: the daemon's metrics in the Prometheus text format
// at /metrics, and "ok" at /healthz, on the address an operator chose
// (TOLVEN_MAIL_METRICS_ADDR; none by default). It is plain HTTP for a
// scraper on a private address, with the small server's limits.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/http/server.h"
#include "internal/store/store.h"

namespace serve {

base::Result<std::shared_ptr<http::Server>> StartMetricsEndpoint(const std::string& addr,
                                                                 store::Store& st);

}  // namespace serve
