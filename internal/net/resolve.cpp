/*
 * Turns a host text and a port into socket addresses. IP literals are converted directly. Other
 * names are looked up first in /etc/hosts and then, only if that gives nothing, by the
 * process-wide HostResolver, which is kept behind a shared_mutex. Each address text from either
 * source is parsed back into a SocketAddress carrying the port, and any text that does not parse
 * is dropped.
 */
#include "internal/net/resolve.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>

#include "internal/base/text.h"

#include "internal/base/ip.h"

namespace net {
namespace {

constexpr char kHostsFile[] = "/etc/hosts";

// Fills a sockaddr_in for a dotted IPv4 literal and a sockaddr_in6 otherwise, with the port in
// network order and the length set to match. Returns nullopt when base::ParseIP rejects the text.
std::optional<SocketAddress> ParseLiteral(const std::string& host, int port) {
  const auto ip = base::ParseIP(host);
  if (!ip) return std::nullopt;
  SocketAddress out;
  if (ip->dotted) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    std::memcpy(&v4->sin_addr, ip->Bytes().data(), 4);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    out.length = sizeof(sockaddr_in);
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  std::memcpy(&v6->sin6_addr, ip->bytes.data(), 16);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<uint16_t>(port));
  out.length = sizeof(sockaddr_in6);
  return out;
}

bool IsLocalhost(std::string_view name) {
  // Names under localhost also count, such as "mail.localhost"; the dot is required, so a name
  // that merely ends in the letters "localhost" does not.
  return name == "localhost" || name.ends_with(".localhost");
}

struct ProcessResolver {
  std::shared_mutex mu;
  std::shared_ptr<const HostResolver> resolver;
};

// A function-local static, so it is built on first use and every thread shares the same one.
ProcessResolver& processResolver() {
  static ProcessResolver state;
  return state;
}

// Copies the shared_ptr under a shared lock, so a resolver replaced in the meantime stays alive
// until this lookup ends.
std::shared_ptr<const HostResolver> currentResolver() {
  ProcessResolver& state = processResolver();
  std::shared_lock lock(state.mu);
  return state.resolver;
}

}  // namespace

void SetHostResolver(std::shared_ptr<const HostResolver> resolver) {
  ProcessResolver& state = processResolver();
  std::unique_lock lock(state.mu);
  state.resolver = std::move(resolver);
}

std::vector<std::string> HostsFileAddresses(const std::string& path, std::string_view name) {
  // Case is ignored and one trailing dot is dropped, so "RELAY.internal." matches the alias
  // "relay.internal".
  std::string want = base::ToLower(name);
  if (want.ends_with('.')) want.pop_back();
  std::vector<std::string> found;
  // An empty name reads no file, and since it is not localhost it finds nothing.
  if (!want.empty()) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      // Everything after # is a comment, including a trailing comment on an address line.
      if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream fields(line);
      std::string address, alias;
      if (!(fields >> address)) continue;
      // Only plain literals: a zone index ("fe80::1%eth0") cannot be dialed.
      if (!ParseLiteral(address, 0)) continue;
      // The first matching alias adds the line's address once, then reading moves to the next
      // line. A name on several lines gets each address in file order.
      while (fields >> alias) {
        if (base::ToLower(alias) == want) {
          found.push_back(address);
          break;
        }
      }
    }
  }
  // localhost falls back to the two loopback addresses, IPv4 first, only when the file names
  // nothing for it.
  if (found.empty() && IsLocalhost(want)) found = {"127.0.0.1", "::1"};
  return found;
}

base::Result<std::vector<SocketAddress>> ResolveHost(const base::Context& ctx,
                                                     std::string_view host, int port) {
  std::string name(host);
  // A literal returns at once, even when the context is already finished.
  if (auto literal = ParseLiteral(name, port)) return std::vector<SocketAddress>{*literal};
  // A finished context fails before the file or the resolver is touched, and keeps its error kind,
  // such as kCanceled.
  if (auto done = ctx.Err()) return base::Fail(done->Wrap(fmt::format("lookup {}", name)));

  std::vector<std::string> addresses = HostsFileAddresses(kHostsFile, name);
  if (addresses.empty()) {
    auto resolver = currentResolver();
    if (!resolver) {
      return base::Fail(
          fmt::format("lookup {}: no such host (no resolver beyond the hosts file)", name),
          base::ErrorKind::kNotFound);
    }
    auto looked_up = resolver->LookupHost(ctx, name);
    // The resolver's error is passed on as it is, kind included.
    if (!looked_up) return base::Fail(looked_up.error());
    addresses = std::move(*looked_up);
  }
  std::vector<SocketAddress> out;
  for (const std::string& address : addresses) {
    if (auto parsed = ParseLiteral(address, port)) out.push_back(*parsed);
  }
  // For example, a resolver that answers only "not an address" leaves nothing here and gives
  // "lookup <name>: no addresses".
  if (out.empty()) {
    return base::Fail(fmt::format("lookup {}: no addresses", name), base::ErrorKind::kNotFound);
  }
  return out;
}

}  // namespace net
