// Addresses of DNS servers as operators write them: "ip", "ip:port" or
// "[ipv6]:port". Only literal addresses are accepted; a server named by a
// host name would itself need a resolver to be found.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dns {

struct ServerAddress {
  int family = AF_INET;  // AF_INET or AF_INET6
  in_addr v4{};
  in6_addr v6{};
  uint16_t port = 53;

  // "1.2.3.4:53" or "[::1]:53".
  std::string Text() const;
};

// Parses one server text; without a port the server listens on 53.
base::Result<ServerAddress> ParseServerAddress(std::string_view text);

}  // namespace dns
