// The verifier's DNS in the running system: the platform's stub resolver.
#pragma once

#include <memory>

#include "internal/dkim/verify.h"
#include "internal/dns/system_resolver.h"

namespace dkim {

class PlatformResolver : public Resolver {
 public:
  explicit PlatformResolver(std::shared_ptr<const dns::SystemResolver> inner)
      : inner_(std::move(inner)) {}

  base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                   std::string_view name) const override {
    return inner_->LookupTXT(ctx, name);
  }

 private:
  std::shared_ptr<const dns::SystemResolver> inner_;
};

// A resolver over the process-wide system resolver.
std::shared_ptr<const Resolver> NewPlatformResolver();

}  // namespace dkim
