/*
 * Parses and builds the "host:port" texts used across the program, and renders socket addresses in
 * the same form. SockaddrText formats through JoinHostPort, so every IPv6 host it produces comes
 * out bracketed and SplitHostPort can read it back.
 */
#include "internal/net/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <charconv>

#include "internal/base/text.h"

namespace net {

base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto missing_port = [&] { return base::Fail(fmt::format("address {}: missing port", address)); };
  // In the bracketed form the host is whatever lies between the brackets, and only ":" may follow
  // "]". For example, "[::1]:25" gives host "::1" and port "25", while "[::1]" or "[::1]x" has a
  // missing port.
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return base::Fail(fmt::format("address {}: missing ']'", address));
    }
    std::string_view rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return missing_port();
    return HostPort{std::string(address.substr(1, close - 1)), std::string(rest.substr(1))};
  }
  // Splitting at the last colon lets ":25" give an empty host. The port may also come back empty
  // ("mx:"), which is left to ParsePort to reject.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return missing_port();
  std::string_view host = address.substr(0, colon);
  // An unbracketed IPv6 address such as "::1:25" leaves colons in the host and is refused.
  if (host.find(':') != std::string_view::npos) {
    return base::Fail(fmt::format("address {}: too many colons", address));
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<int> ParsePort(std::string_view port) {
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars accepts a leading minus but no plus sign or space. The end check rejects trailing
  // text such as "25x", and the range check catches "-1" and "70000".
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 ||
      value > 65535) {
    return base::Fail(fmt::format("invalid port {}", base::Quote(port)));
  }
  return value;
}

std::string SockaddrText(const sockaddr* address, socklen_t length) {
  char host[INET6_ADDRSTRLEN] = {};
  // The length check keeps a short buffer from being read as a full IPv4 or IPv6 address.
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(v4->sin_port)));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    // In an IPv4-mapped address the IPv4 bytes are the last four of the sixteen, starting at
    // offset 12.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    }
    return JoinHostPort(host, std::to_string(ntohs(v6->sin6_port)));
  }
  // Other families, and buffers too short for their family, give this text.
  return "unknown";
}

}  // namespace net
