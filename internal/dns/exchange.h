// One round of DNS queries for one name on a fresh c-ares channel, driven by
// our own poll loop so that the caller's deadline and stop token bound it.
// A channel per round keeps concurrent lookups independent of each other
// (a c-ares channel is not safe to share between threads) and re-reads
// resolv.conf the way the C library notices its changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dns/server_address.h"

namespace dns {

// How a channel is set up.
struct ChannelConfig {
  // Empty: the servers of resolv.conf. Otherwise exactly these, and the
  // search list of resolv.conf is left out so names go out as given.
  std::vector<ServerAddress> servers;
  // Tests only: a file read in place of /etc/resolv.conf, and the port its
  // servers listen on (resolv.conf has no way to say it).
  std::string resolv_conf_path;
  uint16_t resolv_conf_port = 0;
  // Each server's time to answer the first try; zero keeps the configured one.
  std::chrono::milliseconds attempt_timeout{0};
  // Never retry a truncated answer over TCP (the answer is then refused as
  // incomplete rather than read in part).
  bool udp_only = false;
  // Expand names with the search list of resolv.conf, as the C library does
  // for host names an operator types. Off by default: names taken from mail
  // (SPF, DKIM, DMARC, blocklists, MX) are absolute, and expanding a missing
  // one under the local search domains would ask for names nobody meant.
  bool use_search_list = false;
};

// The answer to one query: the raw reply of a server that said NOERROR with
// at least one answer record, or why there is none.
using Reply = base::Result<std::vector<unsigned char>>;

// Sends one query per type (ns_t_a, ns_t_mx, ...) for name, class IN, and
// waits for all replies. A query still open when ctx ends gets ctx's error.
// Fails as a whole only when no channel can be made.
base::Result<std::vector<Reply>> Exchange(const base::Context& ctx, const ChannelConfig& config,
                                          std::string_view name, std::span<const int> types);

// Can a channel be made from this configuration (resolv.conf readable, ...)?
base::Result<void> CheckChannel(const ChannelConfig& config);

// The error for a c-ares status: NXDOMAIN and no-data are kNotFound, a
// server that never answered is kTimeout, anything else kOther.
base::Error StatusError(int ares_status);

}  // namespace dns
