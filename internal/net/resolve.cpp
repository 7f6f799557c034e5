#include "internal/net/resolve.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace net {
namespace {

std::optional<SocketAddress> ParseLiteral(const std::string& host, int port) {
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    out.length = sizeof(sockaddr_in);
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

base::Result<std::vector<SocketAddress>> LookUp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: in a namespace with only loopback up it would hide
  // the loopback addresses of "localhost".
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    auto kind =
        rc == EAI_NONAME || rc == EAI_NODATA ? base::ErrorKind::kNotFound : base::ErrorKind::kOther;
    return base::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)), kind);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  std::vector<SocketAddress> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    out.push_back(address);
  }
  if (out.empty()) {
    return base::Fail(fmt::format("lookup {}: no addresses", host), base::ErrorKind::kNotFound);
  }
  return out;
}

// What the helper thread and the waiting caller share; whichever leaves
// last frees it.
struct Pending {
  std::mutex mu;
  std::condition_variable_any done_cv;
  std::optional<base::Result<std::vector<SocketAddress>>> result;
};

}  // namespace

base::Result<std::vector<SocketAddress>> ResolveHost(const base::Context& ctx,
                                                     std::string_view host, int port) {
  std::string name(host);
  if (auto literal = ParseLiteral(name, port)) return std::vector<SocketAddress>{*literal};
  if (auto done = ctx.Err()) return base::Fail(done->Wrap(fmt::format("lookup {}", name)));

  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, name, port] {
      auto result = LookUp(name, port);
      std::lock_guard lock(pending->mu);
      pending->result = std::move(result);
      pending->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return base::Fail(fmt::format("lookup {}: {}", name, e.what()));
  }
  std::unique_lock lock(pending->mu);
  std::stop_token stop = ctx.StopToken();
  auto ready = [&] { return pending->result.has_value(); };
  bool finished = ctx.HasDeadline() ? pending->done_cv.wait_until(lock, stop, ctx.Deadline(), ready)
                                    : pending->done_cv.wait(lock, stop, ready);
  if (!finished) {
    base::Error why = ctx.Err().value_or(base::DeadlineExceeded());
    return base::Fail(why.Wrap(fmt::format("lookup {}", name)));
  }
  return std::move(*pending->result);
}

}  // namespace net
