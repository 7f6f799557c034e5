/*
 * Answers the back end's group, quota and domain questions straight from the store. IsLocalDomain
 * turns the store's optional domain into true or false. Authentication records are passed to the
 * background recorder, so RecordInboundAuth succeeds before anything is written.
 */
#include "internal/mx/store_resolver.h"

namespace mx {

base::Result<store::GroupLookup> StoreResolver::GroupMembers(std::string_view domain,
                                                             std::string_view local_part) {
  return store_.GroupMembers(domain, local_part);
}

base::Result<bool> StoreResolver::IsLocalDomain(std::string_view domain) {
  auto found = store_.GetDomainByName(domain);
  // A store error is passed through; a domain that is simply absent is not an error and gives
  // false.
  if (!found) return base::Fail(found.error());
  return found->has_value();
}

base::Result<int64_t> StoreResolver::QuotaFor(std::string_view local_part,
                                              std::string_view domain) {
  return store_.QuotaFor(local_part, domain);
}

base::Result<void> StoreResolver::RecordInboundAuth(const InboundAuth& record) {
  recorder_.Record(record);
  return {};
}

}  // namespace mx
