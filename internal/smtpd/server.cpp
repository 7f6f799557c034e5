/*
 * Serves SMTP on top of net::ConnectionServer. Server turns Options into connection-server
 * settings and runs a Dialogue for each accepted connection from the Serve callback. It passes
 * itself to each Dialogue as the TransferGate, through which a drain learns which connections are
 * in a transfer. AddressServer binds its address before serving and keeps the bound listener under
 * mu_ until Serve takes it; closed_ makes a Close that comes before, during or after the start end
 * Start with success. Stopping runs Drain (listener closed, transfers may finish) before Close.
 */
#include "internal/smtpd/server.h"

#include <fmt/format.h>

#include <exception>

#include "internal/metrics/lumend.h"
#include "internal/smtpd/dialogue.h"

namespace smtpd {

namespace {

// Sent to a connection that would exceed connection_limits.
constexpr std::string_view kTooManyConnections = "421 4.7.0 Too many connections, try again later";

net::ConnectionServer::Options connectionOptions(const Options& options) {
  net::ConnectionServer::Options out;
  out.connections = options.connection_limits;
  out.refusal = kTooManyConnections;
  // A drain lets a message transfer under way finish; every other
  // connection is let go at once.
  out.drain_interrupts_idle = true;
  out.stack_size = options.thread_stack_size;
  // Called for a connection that could not be started, such as one whose TLS handshake failed. The
  // lambda holds its own copy of the log function, and with none set the report is dropped.
  out.start_failed = [log = options.error_log](const net::Conn& conn, const base::Error& error) {
    if (log)
      log(fmt::format("smtpd: connection from {} dropped: {}", conn.RemoteAddr(), error.Message()));
  };
  return out;
}

// The series of a listener, looked up once; none for an unnamed one.
ListenerMetrics listenerMetrics(const std::string& name) {
  // The metric series are looked up once here, so each connection only increments them. An unnamed
  // listener gets null pointers, and counting is skipped for it.
  if (name.empty()) return {};
  return {.connections = &metrics::Connections().With({name}),
          .data_to_reply = &metrics::DataToReply().With({name}),
          .refused_size = &metrics::MessagesRefused().With({name, "size"})};
}

}  // namespace

// The initializers after options_ read the member, not the moved-from parameter. This relies on
// options_ being declared before the metrics and server_.
Server::Server(Backend& backend, Options options)
    : backend_(backend),
      options_(std::move(options)),
      plain_metrics_(listenerMetrics(options_.listener_name)),
      implicit_tls_metrics_(listenerMetrics(options_.implicit_tls_listener_name)),
      server_(connectionOptions(options_)) {}

// Ends the connections before the members their threads use are destroyed.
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

// The TLS configuration is passed only for implicit TLS, so a plain listener starts without a
// handshake. A canceled result is reported as "smtpd: server closed"; any other result passes
// through unchanged.
base::Result<void> Server::ServeLoop(std::unique_ptr<net::Listener> listener, bool implicit_tls) {
  auto served = server_.Serve(
      *listener,
      [this, implicit_tls](const net::ConnectionServer::Accepted& accepted) {
        RunConnection(accepted.conn, implicit_tls);
      },
      implicit_tls ? options_.tls : nullptr);
  if (!served && served.error().Is(base::ErrorKind::kCanceled)) {
    return base::Fail("smtpd: server closed");
  }
  return served;
}

void Server::RunConnection(net::Conn& conn, bool implicit_tls) {
  // Picks the series of this listener kind; they hold null pointers when the listener is unnamed.
  const ListenerMetrics& counted = implicit_tls ? implicit_tls_metrics_ : plain_metrics_;
  if (counted.connections) counted.connections->Inc();
  Dialogue dialogue(backend_, options_, conn, implicit_tls, this, &counted);
  // A thrown exception is logged with the client's address rather than escaping the connection's
  // thread.
  try {
    dialogue.Run();
  } catch (const std::exception& e) {
    Log(fmt::format("smtpd: connection from {} ended by a fault: {}", conn.RemoteAddr(), e.what()));
  }
}  // the session is logged out here, before the connection closes

void Server::Close() { server_.Close(); }

void Server::Drain() { server_.Drain(); }

void Server::Close(std::chrono::steady_clock::time_point grace_until) {
  server_.Close(grace_until);
}

// Forwarded to the connection server's work marks, which Drain consults to spare a connection
// inside a message transfer.
bool Server::BeginTransfer(net::Conn& conn) { return server_.BeginWork(conn); }

bool Server::EndTransfer(net::Conn& conn) { return server_.EndWork(conn); }

AddressServer::AddressServer(std::string address, Backend& backend, Options options)
    : address_(std::move(address)), srv_(backend, std::move(options)) {}

AddressServer::~AddressServer() { Close(); }

base::Result<void> AddressServer::Listen() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("smtpd: server closed", base::ErrorKind::kCanceled);
  // Already bound, or bound and handed to Serve (listener_ moved out, bound_ kept): nothing more
  // to do.
  if (listener_ || !bound_.empty()) return {};
  auto listener = net::Listener::Listen(address_);
  if (!listener) return base::Fail(listener.error());
  // The address actually bound, so with port 0 Addr reports the port that was chosen.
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
  // Checked before binding, so a missing TLS configuration never takes the port.
  if (!srv_.options().tls) return base::Fail("implicit TLS requires a TLS config (WithTLSConfig)");
  auto listening = Listen();
  // Canceled means Close came first; Serve then returns success.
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
    // An empty listener_ with bound_ set means another Start already took the listener.
    if (!listener_) return base::Fail("smtpd: server already started");
    // Taken under the lock, so a concurrent Drain either closes the listener first or finds it
    // gone and relies on srv_.Drain to stop the serving.
    listener = std::move(listener_);
  }
  auto served = implicit_tls ? srv_.ServeTLS(std::move(listener)) : srv_.Serve(std::move(listener));
  // A Close that raced with the start of serving is a normal stop.
  std::lock_guard lock(mu_);
  // Server::Serve fails when a Close raced ahead of it; closed_ turns that failure into success.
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
    // From here on, Listen fails as canceled and Serve returns success at once.
    closed_ = true;
    unused = std::move(listener_);
  }
  // Closed outside the lock.
  if (unused) unused->Close();
  srv_.Drain();
}

void AddressServer::Close(std::chrono::steady_clock::time_point grace_until) {
  Drain();
  srv_.Close(grace_until);
}

}  // namespace smtpd
