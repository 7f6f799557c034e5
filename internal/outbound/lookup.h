// The directory look-ups of the deliverer (ids for the reports it queues)
// and the mail exchanger look-up of direct delivery.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dns/system_resolver.h"
#include "internal/store/store.h"

namespace outbound {

class DatabaseLookup {
 public:
  virtual ~DatabaseLookup() = default;
  // The ids, or empty text when there is no such domain or account.
  virtual base::Result<std::string> GetDomainIDByName(std::string_view name) = 0;
  virtual base::Result<std::string> GetEmailAccountIDByEmail(std::string_view address) = 0;
};

// The store as the deliverer's directory. The store outlives every
// component the daemon builds on it, so it is only borrowed here.
class StoreLookup : public DatabaseLookup {
 public:
  explicit StoreLookup(store::Store& store) : store_(store) {}
  base::Result<std::string> GetDomainIDByName(std::string_view name) override;
  base::Result<std::string> GetEmailAccountIDByEmail(std::string_view address) override;

 private:
  store::Store& store_;
};

// The mail exchanger host names of a domain, most preferred first.
using MXLookupFunc = std::function<base::Result<std::vector<std::string>>(const base::Context& ctx,
                                                                          std::string_view domain)>;

// Over the system's resolver: the MX hosts; when the domain has no MX
// records (or the query fails) but has an address, that address alone; a
// domain whose only MX is the null MX "." fails with "no MX records for %s".
base::Result<std::vector<std::string>> LookupNetMX(const base::Context& ctx,
                                                   std::string_view domain);

// The same look-up over the given resolver.
MXLookupFunc LookupMXWith(std::shared_ptr<const dns::SystemResolver> resolver);

}  // namespace outbound
