// Listener: a listening TCP socket whose Accept blocks until a client comes
// or until Close is called from any other thread, which wakes it at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/net/conn.h"

namespace net {

class Listener {
 public:
  // Listens on "host:port". An empty host listens on every address, IPv6
  // and IPv4 alike; port 0 picks a free port (see Addr). A host name is
  // looked up first, under a limit of 10 seconds.
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view address);

  // The next connection, non-blocking and ready for Conn's deadlines. After
  // Close it fails with an error of kind kCanceled ("listener closed").
  // Running out of descriptors or memory is waited out, not returned.
  base::Result<std::unique_ptr<Conn>> Accept();

  // Any thread, any number of times.
  void Close();
  bool Closed() const { return closed_.load(); }

  // Gives the listening socket to another accept loop (an HTTP server, say);
  // this Listener is closed and no longer owns it.
  base::Fd Release();

  // The bound "host:port", with the real port when 0 was asked for.
  const std::string& Addr() const { return addr_; }

  Listener(base::Fd socket, base::Fd wake, std::string addr);

 private:
  base::Fd socket_;
  base::Fd wake_;  // an eventfd that Close signals
  std::string addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace net
