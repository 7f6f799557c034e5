// The directory the daemon's services share: hosted domains with their mail
// hosts, and the accounts that can log in and receive mail. A Directory is
// built whole and then never changes; a DirectoryHolder hands out the
// current one, and a reload replaces it in one step, so every back end and
// every lookup sees either the old directory or the new one, never a mix.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace shared {

struct DirectoryDomain {
  std::string Name;          // spelled as stored
  std::string MailHostname;  // blank: the daemon's own host name

  bool operator==(const DirectoryDomain&) const = default;
};

struct DirectoryAccount {
  std::string Address;  // local part "@" domain name, spelled as stored
  std::string Domain;
  std::string LocalPart;
  std::string PasswordHash;  // bcrypt
  int64_t QuotaMB = 0;       // 0 or less: no quota

  bool operator==(const DirectoryAccount&) const = default;
};

// The domain name (lower case) to mail host map of the certificate setup,
// and the host names beyond the default one, in the order first seen.
struct MailHostMap {
  std::map<std::string, std::string> Hosts;
  std::vector<std::string> ExtraNames;
};

class Directory {
 public:
  // --- building, before the directory is shared ---
  void AddDomain(std::string_view name, std::string_view mail_hostname = "");
  // Replaces an account whose address differs only in case. The address is
  // trimmed; its last "@" separates local part and domain.
  void AddAccount(std::string_view address, std::string_view password_hash, int64_t quota_mb = 0);

  // --- lookups; names and addresses match without regard to case ---
  bool HasDomain(std::string_view name) const;
  // Surrounding white space of the address is ignored. Null when it is no
  // account here.
  const DirectoryAccount* FindAccount(std::string_view address) const;

  // In the order added.
  const std::vector<DirectoryDomain>& Domains() const { return domains_; }
  const std::vector<DirectoryAccount>& Accounts() const { return accounts_; }

  // The hosts of the domains: a domain without its own mail host name, and
  // default_host, count as default_host trimmed and lower-cased.
  MailHostMap MailHosts(std::string_view default_host) const;

  bool operator==(const Directory& other) const {
    return domains_ == other.domains_ && accounts_ == other.accounts_;
  }

 private:
  std::vector<DirectoryDomain> domains_;
  std::vector<DirectoryAccount> accounts_;
  std::unordered_set<std::string> domainKeys_;                 // lower-cased names
  std::unordered_map<std::string, size_t> accountsByAddress_;  // lower-cased -> index
};

// The current directory, replaced as a whole. Readers take one pointer per
// lookup (or per session step) and use it without a lock.
class DirectoryHolder {
 public:
  DirectoryHolder() : current_(std::make_shared<const Directory>()) {}
  explicit DirectoryHolder(std::shared_ptr<const Directory> dir) : current_(std::move(dir)) {}
  DirectoryHolder(const DirectoryHolder&) = delete;
  DirectoryHolder& operator=(const DirectoryHolder&) = delete;

  std::shared_ptr<const Directory> Current() const;
  void Replace(std::shared_ptr<const Directory> dir);
  // Replaces the directory by a copy that change was applied to: for setting
  // one up piece by piece before serving.
  void Edit(const std::function<void(Directory&)>& change);

 private:
  mutable std::mutex mu_;  // guards the pointer only; a Directory never changes
  std::shared_ptr<const Directory> current_;
};

}  // namespace shared
