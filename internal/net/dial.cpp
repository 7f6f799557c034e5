#include "internal/net/dial.h"

#include <fmt/format.h>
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

base::Result<base::Fd> Connect(const base::Context& ctx, const SocketAddress& address) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&address.storage);
  std::string text = SockaddrText(sa, address.length);
  auto fail = [&](std::string_view what, base::ErrorKind kind = base::ErrorKind::kOther) {
    return base::Fail(fmt::format("dial tcp {}: {}", text, what), kind);
  };
  base::Fd socket(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) return fail(std::strerror(errno));
  if (::connect(socket.Get(), sa, address.length) == 0) return socket;
  if (errno != EINPROGRESS) return fail(std::strerror(errno));
  for (;;) {
    if (auto done = ctx.Err()) return fail(done->Message(), done->Kind());
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining());
    if (ctx.StopToken().stop_possible()) wait = std::min(wait, kStopCheckInterval);
    pollfd p{socket.Get(), POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(wait.count(), 1 << 30)));
    if (r < 0 && errno != EINTR) return fail(std::strerror(errno));
    if (r <= 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail(std::strerror(error));
    return socket;
  }
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view address) {
  auto parts = SplitHostPort(address);
  if (!parts) return base::Fail(parts.error().Wrap("dial tcp"));
  auto port = ParsePort(parts->port);
  if (!port) return base::Fail(port.error().Wrap(fmt::format("dial tcp {}", address)));
  std::string host = parts->host.empty() ? "localhost" : parts->host;
  auto addresses = ResolveHost(ctx, host, *port);
  if (!addresses) return base::Fail(addresses.error().Wrap("dial tcp"));
  base::Error last("dial tcp: no addresses");
  for (const auto& a : *addresses) {
    auto socket = Connect(ctx, a);
    if (socket) return std::make_unique<Conn>(std::move(*socket));
    last = socket.error();
    if (ctx.Done()) break;
  }
  return base::Fail(last);
}

base::Result<std::unique_ptr<Conn>> DialTLS(const base::Context& ctx, std::string_view address,
                                            std::shared_ptr<const TLSClientConfig> config,
                                            std::string_view server_name) {
  auto conn = Dial(ctx, address);
  if (!conn) return conn;
  std::string name(server_name);
  if (name.empty()) {
    if (auto parts = SplitHostPort(address)) name = parts->host;
  }
  auto handshake = (*conn)->StartTLSClient(std::move(config), name, ctx);
  if (!handshake) return base::Fail(handshake.error());
  return conn;
}

}  // namespace net
