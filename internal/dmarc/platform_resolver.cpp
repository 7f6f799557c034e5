// Gives the evaluator built without settings (the one the MX pipeline and
// the report sender use) the system resolver.
#include "internal/dmarc/platform_resolver.h"

namespace dmarc {

std::shared_ptr<const Resolver> NewPlatformResolver() {
  return std::make_shared<PlatformResolver>(dns::Platform());
}

Evaluator::Evaluator() : Evaluator(NewPlatformResolver()) {}

}  // namespace dmarc
