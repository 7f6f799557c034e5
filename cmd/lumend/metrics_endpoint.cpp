/*
 * Starts a small HTTP server that serves the default metric registry's text rendering at /metrics
 * and a fixed "ok" at /healthz. Before anything listens, it registers two gauge readers on the
 * default registry: outbound queue rows by status, read from the store on each scrape, and a
 * constant build-info gauge labelled with the build's version and commit. Registration happens
 * only on the first call in a process, so any later call keeps reading through the first store's
 * handle. The readers are registered before the listener is bound, so a bind failure returns its
 * error with the readers already in place.
 */
#include "cmd/lumend/metrics_endpoint.h"

#include <chrono>
#include <mutex>

#include "internal/base/context.h"
#include "internal/http/router.h"
#include "internal/metrics/lumend.h"
#include "internal/net/listener.h"
#include "internal/outbound/queue.h"

namespace serve {
namespace {

// A scrape waits at most this long for the queue's counts.
constexpr auto kQueueReadTimeout = std::chrono::seconds(5);

// Every status is emitted on each scrape, and one absent from the counts is reported as 0, so its
// series stays present when a status empties.
constexpr std::string_view kStatuses[] = {"queued",    "in_flight", "deferred",
                                          "delivered", "failed",    "bounced"};

// The readers that need the store, registered once per process.
void registerReaders(const std::shared_ptr<store::DB>& db) {
  // call_once stops a second StartMetricsEndpoint from registering the same gauge names again; db
  // is captured by value, so the handle lives as long as the readers.
  static std::once_flag once;
  std::call_once(once, [db] {
    metrics::Registry& registry = metrics::Default();
    registry.AddGaugeReader(
        "lumend_queue_rows", "Outbound queue rows by status, read at scrape time.", {"status"},
        [queue = std::make_shared<outbound::Queue>(db)] {
          std::vector<std::pair<metrics::Labels, double>> out;
          // Each scrape gets its own five-second deadline. A failed or timed-out read yields an
          // empty sample set.
          auto counts = queue->Stats(base::Context::Background().WithTimeout(kQueueReadTimeout));
          if (!counts) return out;  // no sample rather than a wrong one
          for (const std::string_view status : kStatuses) {
            const auto it = counts->find(std::string(status));
            out.push_back({{std::string(status)},
                           static_cast<double>(it == counts->end() ? 0 : it->second)});
          }
          return out;
        });
    registry.AddGaugeReader("lumend_build_info", "The running build.", {"version", "commit"}, [] {
      return std::vector<std::pair<metrics::Labels, double>>{
          {{LUMEND_VERSION, LUMEND_COMMIT}, 1}};
    });
  });
}

}  // namespace

base::Result<std::shared_ptr<http::Server>> StartMetricsEndpoint(const std::string& addr,
                                                                 store::Store& st) {
  registerReaders(st.Handle());
  auto listener = net::Listener::Listen(addr);
  if (!listener) return base::Fail(listener.error());
  http::Router routes;
  // The body is rendered per request, so the queue reader above runs on every GET /metrics.
  routes.Handle("GET", "/metrics", [](const http::ServerRequest&) {
    return http::ServerResponse{.Status = 200,
                                .ContentType = "text/plain; version=0.0.4; charset=utf-8",
                                .Body = metrics::Default().Render()};
  });
  routes.Handle("GET", "/healthz", [](const http::ServerRequest&) {
    return http::ServerResponse{.Status = 200, .ContentType = "text/plain", .Body = "ok\n"};
  });
  return http::Server::Start(std::move(*listener), std::move(routes), {.Name = "[metrics]"});
}

}  // namespace serve
