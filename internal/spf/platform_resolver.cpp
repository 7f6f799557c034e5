// Binds the checker to the system resolver, and gives the checker built
// without settings (the one the MX pipeline uses) its resolver.
#include "internal/spf/platform_resolver.h"

namespace spf {

base::Result<std::vector<std::string>> PlatformResolver::LookupHost(const base::Context& ctx,
                                                                    std::string_view name) const {
  return inner_->LookupHost(ctx, name);
}

base::Result<std::vector<MX>> PlatformResolver::LookupMX(const base::Context& ctx,
                                                         std::string_view name) const {
  auto records = inner_->LookupMX(ctx, name);
  if (!records) return base::Fail(records.error());
  std::vector<MX> out;
  out.reserve(records->size());
  for (const dns::MX& r : *records) out.push_back(MX{r.Host, r.Pref});
  return out;
}

base::Result<std::vector<std::string>> PlatformResolver::LookupTXT(const base::Context& ctx,
                                                                   std::string_view name) const {
  return inner_->LookupTXT(ctx, name);
}

std::shared_ptr<const Resolver> NewPlatformResolver() {
  return std::make_shared<PlatformResolver>(dns::Platform());
}

Checker::Checker() : Checker(NewPlatformResolver()) {}

}  // namespace spf
