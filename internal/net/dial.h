// Outgoing TCP and TLS connections under a Context: the name lookup, the
// connect and the handshake all end when the context's deadline passes or
// its stop token fires.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "internal/net/tls.h"

namespace net {

// Connects to "host:port", trying the host's addresses in order. The
// returned Conn has no deadlines set.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view address);

// Dial, then a TLS handshake as client. An empty server_name means the host
// part of the address.
base::Result<std::unique_ptr<Conn>> DialTLS(const base::Context& ctx, std::string_view address,
                                            std::shared_ptr<const TLSClientConfig> config,
                                            std::string_view server_name = {});

}  // namespace net
