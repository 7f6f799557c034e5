// The hosted domains and mail accounts as the daemon's services hold them in
// memory, read from the database at start and again whenever it reloads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace serve {

struct AccountEntry {
  std::string Address;  // local part "@" domain name, spelled as stored
  std::string Domain;
  std::string LocalPart;
  std::string PasswordHash;
  int64_t QuotaMB = 0;

  bool operator==(const AccountEntry&) const = default;
};

struct Directory {
  std::vector<std::string> Domains;
  // Accounts that can log in and receive mail: those with a password hash.
  std::vector<AccountEntry> Accounts;
  // Every account listed, those without a hash included.
  size_t AccountsListed = 0;

  bool operator==(const Directory&) const = default;
};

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
  Directory Dir;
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

// The domain name (lower case) to mail host map of the certificate setup,
// and the host names beyond the default one, in the order first seen.
struct HostMap {
  std::map<std::string, std::string> Hosts;
  std::vector<std::string> ExtraNames;
};
HostMap buildHostMap(const std::vector<store::Domain>& domains, std::string_view default_host);

}  // namespace serve
