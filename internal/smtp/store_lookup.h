// The database as the submission back end sees it: the Store behind the
// DatabaseLookup interface. The daemon hands one to Backend::SetOutbound.
#pragma once

#include "internal/smtp/backend.h"
#include "internal/store/store.h"

namespace smtp {

class StoreLookup final : public DatabaseLookup {
 public:
  // The store must outlive this object.
  explicit StoreLookup(store::Store& store) : store_(store) {}

  base::Result<std::string> GetDomainIDByName(std::string_view name) override {
    return store_.GetDomainIDByName(name);
  }
  base::Result<std::string> GetEmailAccountIDByEmail(std::string_view address) override {
    return store_.GetEmailAccountIDByEmail(address);
  }
  base::Result<store::GroupLookup> GroupMembers(std::string_view domain,
                                                std::string_view name) override {
    return store_.GroupMembers(domain, name);
  }

 private:
  store::Store& store_;
};

}  // namespace smtp
