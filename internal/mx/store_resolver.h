// The database as the MX back end sees it: the Store behind the
// DomainResolver interface.
#pragma once

#include <memory>

#include "internal/mx/backend.h"
#include "internal/store/store.h"

namespace mx {

class StoreResolver final : public DomainResolver {
 public:
  // The store must outlive this object.
  explicit StoreResolver(store::Store& store) : store_(store) {}

  base::Result<store::GroupLookup> GroupMembers(std::string_view domain,
                                                std::string_view local_part) override;
  base::Result<bool> IsLocalDomain(std::string_view domain) override;
  base::Result<int64_t> QuotaFor(std::string_view local_part, std::string_view domain) override;
  base::Result<void> RecordInboundAuth(const InboundAuth& record) override;

 private:
  store::Store& store_;
};

}  // namespace mx
