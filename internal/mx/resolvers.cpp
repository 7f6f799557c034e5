// Binds every check to the system's stub resolver.
#include "internal/mx/resolvers.h"

#include "internal/dkim/verify.h"
#include "internal/dmarc/policy.h"
#include "internal/dns/txt_over.h"
#include "internal/spf/platform_resolver.h"

namespace mx {

CheckResolvers PlatformResolvers() {
  return CheckResolvers{
      .SPF = spf::NewPlatformResolver(),
      .DKIM = dns::PlatformTXT<dkim::Resolver>(),
      .DMARC = dns::PlatformTXT<dmarc::Resolver>(),
      .DNSBLHost = antispam::PlatformHostLookup(),
  };
}

}  // namespace mx
