// DNS blocklist queries for the connecting IPv4 address. Every failure
// counts as "not listed": a blocklist outage never blocks mail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dns/system_resolver.h"

namespace antispam {

struct DNSBLResult {
  std::string Zone;  // lower case, trimmed
  bool Listed = false;
  std::string Code;  // the answer that made it a listing, as returned

  bool operator==(const DNSBLResult&) const = default;
};

// Address texts for a host name, or an error (a name that does not exist is
// the usual "not listed" answer).
using HostLookup =
    std::function<base::Result<std::vector<std::string>>(const base::Context&, std::string_view)>;

// Host lookups through a stub resolver; PlatformHostLookup uses the
// process-wide one on the system configuration, as the MX pipeline does.
HostLookup HostLookupOver(std::shared_ptr<const dns::SystemResolver> resolver);
HostLookup PlatformHostLookup();

// One result per non-empty zone, in the order given; empty for anything but
// an IPv4 client (4 bytes or IPv4-mapped 16 bytes). Each query gets at most
// five seconds within ctx.
std::vector<DNSBLResult> CheckDNSBL(const base::Context& ctx, const HostLookup& lookup,
                                    std::span<const uint8_t> client,
                                    const std::vector<std::string>& zones);

// False for an absent, loopback, link-local, private or shared-space
// (100.64.0.0/10) address: blocklists know nothing about those.
bool RoutableForDNSBL(std::span<const uint8_t> address);

}  // namespace antispam
