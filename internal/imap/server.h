// Server: the IMAP listener. The daemon wires it up as
//
//   auto backend = imap::NewBackend(store, directory); // or AddAccount on its own
//   auto server = imap::NewServer(addr, *backend, {imap::WithTLSConfig(tls)});
//   (*server)->Serve(ctx);                             // on its own thread, until ctx stops
//   (*server)->Close();                                // at shutdown
//
// With a TLS configuration (or a certificate and key file) the listener
// speaks implicit TLS from the first byte; with neither it is plain text.
// Every connection runs on its own thread; Close ends them all and waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/imap/backend.h"
#include "internal/imap/session.h"
#include "internal/net/conn.h"
#include "internal/net/listener.h"
#include "internal/net/server.h"
#include "internal/net/tls.h"

namespace imap {

class Server;
using Option = std::function<void(Server&)>;

// The TLS configuration of the listener; a null one leaves it unset.
Option WithTLSConfig(std::shared_ptr<const net::TLSServerConfig> config);
// Other time limits than the daemon's (for tests that cannot wait minutes).
Option WithTimeouts(const Timeouts& timeouts);
// Connections served at once; more are told "* BYE" and closed.
inline constexpr size_t kMaxConnections = 5000;
// Another connection limit than the daemon's.
Option WithMaxConnections(size_t limit);
// Connections that have not logged in yet, served at once. While this many
// are open the server accepts no more: newcomers wait in the listen queue
// until one logs in or goes, so a flood of connections delays logins but
// never refuses them.
inline constexpr size_t kMaxUnauthenticated = 500;
Option WithMaxUnauthenticated(size_t limit);
// Of them, from one client address (an IPv6 client by its /64): more are
// told "* BYE", so that one address cannot hold the places above.
inline constexpr size_t kMaxUnauthenticatedPerSource = 20;

class Server {
 public:
  Server(std::string addr, Backend& backend);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address now, so the caller learns failures (and, for port 0,
  // the port) before serving. Serve does this itself when needed.
  base::Result<void> Listen();
  // The bound "host:port"; empty before Listen.
  std::string Addr() const;

  // Listens and accepts connections until the context stops (or Close is
  // called), then closes the listener and returns.
  base::Result<void> Serve(const base::Context& ctx);

  // Stops the back end's clean-up tasks, closes the listener and ends every
  // open connection, waiting until their threads let go of the server.
  base::Result<void> Close();

  // The first half of a graceful close: stops accepting, and tells every
  // session that waits for its client (also in IDLE) "* BYE Server shutting
  // down"; a session inside a command finishes it first. Returns at once.
  void Drain();
  // Drain, then wait until every session has ended or the deadline has
  // passed, then Close.
  base::Result<void> Close(std::chrono::steady_clock::time_point graceUntil);

 private:
  friend Option WithTLSConfig(std::shared_ptr<const net::TLSServerConfig>);
  friend Option WithTimeouts(const Timeouts&);
  friend Option WithMaxConnections(size_t);
  friend Option WithMaxUnauthenticated(size_t);
  friend base::Result<std::unique_ptr<Server>> NewServer(std::string, Backend&, std::string_view,
                                                         std::string_view,
                                                         const std::vector<Option>&);

  // The limits and handling of connections, as the options left them.
  net::ConnectionServer::Options connectionOptions();
  // Applies the client's address's rate limit; a refused connection is
  // logged.
  bool admit(const std::string& peer);
  void runConnection(net::Conn& conn);

  const std::string addr_;
  Backend& backend_;
  std::string tlsCert_;
  std::string tlsKey_;
  std::shared_ptr<const net::TLSServerConfig> tlsConfig_;
  Timeouts timeouts_;
  size_t maxConnections_ = kMaxConnections;
  size_t maxUnauthenticated_ = kMaxUnauthenticated;
  // Made again by NewServer once the options are applied.
  std::unique_ptr<net::ConnectionServer> conns_;

  mutable std::mutex lnMu_;  // guards everything below
  std::condition_variable changed_;
  std::unique_ptr<net::Listener> ln_;
  std::string bound_;
  bool closed_ = false;
  bool accepting_ = false;
};

// A server for addr ("host:port"). With both a certificate and a key file
// the pair is checked now ("invalid TLS certificate: ...") and loaded again
// by Serve. The back end must outlive the server.
base::Result<std::unique_ptr<Server>> NewServer(std::string addr, Backend& backend,
                                                std::string_view cert_file,
                                                std::string_view key_file,
                                                const std::vector<Option>& options = {});
// The same without certificate files, as the daemon makes it: the TLS
// configuration comes from WithTLSConfig.
base::Result<std::unique_ptr<Server>> NewServer(std::string addr, Backend& backend,
                                                const std::vector<Option>& options = {});

}  // namespace imap
