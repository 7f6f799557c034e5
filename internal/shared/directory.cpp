// The shared directory's tables and the holder that swaps it.
#include "internal/shared/directory.h"

#include <set>

#include "internal/base/text.h"

namespace shared {

void Directory::AddDomain(std::string_view name, std::string_view mail_hostname) {
  // domains_ keeps each name as given, duplicates included; domainKeys_ holds the lowercased names
  // that HasDomain looks up.
  domains_.push_back(DirectoryDomain{std::string(name), std::string(mail_hostname)});
  domainKeys_.insert(base::ToLower(name));
}

void Directory::AddAccount(std::string_view address, std::string_view password_hash,
                           int64_t quota_mb) {
  const std::string_view trimmed = base::TrimSpace(address);
  // A domain name holds no "@", so the last one separates the two parts.
  const size_t at = trimmed.rfind('@');
  // With no "@", Domain is empty and substr(0, npos) makes LocalPart the whole address.
  DirectoryAccount account{
      .Address = std::string(trimmed),
      .Domain = at == std::string_view::npos ? "" : std::string(trimmed.substr(at + 1)),
      .LocalPart = std::string(trimmed.substr(0, at)),
      .PasswordHash = std::string(password_hash),
      .QuotaMB = quota_mb,
  };
  // Keys are lowercased and trimmed, so a second add that differs only in case or surrounding
  // spaces replaces the earlier account in place, keeping its index in accounts_.
  const auto [slot, added] =
      accountsByAddress_.try_emplace(base::ToLower(trimmed), accounts_.size());
  if (added) {
    accounts_.push_back(std::move(account));
  } else {
    accounts_[slot->second] = std::move(account);
  }
}

bool Directory::HasDomain(std::string_view name) const {
  return domainKeys_.contains(base::ToLower(name));
}

const DirectoryAccount* Directory::FindAccount(std::string_view address) const {
  const auto found = accountsByAddress_.find(base::ToLower(base::TrimSpace(address)));
  return found == accountsByAddress_.end() ? nullptr : &accounts_[found->second];
}

MailHostMap Directory::MailHosts(std::string_view default_host) const {
  MailHostMap map;
  const std::string fallback = base::ToLower(base::TrimSpace(default_host));
  // Seeding seen with the fallback keeps the default host and any repeated host out of ExtraNames,
  // which lists each other distinct host once, in domain order.
  std::set<std::string> seen{fallback};
  for (const DirectoryDomain& domain : domains_) {
    std::string host = base::ToLower(base::TrimSpace(domain.MailHostname));
    if (host.empty()) host = fallback;
    map.Hosts[base::ToLower(domain.Name)] = host;
    if (seen.insert(host).second) map.ExtraNames.push_back(host);
  }
  return map;
}

// Returns a shared copy of the pointer, so the directory stays alive for the caller even after a
// Replace.
std::shared_ptr<const Directory> DirectoryHolder::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void DirectoryHolder::Replace(std::shared_ptr<const Directory> dir) {
  std::unique_lock lock(mu_);
  current_.swap(dir);
  lock.unlock();
  // The old directory, if this was its last holder, is freed here, outside
  // the lock.
}

void DirectoryHolder::Edit(const std::function<void(Directory&)>& change) {
  std::lock_guard lock(mu_);
  // Readers holding an earlier Current() keep their unchanged snapshot, and the lock makes
  // concurrent edits apply one after another instead of losing one another.
  auto copy = std::make_shared<Directory>(*current_);
  change(*copy);
  current_ = std::move(copy);
}

}  // namespace shared
