/*
 * Resolves a domain's mail exchangers over a system resolver, and lets the store serve as the
 * deliverer's directory. Both public look-ups run the same helper, either over the platform
 * resolver or over one held by the returned function.
 */
#include "internal/outbound/lookup.h"

#include <fmt/format.h>

namespace outbound {
namespace {

// When the MX query fails, the first address of the domain stands in. If that also fails or is
// empty, the MX error is returned. The hosts keep the order the resolver gives them.
base::Result<std::vector<std::string>> lookupMX(const dns::SystemResolver& resolver,
                                                const base::Context& ctx, std::string_view domain) {
  auto records = resolver.LookupMX(ctx, domain);
  if (!records) {
    auto addresses = resolver.LookupHost(ctx, domain);
    if (addresses && !addresses->empty()) return std::vector<std::string>{addresses->front()};
    return base::Fail(records.error());
  }
  std::vector<std::string> hosts;
  for (const dns::MX& mx : *records) {
    std::string host = mx.Host;
    // The null MX "." becomes empty here and is skipped, so a domain with only that record fails
    // below.
    if (host.ends_with('.')) host.pop_back();
    if (host.empty() || host == ".") continue;
    hosts.push_back(std::move(host));
  }
  if (hosts.empty()) return base::Fail(fmt::format("no MX records for {}", domain));
  return hosts;
}

}  // namespace

base::Result<std::string> StoreLookup::GetDomainIDByName(std::string_view name) {
  return store_.GetDomainIDByName(name);
}

base::Result<std::string> StoreLookup::GetEmailAccountIDByEmail(std::string_view address) {
  return store_.GetEmailAccountIDByEmail(address);
}

base::Result<std::vector<std::string>> LookupNetMX(const base::Context& ctx,
                                                   std::string_view domain) {
  return lookupMX(*dns::Platform(), ctx, domain);
}

MXLookupFunc LookupMXWith(std::shared_ptr<const dns::SystemResolver> resolver) {
  // The shared pointer is captured, which keeps the resolver alive as long as the function.
  return [resolver = std::move(resolver)](const base::Context& ctx, std::string_view domain) {
    return lookupMX(*resolver, ctx, domain);
  };
}

}  // namespace outbound
