// The small HTTP server of the daemon: every request goes to a Router;
// cpp-httplib parses the request and writes the answer. The accept loop
// and the limits are ours, as a listener open to the whole internet needs
// them: each connection carries one request, which must arrive whole
// (after the TLS handshake, when the server speaks TLS) within a deadline
// however slowly its bytes trickle in; one address may hold only a few
// connections at once; and all connections together have a cap, beyond
// which the accept loop waits and the kernel's backlog absorbs the rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/http/router.h"
#include "internal/net/listener.h"
#include "internal/net/server.h"
#include "internal/net/tls.h"

namespace http {

struct ServerLimits {
  using Duration = std::chrono::steady_clock::duration;
  // Each read and each write of a connection.
  Duration IOTimeout = std::chrono::seconds(10);
  // From the connection's acceptance to the end of its request.
  Duration RequestDeadline = std::chrono::seconds(10);
  // Connections open at once from one address; more are closed at once.
  size_t PerAddress = 8;
  // Connections open at once in all.
  size_t Total = 256;
  // The most bytes one request may take, headers and body together.
  size_t MaxRequestBytes = 64 * 1024;
};

struct ServerOptions {
  ServerLimits Limits{};
  // Speaks TLS on every connection when set, plain HTTP otherwise.
  std::shared_ptr<const net::TLSServerConfig> TLS{};
  // Starts the server's log lines: "<Name> server stopped: ..." and
  // "<Name> connection from <address> refused: ...".
  std::string Name = "[http]";
};

class Server {
 public:
  // Starts serving on the listener's socket in a thread of its own.
  static base::Result<std::shared_ptr<Server>> Start(std::unique_ptr<net::Listener> listener,
                                                     Router router, ServerOptions options = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Addr() const { return addr_; }

  // Stops accepting and waits up to grace for open connections to finish;
  // those still open then are cut off, and their threads waited for. Safe
  // to call more than once.
  void Shutdown(std::chrono::seconds grace);

  struct State;  // what the accept loop and the connection threads share

  Server(std::unique_ptr<net::Listener> listener, std::shared_ptr<State> state);  // use Start

 private:
  std::string addr_;
  std::unique_ptr<net::Listener> listener_;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::ConnectionServer> conns_;
  std::thread acceptThread_;
};

}  // namespace http
