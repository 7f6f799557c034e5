// The probe environment of a real run: the system's resolver, plain TCP
// and TLS dialling, and the machine's interface addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <memory>

#include "internal/dns/system_resolver.h"
#include "internal/net/dial.h"
#include "internal/onboard/onboard.h"

namespace onboard {
namespace {

// Only AF_INET and AF_INET6 addresses reach here, because InterfaceAddresses filters other
// families first, so anything that is not IPv4 is read as sockaddr_in6.
bool isLoopbackOrLinkLocal(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (ip >> 24) == 127 || (ip >> 16) == 0xa9fe;  // 127/8, 169.254/16
  }
  const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_LINKLOCAL(&ip)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&ip)) {
    return ip.s6_addr[12] == 127 || (ip.s6_addr[12] == 169 && ip.s6_addr[13] == 254);
  }
  return false;
}

}  // namespace

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // If getifaddrs fails, the result is an empty list rather than an error, and CheckAHere then
  // finds no local match.
  if (getifaddrs(&list) != 0) return out;
  // The owner is made only after getifaddrs succeeded, and it frees the whole list on every
  // return.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr* address = entry->ifa_addr;
    // An entry may have no address, and families other than IPv4 and IPv6 are skipped.
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) {
      continue;
    }
    if (isLoopbackOrLinkLocal(address)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        address->sa_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    // An address that inet_ntop cannot format is silently left out.
    if (inet_ntop(address->sa_family, raw, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  return out;
}

Prober DefaultProber() {
  Prober p;
  p.LookupMX = [](const base::Context& ctx,
                  std::string_view domain) -> base::Result<std::vector<std::string>> {
    auto records = dns::Platform()->LookupMX(ctx, domain);
    // Resolver errors pass through unchanged, so CheckMX can still tell not-found (pending) from
    // other failures.
    if (!records) return base::Fail(records.error());
    std::vector<std::string> hosts;
    for (const dns::MX& mx : *records) {
      std::string_view host = mx.Host;
      // One final dot is removed, so "mx.example.test." compares equal to the mail host
      // "mx.example.test".
      if (host.ends_with('.')) host.remove_suffix(1);
      hosts.emplace_back(host);
    }
    return hosts;
  };
  p.LookupHost = [](const base::Context& ctx, std::string_view name) {
    return dns::Platform()->LookupHost(ctx, name);
  };
  p.LookupTXT = [](const base::Context& ctx, std::string_view name) {
    return dns::Platform()->LookupTXT(ctx, name);
  };
  p.LookupPTR = [](const base::Context& ctx, std::string_view ip) {
    return dns::Platform()->LookupAddr(ctx, ip);
  };
  p.DialTCP = [](const base::Context& ctx, std::string_view address) {
    return net::Dial(ctx, address);
  };
  p.TLSDial = [](const base::Context& ctx, std::string_view address,
                 std::string_view serverName) -> base::Result<std::unique_ptr<net::Conn>> {
    auto insecure = net::TLSClientConfig::Insecure();
    // A failure to build the TLS configuration is returned as the dial's error; the chain goes
    // unverified, and the leaf is judged later by AssessLeaf.
    if (!insecure) return base::Fail(insecure.error());
    return net::DialTLS(ctx, address, *insecure, serverName);
  };
  p.LocalIPs = InterfaceAddresses;
  p.Timeout = std::chrono::milliseconds(kDefaultProbeTimeout);
  return p;
}

}  // namespace onboard
