// Reading the directory the daemon's services share (hosted domains with
// their mail hosts, and mail accounts) from the database, at start and again
// whenever it reloads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/shared/directory.h"
#include "internal/store/store.h"

namespace serve {

// What went wrong while reading: the domains could not be listed (nothing
// was read), or the accounts could not (the domains were).
struct DirectoryError {
  base::Error Error;
  bool DomainsRead = false;
};

// Reads every domain and every account with its password hash. On an error
// the directory read so far comes back beside it. Any error counts, also
// one for a single account: a reload must not mistake an account it could
// not read for one that is gone.
struct DirectoryRead {
  // Accounts that can log in and receive mail: those with a password hash.
  shared::Directory Dir;
  // Every account listed, those without a hash included.
  size_t AccountsListed = 0;
  std::optional<DirectoryError> Failure;
};
DirectoryRead readDirectory(store::Store& st);

// Where readDirectory reads from: the store's listings and account rows.
class DirectorySource {
 public:
  virtual ~DirectorySource() = default;
  virtual base::Result<std::vector<store::Domain>> ListDomains() = 0;
  // Every account, without its password hash.
  virtual base::Result<std::vector<store::EmailAccount>> ListAccounts() = 0;
  // One account with its hash; kNotFound when it is gone.
  virtual base::Result<store::EmailAccount> GetAccount(std::string_view id) = 0;
};
DirectoryRead readDirectory(DirectorySource& source);

}  // namespace serve
