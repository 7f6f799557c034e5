#include "internal/smtpd/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "internal/net/thread.h"
#include "internal/smtpd/dialogue.h"

namespace smtpd {

Server::Server(Backend& backend, Options options)
    : backend_(backend), options_(std::move(options)) {}

Server::~Server() { Close(); }

void Server::Log(std::string_view text) const {
  if (options_.error_log) options_.error_log(text);
}

base::Result<void> Server::ListenAndServe(std::string_view address) {
  auto listener = net::Listener::Listen(address);
  if (!listener) return base::Fail(listener.error());
  return Serve(std::move(*listener));
}

base::Result<void> Server::ListenAndServeTLS(std::string_view address) {
  if (!options_.tls) return base::Fail("smtpd: implicit TLS needs a TLS configuration");
  auto listener = net::Listener::Listen(address);
  if (!listener) return base::Fail(listener.error());
  return ServeTLS(std::move(*listener));
}

base::Result<void> Server::Serve(std::unique_ptr<net::Listener> listener) {
  return ServeLoop(std::move(listener), false);
}

base::Result<void> Server::ServeTLS(std::unique_ptr<net::Listener> listener) {
  if (!options_.tls) return base::Fail("smtpd: implicit TLS needs a TLS configuration");
  return ServeLoop(std::move(listener), true);
}

base::Result<void> Server::ServeLoop(std::unique_ptr<net::Listener> listener, bool implicit_tls) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("smtpd: server closed");
    listeners_.push_back(listener.get());
  }
  base::Result<void> result;
  for (;;) {
    auto accepted = listener->Accept();
    if (!accepted) {
      if (!accepted.error().Is(base::ErrorKind::kCanceled)) result = base::Fail(accepted.error());
      break;
    }
    // Shared only so the thread's task can be copied into a std::function.
    std::shared_ptr<net::Conn> conn = std::move(*accepted);
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
      conns_.insert(conn.get());
    }
    auto started =
        net::StartThread([this, conn, implicit_tls] { RunConnection(*conn, implicit_tls); },
                         options_.thread_stack_size);
    if (!started) {
      Log(fmt::format("smtpd: connection from {} dropped: {}", conn->RemoteAddr(),
                      started.error().Message()));
      std::lock_guard lock(mu_);
      conns_.erase(conn.get());
      idle_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  std::erase(listeners_, listener.get());
  idle_.notify_all();
  return result;
}

void Server::RunConnection(net::Conn& conn, bool implicit_tls) {
  {
    Dialogue dialogue(backend_, options_, conn, implicit_tls);
    try {
      dialogue.Run();
    } catch (const std::exception& e) {
      Log(fmt::format("smtpd: connection from {} ended by a fault: {}", conn.RemoteAddr(),
                      e.what()));
    }
  }  // the session is logged out here
  // Once unregistered, nothing touches the server again, so Close may
  // return (and the server go away) while this thread closes the socket.
  {
    std::lock_guard lock(mu_);
    conns_.erase(&conn);
    idle_.notify_all();
  }
  conn.Close();
}

void Server::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  for (net::Listener* listener : listeners_) listener->Close();
  for (net::Conn* conn : conns_) conn->Interrupt();
  idle_.wait(lock, [this] { return conns_.empty() && listeners_.empty(); });
}

}  // namespace smtpd
