// Server: accepts SMTP clients on one or more listeners and runs each
// connection's dialogue on a thread of its own, calling into the Backend.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "internal/net/listener.h"
#include "internal/net/server.h"
#include "internal/smtpd/backend.h"
#include "internal/smtpd/dialogue.h"
#include "internal/smtpd/options.h"

namespace smtpd {

class Server final : private TransferGate {
 public:
  // The back end must outlive the server.
  Server(Backend& backend, Options options);
  // Closes the server (see Close).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Options& options() const { return options_; }

  // Listen on "host:port" and serve until Close. Plain text first, with
  // STARTTLS offered when the options carry a TLS configuration.
  base::Result<void> ListenAndServe(std::string_view address);
  // The same with TLS from the first byte (the options must carry TLS).
  base::Result<void> ListenAndServeTLS(std::string_view address);

  // Serve on a listener made by the caller (to learn its port first, say).
  // Returns once the listener is closed: success after Close, an error when
  // accepting failed or the server was already closed.
  base::Result<void> Serve(std::unique_ptr<net::Listener> listener);
  base::Result<void> ServeTLS(std::unique_ptr<net::Listener> listener);

  // Stops every listener, ends every open connection and waits until their
  // sessions are logged out and every Serve call is about to return. Safe
  // from any thread except a connection's own (a callback), any number of
  // times.
  void Close();

  // The first half of a graceful Close: stops every listener and ends every
  // connection that is not inside a message transfer; one that is may
  // finish it, send its reply, and then ends. Returns at once.
  void Drain();
  // Drain, then wait until every connection has ended or the deadline has
  // passed, then Close.
  void Close(std::chrono::steady_clock::time_point grace_until);

 private:
  bool BeginTransfer(net::Conn& conn) override;
  bool EndTransfer(net::Conn& conn) override;

  base::Result<void> ServeLoop(std::unique_ptr<net::Listener> listener, bool implicit_tls);
  void RunConnection(net::Conn& conn, bool implicit_tls);
  void Log(std::string_view text) const;

  Backend& backend_;
  const Options options_;
  const ListenerMetrics plain_metrics_, implicit_tls_metrics_;
  net::ConnectionServer server_;
};

// A server on one configured address that binds before it serves, so the
// caller learns a bind failure (and, for port 0, the port) early, and that
// may be closed at any moment, before serving or during it.
class AddressServer {
 public:
  // The back end must outlive the server.
  AddressServer(std::string address, Backend& backend, Options options);
  ~AddressServer();
  AddressServer(const AddressServer&) = delete;
  AddressServer& operator=(const AddressServer&) = delete;

  const Options& options() const { return srv_.options(); }

  // Binds the address now; a second call does nothing, a call after Close
  // fails as canceled. Serve binds itself when needed.
  base::Result<void> Listen();
  // The bound "host:port"; empty before Listen.
  std::string Addr() const;
  // Serves plain text until Close, offering STARTTLS when the options carry
  // TLS. Success after Close, also when Close came first.
  base::Result<void> Start();
  // The same with TLS from the first byte; fails at once when the options
  // carry no TLS, and names a failure to bind as the implicit TLS listener's.
  base::Result<void> StartImplicitTLS();
  // Stops the listener and ends every connection; any thread, any time.
  void Close();
  // Stops the listener and lets transfers under way finish (Server::Drain);
  // Close with a deadline then waits for them.
  void Drain();
  void Close(std::chrono::steady_clock::time_point grace_until);

 private:
  base::Result<void> Serve(bool implicit_tls);

  const std::string address_;
  Server srv_;

  mutable std::mutex mu_;
  std::unique_ptr<net::Listener> listener_;  // bound but not yet serving
  std::string bound_;
  bool closed_ = false;
};

}  // namespace smtpd
