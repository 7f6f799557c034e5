// The DNS stub resolver every check uses: address, MX and TXT lookups over
// c-ares under a Context deadline, with "the name or record does not exist"
// (kNotFound) kept apart from failures (kTimeout, kOther).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dns/exchange.h"

namespace dns {

struct MX {
  std::string Host;  // as the answer gives it: absolute, ending in "." ("." for the null MX)
  uint16_t Pref;
};

// Thread-safe: every lookup runs on a channel of its own, taken from the
// resolver's pool.
class SystemResolver {
 public:
  // How a resolver for explicit servers behaves beyond the servers.
  struct ServerOptions {
    // Each server's time to answer the first try; zero keeps resolv.conf's.
    std::chrono::milliseconds AttemptTimeout{0};
    // Only ever UDP; a truncated answer is an error instead of a TCP retry.
    bool UDPOnly = false;
  };

  // Servers, search list and options from /etc/resolv.conf, like the C library.
  static base::Result<std::shared_ptr<SystemResolver>> FromSystemConfig();
  // Explicit servers, each "ip" or "ip:port" or "[ipv6]:port"; names are
  // asked as given, without resolv.conf's search list.
  static base::Result<std::shared_ptr<SystemResolver>> ForServers(
      const std::vector<std::string>& servers);
  static base::Result<std::shared_ptr<SystemResolver>> ForServers(
      const std::vector<std::string>& servers, const ServerOptions& options);

  // A addresses then AAAA addresses, as text.
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    std::string_view name) const;
  // Ascending preference; records of equal preference in random order.
  base::Result<std::vector<MX>> LookupMX(const base::Context& ctx, std::string_view name) const;
  // One text per record, its character strings joined.
  base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                   std::string_view name) const;
  // The names an IP address text points to (PTR records of its reverse
  // name), without the final dot. An address text that is not an IP fails.
  base::Result<std::vector<std::string>> LookupAddr(const base::Context& ctx,
                                                    std::string_view ip) const;

  // Only the factories can name the key; public for std::make_shared.
  class Key {
    friend class SystemResolver;
    friend std::shared_ptr<SystemResolver> Platform();
    Key() = default;
  };
  SystemResolver(Key, ChannelConfig config) : channels_(std::move(config)) {}

 private:
  static base::Result<std::shared_ptr<SystemResolver>> Checked(ChannelConfig config);

  mutable ChannelPool channels_;
};

// The process-wide resolver on the system configuration (made on first use).
std::shared_ptr<SystemResolver> Platform();

}  // namespace dns
