// The plain-HTTP listener of ACME mode, on cpp-httplib: every request, of
// any method and path, goes to one handler. Each connection gets a thread of
// its own (up to a cap; beyond it connections wait their turn), and reads and
// writes time out after a fixed limit so a stalled client cannot hold a
// thread for long.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/acme/handler.h"
#include "internal/base/error.h"
#include "internal/net/listener.h"

namespace httplib {
class Server;
}

namespace mailtls {

class ChallengeServer {
 public:
  // Starts serving on the listener's socket in a thread of its own and
  // returns once the server accepts connections.
  static base::Result<std::shared_ptr<ChallengeServer>> Start(
      std::unique_ptr<net::Listener> listener, acme::HTTPHandler handler,
      std::chrono::seconds ioTimeout);

  ~ChallengeServer();
  ChallengeServer(const ChallengeServer&) = delete;
  ChallengeServer& operator=(const ChallengeServer&) = delete;

  const std::string& Addr() const { return addr_; }

  // Stops accepting and waits up to grace for open connections to finish;
  // connections still open after that end on their own time-outs. Safe to
  // call more than once.
  void Shutdown(std::chrono::seconds grace);

  struct Tasks;  // the per-connection threads' shared state

  ChallengeServer(std::string addr, std::chrono::seconds grace);  // use Start

 private:
  std::string addr_;
  std::shared_ptr<httplib::Server> server_;
  std::shared_ptr<Tasks> tasks_;
  std::thread serveThread_;
};

}  // namespace mailtls
