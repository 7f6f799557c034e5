// The ip4: and ip6: mechanisms' networks. Addresses are base's: IPv4 in any
// of its forms (4 bytes, IPv4-mapped 16 bytes, dotted text) is one family,
// IPv6 the other.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/ip.h"

namespace spf {

// "address/length", or a bare address standing for a single host. A prefix
// keeps the family it was written in, so an IPv6 prefix never covers an
// IPv4 client, even one written in IPv4-mapped notation.
struct Prefix {
  base::IPAddress base;
  int length = 0;

  bool Contains(const base::IPAddress& address) const;
};
std::optional<Prefix> ParsePrefix(std::string_view text);

}  // namespace spf
