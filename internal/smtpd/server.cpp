#include "internal/smtpd/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "internal/net/thread.h"
#include "internal/smtpd/dialogue.h"

namespace smtpd {

namespace {

constexpr std::string_view kTooManyConnections = "421 4.7.0 Too many connections, try again later";

}  // namespace

Server::Server(Backend& backend, Options options)
    : backend_(backend), options_(std::move(options)), counter_(options_.connection_limits) {}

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
    std::string peer = net::PeerIP(*conn);
    // Refused here, without a thread of its own, so a flood of clients costs
    // the accept loop one short write each.
    if (!counter_.TryAdd(peer)) {
      net::Refuse(conn, implicit_tls ? options_.tls : nullptr, std::string(kTooManyConnections));
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        counter_.Remove(peer);
        break;
      }
      conns_.emplace(conn.get(), false);
    }
    auto started = net::StartThread(
        [this, conn, implicit_tls, peer] { RunConnection(*conn, implicit_tls, peer); },
        options_.thread_stack_size);
    if (!started) {
      Log(fmt::format("smtpd: connection from {} dropped: {}", conn->RemoteAddr(),
                      started.error().Message()));
      counter_.Remove(peer);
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

void Server::RunConnection(net::Conn& conn, bool implicit_tls, const std::string& peer) {
  {
    Dialogue dialogue(backend_, options_, conn, implicit_tls, this);
    try {
      dialogue.Run();
    } catch (const std::exception& e) {
      Log(fmt::format("smtpd: connection from {} ended by a fault: {}", conn.RemoteAddr(),
                      e.what()));
    }
  }  // the session is logged out here
  counter_.Remove(peer);
  // Closed (which never blocks) before it is unregistered, so that once
  // Close returns no connection still holds its socket or TLS state.
  conn.Close();
  // Once unregistered, nothing touches the server again, so Close may
  // return (and the server go away) while this thread ends.
  {
    std::lock_guard lock(mu_);
    conns_.erase(&conn);
    idle_.notify_all();
  }
}

void Server::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  for (net::Listener* listener : listeners_) listener->Close();
  for (const auto& [conn, busy] : conns_) conn->Interrupt();
  idle_.wait(lock, [this] { return conns_.empty() && listeners_.empty(); });
  lock.unlock();
  net::WaitForRefusals();
}

void Server::Drain() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (net::Listener* listener : listeners_) listener->Close();
  for (const auto& [conn, busy] : conns_) {
    if (!busy) conn->Interrupt();
  }
}

void Server::Close(std::chrono::steady_clock::time_point grace_until) {
  Drain();
  {
    std::unique_lock lock(mu_);
    idle_.wait_until(lock, grace_until, [this] { return conns_.empty(); });
  }
  Close();
}

bool Server::BeginTransfer(net::Conn& conn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  conns_[&conn] = true;
  return true;
}

bool Server::EndTransfer(net::Conn& conn) {
  std::lock_guard lock(mu_);
  conns_[&conn] = false;
  return !closed_;
}

AddressServer::AddressServer(std::string address, Backend& backend, Options options)
    : address_(std::move(address)), srv_(backend, std::move(options)) {}

AddressServer::~AddressServer() { Close(); }

base::Result<void> AddressServer::Listen() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("smtpd: server closed", base::ErrorKind::kCanceled);
  if (listener_ || !bound_.empty()) return {};
  auto listener = net::Listener::Listen(address_);
  if (!listener) return base::Fail(listener.error());
  bound_ = (*listener)->Addr();
  listener_ = std::move(*listener);
  return {};
}

std::string AddressServer::Addr() const {
  std::lock_guard lock(mu_);
  return bound_;
}

base::Result<void> AddressServer::Start() { return Serve(false); }

base::Result<void> AddressServer::StartImplicitTLS() {
  if (!srv_.options().tls) return base::Fail("implicit TLS requires a TLS config (WithTLSConfig)");
  auto listening = Listen();
  if (!listening && !listening.error().Is(base::ErrorKind::kCanceled)) {
    return base::Fail(listening.error().Wrap("implicit TLS listen"));
  }
  return Serve(true);  // success at once when already closed
}

base::Result<void> AddressServer::Serve(bool implicit_tls) {
  {
    // Closed before it started: a normal stop.
    std::lock_guard lock(mu_);
    if (closed_) return {};
  }
  if (auto listening = Listen(); !listening) return listening;
  std::unique_ptr<net::Listener> listener;
  {
    std::lock_guard lock(mu_);
    if (!listener_) return base::Fail("smtpd: server already started");
    listener = std::move(listener_);
  }
  auto served = implicit_tls ? srv_.ServeTLS(std::move(listener)) : srv_.Serve(std::move(listener));
  // A Close that raced with the start of serving is a normal stop.
  std::lock_guard lock(mu_);
  if (!served && closed_) return {};
  return served;
}

void AddressServer::Close() {
  Drain();
  srv_.Close();
}

void AddressServer::Drain() {
  std::unique_ptr<net::Listener> unused;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    unused = std::move(listener_);
  }
  if (unused) unused->Close();
  srv_.Drain();
}

void AddressServer::Close(std::chrono::steady_clock::time_point grace_until) {
  Drain();
  srv_.Close(grace_until);
}

}  // namespace smtpd
