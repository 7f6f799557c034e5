// Host name lookup for dialing and listening, under a Context. The system
// resolver has no time limit of its own, so a lookup runs on a helper thread
// and the caller stops waiting for it when the context ends.
#pragma once

#include <sys/socket.h>

#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace net {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The TCP addresses of host (a name or an IP literal) with the given port,
// in the resolver's order. A name without addresses fails with kNotFound.
base::Result<std::vector<SocketAddress>> ResolveHost(const base::Context& ctx,
                                                     std::string_view host, int port);

}  // namespace net
