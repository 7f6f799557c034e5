// One round of DNS queries for one name on a c-ares channel of the pool,
// driven by our own poll loop so that the caller's deadline and stop token
// bound it. The round has the channel to itself, so concurrent lookups stay
// independent of each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dns/channel_pool.h"

namespace dns {

// The answer to one query: the raw reply of a server that said NOERROR with
// at least one answer record, or why there is none.
using Reply = base::Result<std::vector<unsigned char>>;

// Sends one query per type (ns_t_a, ns_t_mx, ...) for name, class IN, and
// waits for all replies. A query still open when ctx ends gets ctx's error.
// Fails as a whole only when no channel can be made.
base::Result<std::vector<Reply>> Exchange(const base::Context& ctx, ChannelPool& channels,
                                          std::string_view name, std::span<const int> types);

// The error for a c-ares status: NXDOMAIN and no-data are kNotFound, a
// server that never answered is kTimeout, anything else kOther.
base::Error StatusError(int ares_status);

}  // namespace dns
