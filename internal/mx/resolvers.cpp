// Binds every check to the system's stub resolver.
#include "internal/mx/resolvers.h"

#include "internal/dkim/platform_resolver.h"
#include "internal/dmarc/platform_resolver.h"
#include "internal/spf/platform_resolver.h"

namespace mx {

CheckResolvers PlatformResolvers() {
  return CheckResolvers{
      .SPF = spf::NewPlatformResolver(),
      .DKIM = dkim::NewPlatformResolver(),
      .DMARC = dmarc::NewPlatformResolver(),
      .DNSBLHost = antispam::PlatformHostLookup(),
  };
}

}  // namespace mx
