// The DNS client as the host name lookup of net (Dial, Listen): names go to
// the package's split resolver as configured at the moment of the lookup, on
// the caller's thread and under the caller's deadline.
#pragma once

#include <memory>

#include "internal/net/resolve.h"

namespace dns {

std::shared_ptr<const net::HostResolver> NetHostResolver();

}  // namespace dns
