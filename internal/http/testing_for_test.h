// Test support for the HTTP client, the server and their users: raw HTTP
// over loopback from a chosen source address, a port that refuses
// connections, and standard error read while a server's threads log.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/base/fd.h"
#include "internal/http/server.h"
#include "internal/net/address.h"

namespace http::testing {

// Connects to 127.0.0.1:port from the loopback address `from`, or returns
// -1. Reads give up after 30 s so a server that never answers fails the
// test instead of hanging it.
inline int ConnectLoopback(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes; false when the 30 s read limit passed first.
inline bool ReadToEOF(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends one request as written and returns the whole answer.
inline std::string RawHTTP(int port, const std::string& request, const char* from = "127.0.0.1") {
  int fd = ConnectLoopback(port, from);
  if (fd < 0) return "connect failed";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  ReadToEOF(fd, answer);
  ::close(fd);
  return answer;
}

// A GET of path with the given Host header on a connection that closes
// after it; the whole answer.
inline std::string Get(int port, const std::string& path, const std::string& host,
                       const char* from = "127.0.0.1") {
  return RawHTTP(
      port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", from);
}

// Whether the peer has closed fd (or reset it) within the time: a read
// that would not block finds the end of the stream.
inline bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n <= 0;
}

// Standard error goes to a pipe while this lives, so that a test can wait
// for a line a background thread logs.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
  }
  ~StderrPipe() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    if (read_ >= 0) ::close(read_);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Reads what is logged until it contains needle or the time is up; the
  // text read so far either way.
  std::string AwaitText(std::string_view needle, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (read_ >= 0 && seen_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{read_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return seen_;
  }

 private:
  int read_ = -1;
  int saved_ = -1;
  std::string seen_;
};

// A loopback port that refuses connections for as long as the object lives:
// bound but never listening, so nobody else can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd_.Valid() || ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("bind failed");
    }
    port_ = ntohs(addr.sin_port);
  }
  uint16_t port() const { return port_; }

 private:
  base::Fd fd_;
  uint16_t port_ = 0;
};

// A server on an ephemeral loopback port, and GETs to it.
struct LocalServer {
  static base::Result<LocalServer> Start(Router routes, ServerOptions options = {}) {
    auto listener = net::Listener::Listen("127.0.0.1:0");
    if (!listener) return base::Fail(listener.error());
    auto srv = Server::Start(std::move(*listener), std::move(routes), std::move(options));
    if (!srv) return base::Fail(srv.error());
    const int port = *net::ParsePort(net::SplitHostPort((*srv)->Addr())->port);
    return LocalServer{*srv, port};
  }

  std::string Get(const std::string& path, const std::string& host,
                  const char* from = "127.0.0.1") const {
    return testing::Get(port, path, host, from);
  }

  std::shared_ptr<Server> server;
  int port = 0;
};

}  // namespace http::testing
