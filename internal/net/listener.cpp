/*
 * Opens a listening TCP socket for a "host:port" text and hands out accepted connections until it
 * is closed. Listen splits and checks the address, then binds either the wildcard (IPv6 dual-stack
 * first, IPv4 if that fails) or the first resolved address, and pairs the socket with an eventfd.
 * Accept polls both descriptors. Close sets closed_, shuts the socket down and writes the eventfd,
 * so a blocked Accept on another thread wakes at once. Release hands the socket to a new owner and
 * marks this Listener closed.
 */
#include "internal/net/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/net/address.h"
#include "internal/net/resolve.h"

namespace net {
namespace {

// Makes a non-blocking, close-on-exec stream socket, then binds it and listens on it; the first
// failing step returns its errno text in place of the socket.
base::Result<base::Fd> BindSocket(const sockaddr* address, socklen_t length, bool dual_stack) {
  base::Fd socket(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) return base::Fail(fmt::format("socket: {}", std::strerror(errno)));
  int on = 1;
  // SO_REUSEADDR lets the port be bound again while earlier connections on it linger in TIME_WAIT.
  setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address->sa_family == AF_INET6) {
    // dual_stack clears IPV6_V6ONLY so the one IPv6 socket also takes IPv4 clients; otherwise it
    // is set and the socket takes IPv6 only.
    int v6only = dual_stack ? 0 : 1;
    setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(socket.Get(), address, length) != 0) {
    return base::Fail(fmt::format("bind: {}", std::strerror(errno)));
  }
  if (::listen(socket.Get(), SOMAXCONN) != 0) {
    return base::Fail(fmt::format("listen: {}", std::strerror(errno)));
  }
  return socket;
}

// These are the accept errors that mean the process or the kernel is out of descriptors or memory;
// Accept waits these out instead of failing.
bool IsResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

Listener::Listener(base::Fd socket, base::Fd wake, std::string addr)
    : socket_(std::move(socket)), wake_(std::move(wake)), addr_(std::move(addr)) {}

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  // Every error from Listen is prefixed with "listen tcp <address>".
  auto wrap = [&](const base::Error& e) { return e.Wrap(fmt::format("listen tcp {}", address)); };
  auto parts = SplitHostPort(address);
  if (!parts) return base::Fail(wrap(parts.error()));
  auto port = ParsePort(parts->port);
  if (!port) return base::Fail(wrap(port.error()));

  // Starts as a failure; each branch below replaces it with the outcome of its bind.
  base::Result<base::Fd> socket = base::Fail("no address");
  // An empty host, as in ":2525", means every local address. The IPv6 wildcard with dual_stack
  // covers both families; if that bind fails, the IPv4 wildcard is tried with the same port.
  if (parts->host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(static_cast<uint16_t>(*port));
    any6.sin6_addr = in6addr_any;
    socket = BindSocket(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    if (!socket) {  // a host without IPv6
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_port = htons(static_cast<uint16_t>(*port));
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      socket = BindSocket(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
    }
  } else {
    // A name is resolved under a 10-second limit, and only the first address returned is bound.
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
    auto addresses = ResolveHost(ctx, parts->host, *port);
    if (!addresses) return base::Fail(wrap(addresses.error()));
    const auto& first = addresses->front();
    socket = BindSocket(reinterpret_cast<const sockaddr*>(&first.storage), first.length, false);
  }
  if (!socket) return base::Fail(wrap(socket.error()));

  // Close writes to this eventfd to wake a blocked Accept.
  base::Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.Valid()) return base::Fail(wrap(base::Errorf("eventfd: {}", std::strerror(errno))));
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(socket->Get(), reinterpret_cast<sockaddr*>(&bound), &length);
  std::string addr = SockaddrText(reinterpret_cast<sockaddr*>(&bound), length);
  return std::make_unique<Listener>(std::move(*socket), std::move(wake), std::move(addr));
}

base::Result<std::unique_ptr<Conn>> Listener::Accept() {
  int backoff_ms = 5;
  for (;;) {
    // closed_ is checked before polling and again after waking, so a Close that lands before or
    // during the poll ends the loop with kCanceled.
    if (closed_.load()) return base::Fail("listener closed", base::ErrorKind::kCanceled);
    pollfd fds[2] = {{socket_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    // Blocks with no timeout on both the listening socket and the wake eventfd; EINTR just goes
    // round the loop again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return base::Fail(fmt::format("accept: poll: {}", std::strerror(errno)));
    }
    if (closed_.load()) return base::Fail("listener closed", base::ErrorKind::kCanceled);
    if (!(fds[0].revents & POLLIN)) continue;
    base::Fd conn(::accept4(socket_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (conn.Valid()) return std::make_unique<Conn>(std::move(conn));
    int error = errno;
    // These errors are transient: no client is left to take, the call was interrupted, or the
    // pending connection failed before it could be taken. None of them ends Accept.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
        error == EPROTO) {
      continue;
    }
    if (!IsResourceShortage(error)) {
      return base::Fail(fmt::format("accept: {}", std::strerror(error)));
    }
    // Out of descriptors or memory: the pending client stays queued, so wait
    // a little (Close still wakes us) rather than spin on it.
    pollfd wake{wake_.Get(), POLLIN, 0};
    ::poll(&wake, 1, backoff_ms);
    // The pause doubles on each shortage within one call, 5 to 10 to 20 ms and so on, and stops at
    // 1000 ms.
    backoff_ms = std::min(backoff_ms * 2, 1000);
  }
}

base::Fd Listener::Release() {
  // Marks the Listener closed so that Accept fails with kCanceled. It neither shuts the socket
  // down nor writes the eventfd, because the new owner keeps using the socket.
  closed_.store(true);
  return std::move(socket_);
}

void Listener::Close() {
  // exchange lets only the first Close shut the socket down and signal; later calls return at
  // once.
  if (closed_.exchange(true)) return;
  // shutdown makes the kernel refuse new clients now rather than queue them
  // for an accept that will never come; the descriptor stays open until the
  // Listener is destroyed, so a concurrent poll never sees it reused.
  ::shutdown(socket_.Get(), SHUT_RDWR);
  uint64_t one = 1;
  // One write is enough: nothing reads the eventfd, so it stays readable and every later poll in
  // Accept sees it.
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

}  // namespace net
