// Clients that misbehave on purpose, for tests of listeners under abuse:
// connections from chosen loopback addresses (so per-address limits can be
// met from one machine) and the first bytes of a real TLS handshake.
// Test code only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace net {

// A TCP connection to address ("127.0.0.1:port") from source_ip, one of the
// loopback addresses (127.0.0.0/8 all reach this host).
base::Result<std::unique_ptr<Conn>> DialFrom(std::string_view source_ip, std::string_view address);

// The bytes a TLS client sends first: one whole ClientHello record.
std::string ClientHello();

}  // namespace net
