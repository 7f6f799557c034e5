// The database as the MX back end sees it: the Store behind the
// DomainResolver interface. Authentication records go through a background
// recorder that writes them in batches.
#pragma once

#include <memory>
#include <span>

#include "internal/mx/auth_recorder.h"
#include "internal/mx/backend.h"
#include "internal/store/store.h"

namespace mx {

class StoreResolver final : public DomainResolver {
 public:
  // The store must outlive this object.
  explicit StoreResolver(store::Store& store)
      : store_(store), recorder_([&store](std::span<const InboundAuth> records) {
          return store.RecordInboundAuth(records);
        }) {}

  base::Result<store::GroupLookup> GroupMembers(std::string_view domain,
                                                std::string_view local_part) override;
  base::Result<bool> IsLocalDomain(std::string_view domain) override;
  base::Result<int64_t> QuotaFor(std::string_view local_part, std::string_view domain) override;
  // Hands the record to the recorder; a failed write is logged there.
  base::Result<void> RecordInboundAuth(const InboundAuth& record) override;
  // Waits until every record handed in so far is written.
  void FlushRecords() { recorder_.Flush(); }

 private:
  store::Store& store_;
  AuthRecorder recorder_;
};

}  // namespace mx
