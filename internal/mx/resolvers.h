// The DNS the MX checks ask: one resolver per check, handed to the back end
// so the daemon can pass the system's resolver and tests can pass fakes.
#pragma once

#include <memory>

#include "internal/antispam/dnsbl.h"
#include "internal/dkim/verify.h"
#include "internal/dmarc/policy.h"
#include "internal/spf/check.h"

namespace mx {

struct CheckResolvers {
  std::shared_ptr<const spf::Resolver> SPF;
  std::shared_ptr<const dkim::Resolver> DKIM;
  std::shared_ptr<const dmarc::Resolver> DMARC;
  antispam::HostLookup DNSBLHost;  // address lookups of the blocklist queries
};

// Every check over the process-wide system resolver.
CheckResolvers PlatformResolvers();

}  // namespace mx
