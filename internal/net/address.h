// Network address texts as the rest of the program writes them: host, ":"
// and port, with an IPv6 host in square brackets ("[::1]:25"), and the
// conversion from socket addresses to that form.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace net {

struct HostPort {
  std::string host;  // without brackets; empty means every local address
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". The port must be present; a
// host that contains ":" must be bracketed.
base::Result<HostPort> SplitHostPort(std::string_view address);

// The inverse of SplitHostPort: brackets a host that contains ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

// Parses a decimal port number, 0 to 65535.
base::Result<int> ParsePort(std::string_view port);

// The "host:port" text of a socket address. An IPv4 address seen through an
// IPv6 socket (::ffff:a.b.c.d) is written as the plain IPv4 address.
std::string SockaddrText(const sockaddr* address, socklen_t length);

}  // namespace net
