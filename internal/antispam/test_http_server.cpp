#include "internal/antispam/test_http_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/base/text.h"

namespace antispam {

struct TestHTTPServer::State {
  std::optional<Canned> reply;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> ended{false};

  mutable std::mutex mu;
  std::condition_variable stopping;
  bool stopped = false;  // under mu
  std::vector<RecordedRequest> requests;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request{req.method, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      // httplib adds the peer's and its own address as pseudo-headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      request.headers[base::ToLower(name)] = value;
    }
    std::unique_lock lock(mu);
    requests.push_back(std::move(request));
    if (!reply) {
      // Hold the connection open, unanswered, until the server stops.
      stopping.wait(lock, [this] { return stopped; });
      return;
    }
    res.status = reply->status;
    res.set_content(reply->body, "application/json");
  }
};

TestHTTPServer::TestHTTPServer(std::optional<Canned> reply) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.reply = std::move(reply);
  // One request per connection, as a scanner call makes it.
  s.server.set_keep_alive_max_count(1);
  // The scanner only posts; the body is read before the handler runs.
  s.server.Post(".*",
                [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); });
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port < 0) throw std::runtime_error("bind failed");
  s.thread = std::thread([&s] {
    s.server.listen_after_bind();
    s.ended = true;
  });
  // stop() only reaches a server that runs; wait until it does.
  while (!s.server.is_running() && !s.ended) std::this_thread::yield();
}

TestHTTPServer::~TestHTTPServer() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->stopping.notify_all();
  state_->server.stop();
  state_->thread.join();
}

std::string TestHTTPServer::URL() const { return fmt::format("http://127.0.0.1:{}", state_->port); }

std::vector<RecordedRequest> TestHTTPServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace antispam
