// Binds the verifier to the system resolver, and gives the verifier built
// without settings (the one the MX pipeline uses) its resolver.
#include "internal/dkim/platform_resolver.h"

namespace dkim {

std::shared_ptr<const Resolver> NewPlatformResolver() {
  return std::make_shared<PlatformResolver>(dns::Platform());
}

Verifier::Verifier() : Verifier(NewPlatformResolver()) {}

}  // namespace dkim
