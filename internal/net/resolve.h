// Host name lookup for dialing and listening, under a Context. IP literals
// need no lookup; other names are looked up in the hosts file first and then
// handed to the process's HostResolver, which the program sets at start
// (the DNS client, bound by the caller's deadline on the caller's thread).
// Without one only the hosts file answers, so a lookup never blocks past
// its deadline or leaves work behind.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace net {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Where names outside the hosts file get their addresses. Implementations
// must end by the context's deadline or stop and be safe from any thread.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The name's addresses as IPv4 or IPv6 text; kNotFound when it has none.
  virtual base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                            std::string_view name) const = 0;
};

// Replaces the process's resolver; null leaves only the hosts file.
void SetHostResolver(std::shared_ptr<const HostResolver> resolver);

// The TCP addresses of host (a name or an IP literal) with the given port,
// in the resolver's order. A name without addresses fails with kNotFound.
base::Result<std::vector<SocketAddress>> ResolveHost(const base::Context& ctx,
                                                     std::string_view host, int port);

// The addresses the hosts file at path gives the name (case and one final
// dot ignored), in file order; "localhost" and names under it are the
// loopback addresses when the file does not name them.
std::vector<std::string> HostsFileAddresses(const std::string& path, std::string_view name);

}  // namespace net
