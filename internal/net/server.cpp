#include "internal/net/server.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace net {

ConnectionServer::ConnectionServer(Options options)
    : options_(std::move(options)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      connections_(options_.connections),
      admission_(options_.admission) {}

ConnectionServer::~ConnectionServer() { Close(); }

size_t ConnectionServer::Count() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

base::Result<void> ConnectionServer::Serve(Listener& listener, Handler handler,
                                           std::shared_ptr<const TLSServerConfig> refusal_tls) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("server closed", base::ErrorKind::kCanceled);
    listeners_.push_back(&listener);
  }
  // Shared by the connection threads, which may outlive this call.
  const auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  base::Result<void> result;
  while (awaitRoom()) {
    auto accepted = listener.Accept();
    if (!accepted) {
      if (!accepted.error().Is(base::ErrorKind::kCanceled)) result = base::Fail(accepted.error());
      break;
    }
    const Clock::time_point at = Clock::now();
    // Shared only so the thread's task can be copied into a std::function.
    std::shared_ptr<Conn> conn = std::move(*accepted);
    std::string peer = PeerIP(*conn);
    const Verdict verdict = admit(*conn, peer);
    if (verdict == Verdict::kStop) break;
    if (verdict == Verdict::kDrop) {
      conn->Close();
      continue;
    }
    if (verdict == Verdict::kRefuse) {
      // Refused here, without a thread of its own, so a flood of clients
      // costs the accept loop one short write each.
      if (options_.refusal.empty()) {
        conn->Close();
      } else {
        Refuse(conn, refusal_tls, options_.refusal);
      }
      continue;
    }
    auto started =
        StartThread([this, conn, handler = shared_handler, peer,
                     at]() mutable { run(std::move(conn), std::move(handler), peer, at); },
                    options_.stack_size);
    if (!started) {
      if (options_.start_failed) options_.start_failed(*conn, started.error());
      std::lock_guard lock(mu_);
      releaseLocked(*conn);
      live_.erase(conn.get());
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  std::erase(listeners_, &listener);
  changed_.notify_all();
  return result;
}

bool ConnectionServer::awaitRoom() {
  const auto room = [](const ConnectionLimits& limits, const ConnectionCounter& counter) {
    return !limits.wait_at_total || limits.total == 0 || counter.Count() < limits.total;
  };
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] {
    return closed_ ||
           (room(options_.connections, connections_) && room(options_.admission, admission_));
  });
  return !closed_;
}

ConnectionServer::Verdict ConnectionServer::admit(Conn& conn, const std::string& peer) {
  std::string source = options_.source ? options_.source(peer) : peer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Verdict::kStop;
    if (!connections_.TryAdd(source)) return Verdict::kRefuse;
  }
  // Outside the lock: the screen may take its time (a rate limit's table).
  const bool screened = !options_.screen || options_.screen(peer);
  std::lock_guard lock(mu_);
  if (!screened || closed_) {
    connections_.Remove(source);
    changed_.notify_all();
    return screened ? Verdict::kStop : Verdict::kDrop;
  }
  if (!admission_.TryAdd(source)) {
    connections_.Remove(source);
    changed_.notify_all();
    return Verdict::kRefuse;
  }
  live_.emplace(&conn, Live{.source = std::move(source)});
  return Verdict::kServe;
}

void ConnectionServer::releaseLocked(Conn& conn) {
  auto it = live_.find(&conn);
  if (it == live_.end()) return;
  if (std::exchange(it->second.admitted, false)) admission_.Remove(it->second.source);
  connections_.Remove(it->second.source);
}

void ConnectionServer::run(std::shared_ptr<Conn> conn, std::shared_ptr<const Handler> handler,
                           const std::string& peer, Clock::time_point at) {
  // However the handler ends, the connection leaves the register, or Close
  // would wait for it for ever.
  struct Leave {
    ConnectionServer& server;
    std::shared_ptr<Conn>& conn;
    std::shared_ptr<const Handler>& handler;
    ~Leave() {
      {
        // The places go first, so a client that sees its connection end
        // and comes straight back finds them free.
        std::lock_guard lock(server.mu_);
        server.releaseLocked(*conn);
        server.changed_.notify_all();
      }
      // Closed (which never blocks) before it is unregistered, so that
      // once Close returns no connection still holds its socket or TLS
      // state, nor the handler anything it captured.
      conn->Close();
      handler.reset();
      std::lock_guard lock(server.mu_);
      server.live_.erase(conn.get());
      // Gone under the lock, so that no new connection at the same address
      // is registered before this one has left. Once unregistered, nothing
      // touches the server again: Close may return and the server go away
      // while this thread ends.
      conn.reset();
      server.changed_.notify_all();
    }
  } leave{*this, conn, handler};
  (*handler)(Accepted{*conn, peer, at});
}

void ConnectionServer::Drain() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
  for (Listener* listener : listeners_) listener->Close();
  if (options_.drain_interrupts_idle) {
    for (auto& [conn, live] : live_) {
      if (!live.busy) conn->Interrupt();
    }
  }
  if (draining_.exchange(true)) return;
  // Level-triggered: once written, every wait of every handler sees it.
  if (wake_.Valid()) {
    const uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }
}

void ConnectionServer::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  changed_.notify_all();
  for (Listener* listener : listeners_) listener->Close();
  for (auto& [conn, live] : live_) conn->Interrupt();
  changed_.wait(lock, [this] { return live_.empty() && listeners_.empty(); });
  lock.unlock();
  WaitForRefusals();
}

void ConnectionServer::Close(Clock::time_point grace_until) {
  Drain();
  {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, grace_until, [this] { return live_.empty(); });
  }
  Close();
}

bool ConnectionServer::BeginWork(Conn& conn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (auto it = live_.find(&conn); it != live_.end()) it->second.busy = true;
  return true;
}

bool ConnectionServer::EndWork(Conn& conn) {
  std::lock_guard lock(mu_);
  if (auto it = live_.find(&conn); it != live_.end()) it->second.busy = false;
  return !closed_;
}

void ConnectionServer::LeaveAdmission(Conn& conn) {
  std::lock_guard lock(mu_);
  auto it = live_.find(&conn);
  if (it == live_.end() || !std::exchange(it->second.admitted, false)) return;
  admission_.Remove(it->second.source);
  changed_.notify_all();
}

}  // namespace net
