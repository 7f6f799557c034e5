/*
 * Adapts the split resolver to net's host lookup. Each lookup fetches Default() again, so a later
 * Configure takes effect without making a new adapter.
 */
#include "internal/dns/net_resolver.h"

#include "internal/dns/resolver.h"

namespace dns {
namespace {

class DefaultHostResolver final : public net::HostResolver {
 public:
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    std::string_view name) const override {
    return Default()->LookupHost(ctx, name);
  }
};

}  // namespace

std::shared_ptr<const net::HostResolver> NetHostResolver() {
  return std::make_shared<const DefaultHostResolver>();
}

}  // namespace dns
