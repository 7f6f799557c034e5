/*
 * Serve scans every route in registration order and keeps the longest pattern that takes the path;
 * with none, it calls the fallback if set, else NotFound.
 */
#include "internal/http/router.h"

namespace http {
namespace {

// A pattern "/files/" takes "/files/" and "/files/a/b" but not "/files"; "/doc" takes only "/doc".
bool takes(const std::string& pattern, const std::string& path) {
  return pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
}

}  // namespace

ServerResponse NotFound() {
  return ServerResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
}

void Router::Handle(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
}

ServerResponse Router::Serve(const ServerRequest& req) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (!r.method.empty() && r.method != req.Method) continue;
    if (!takes(r.pattern, req.Path)) continue;
    // On equal length, a later route replaces an any-method best, so a method route beats an
    // any-method one.
    if (best == nullptr || r.pattern.size() > best->pattern.size() ||
        (r.pattern.size() == best->pattern.size() && best->method.empty())) {
      best = &r;
    }
  }
  if (best != nullptr) return best->handler(req);
  return fallback_ ? fallback_(req) : NotFound();
}

}  // namespace http
