// The checker's DNS in the running system: the platform's stub resolver.
#pragma once

#include <memory>

#include "internal/dns/system_resolver.h"
#include "internal/spf/check.h"

namespace spf {

class PlatformResolver : public Resolver {
 public:
  explicit PlatformResolver(std::shared_ptr<const dns::SystemResolver> inner)
      : inner_(std::move(inner)) {}

  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    std::string_view name) const override;
  base::Result<std::vector<MX>> LookupMX(const base::Context& ctx,
                                         std::string_view name) const override;
  base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                   std::string_view name) const override;

 private:
  std::shared_ptr<const dns::SystemResolver> inner_;
};

// A resolver over the process-wide system resolver.
std::shared_ptr<const Resolver> NewPlatformResolver();

}  // namespace spf
