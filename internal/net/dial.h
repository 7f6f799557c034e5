// Outgoing TCP and TLS connections under a Context: the name lookup, the
// connect and the handshake all end when the context's deadline passes or
// its stop token fires.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "internal/net/tls.h"

namespace net {

// The source addresses of outgoing connections, one per family, as IP
// texts. A peer of a family with no source here gets the address the
// kernel chooses.
struct LocalAddrs {
  std::string IPv4{};
  std::string IPv6{};
  bool operator==(const LocalAddrs&) const = default;
};

// Connects to "host:port", trying the host's addresses in order. The
// returned Conn has no deadlines set. The socket is bound to the source
// of the peer's family in local before it connects; a source that cannot
// be bound fails that address.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view address,
                                         const LocalAddrs& local = {});

// Dial, then a TLS handshake as client. An empty server_name means the host
// part of the address.
base::Result<std::unique_ptr<Conn>> DialTLS(const base::Context& ctx, std::string_view address,
                                            std::shared_ptr<const TLSClientConfig> config,
                                            std::string_view server_name = {},
                                            const LocalAddrs& local = {});

}  // namespace net
