// The DKIM keys of the hosted domains, kept in the dkim_keys table of the
// shared database. The delivery worker reads them concurrently; only the
// administrative commands create them.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/dkim/key.h"
#include "internal/store/db.h"

namespace dkim {

class KeyStore {
 public:
  explicit KeyStore(std::shared_ptr<store::DB> db) : db_(std::move(db)) {}

  // The newest active key of the domain (any case), or none.
  base::Result<std::optional<Key>> GetForDomain(std::string_view domain) const;

  // The domain's active key, generated and stored when it has none. An
  // empty selector means "tolven-" and the domain name; an existing key
  // keeps its own selector.
  base::Result<Key> EnsureDomainKey(std::string_view domainID, std::string_view domainName,
                                    std::string_view selector);

 private:
  std::shared_ptr<store::DB> db_;
};

}  // namespace dkim
