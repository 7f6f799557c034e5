/*
 * Opens outgoing TCP connections and, on request, a TLS session over them. Dial splits
 * "host:port", resolves the host and hands each address in turn to Connect; the first socket that
 * connects becomes a Conn, and if none does, the last error is returned. Connect makes a
 * non-blocking socket, binds it to the source address of its family when one is given, starts the
 * connect and then polls for writability in short slices, so that the context's deadline and stop
 * token end the wait. DialTLS runs Dial, then a client handshake on the result.
 */
#include "internal/net/dial.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/net/address.h"
#include "internal/net/resolve.h"

namespace net {
namespace {

// How often a pending connect looks at the stop token: a connecting socket
// cannot be woken from another thread the way a connected one can.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);

// Binds socket to the source address text of its family, port left to the
// kernel at connect time.
base::Result<void> BindSource(const base::Fd& socket, int family, const std::string& ip) {
  // Zeroed storage leaves the port at 0, so the kernel picks the port.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    if (inet_pton(AF_INET, ip.c_str(), &in->sin_addr) != 1) {
      return base::Fail(fmt::format("bind {}: not an IPv4 address", ip));
    }
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) != 1) {
      return base::Fail(fmt::format("bind {}: not an IPv6 address", ip));
    }
    length = sizeof(sockaddr_in6);
  }
  // Without this a bound socket reserves its port before it knows the peer,
  // which would let many outgoing connections exhaust the local ports.
  const int on = 1;
  setsockopt(socket.Get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return base::Fail(fmt::format("bind {}: {}", ip, std::strerror(errno)));
  }
  return {};
}

base::Result<base::Fd> Connect(const base::Context& ctx, const SocketAddress& address,
                               const LocalAddrs& local) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&address.storage);
  std::string text = SockaddrText(sa, address.length);
  auto fail = [&](std::string_view what, base::ErrorKind kind = base::ErrorKind::kOther) {
    return base::Fail(fmt::format("dial tcp {}: {}", text, what), kind);
  };
  base::Fd socket(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) return fail(std::strerror(errno));
  // The peer's family picks the source; an empty text skips binding and the kernel chooses the
  // address.
  const std::string& source = sa->sa_family == AF_INET ? local.IPv4 : local.IPv6;
  if (!source.empty()) {
    if (auto bound = BindSource(socket, sa->sa_family, source); !bound) {
      return fail(bound.error().Message());
    }
  }
  // A non-blocking connect can finish at once, for example on loopback; otherwise EINPROGRESS
  // means it is still pending and its result is read below.
  if (::connect(socket.Get(), sa, address.length) == 0) return socket;
  if (errno != EINPROGRESS) return fail(std::strerror(errno));
  for (;;) {
    if (auto done = ctx.Err()) return fail(done->Message(), done->Kind());
    // Rounding up keeps a remainder such as 0.3 ms from becoming a 0 ms poll that would return at
    // once and spin the loop.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining());
    // With a stoppable token and 5 s left, the loop polls in 100 ms steps and checks ctx.Err
    // between them.
    if (ctx.StopToken().stop_possible()) wait = std::min(wait, kStopCheckInterval);
    pollfd p{socket.Get(), POLLOUT, 0};
    // The clamp keeps the cast to int from overflowing when the remaining time is very large.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(wait.count(), 1 << 30)));
    if (r < 0 && errno != EINTR) return fail(std::strerror(errno));
    // A time-out or an interrupted poll loops back, so the context is checked again before the
    // next wait.
    if (r <= 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    // Once the socket is writable, SO_ERROR holds the connect's outcome: 0 for success, otherwise
    // the errno value it failed with.
    getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail(std::strerror(error));
    return socket;
  }
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view address,
                                         const LocalAddrs& local) {
  auto parts = SplitHostPort(address);
  if (!parts) return base::Fail(parts.error().Wrap("dial tcp"));
  auto port = ParsePort(parts->port);
  if (!port) return base::Fail(port.error().Wrap(fmt::format("dial tcp {}", address)));
  // An address such as ":25" has an empty host and dials the local machine.
  std::string host = parts->host.empty() ? "localhost" : parts->host;
  auto addresses = ResolveHost(ctx, host, *port);
  if (!addresses) return base::Fail(addresses.error().Wrap("dial tcp"));
  // This error is returned only when the resolver gives no addresses.
  base::Error last("dial tcp: no addresses");
  for (const auto& a : *addresses) {
    auto socket = Connect(ctx, a, local);
    if (socket) return std::make_unique<Conn>(std::move(*socket));
    last = socket.error();
    // Once the context has ended, each further address would fail at once on the same check, so
    // the loop stops and reports the error just seen.
    if (ctx.Done()) break;
  }
  return base::Fail(last);
}

base::Result<std::unique_ptr<Conn>> DialTLS(const base::Context& ctx, std::string_view address,
                                            std::shared_ptr<const TLSClientConfig> config,
                                            std::string_view server_name,
                                            const LocalAddrs& local) {
  auto conn = Dial(ctx, address, local);
  if (!conn) return conn;
  std::string name(server_name);
  // The address has already been split by Dial, so this repeats a split that worked.
  if (name.empty()) {
    if (auto parts = SplitHostPort(address)) name = parts->host;
  }
  auto handshake = (*conn)->StartTLSClient(std::move(config), name, ctx);
  if (!handshake) return base::Fail(handshake.error());
  return conn;
}

}  // namespace net
