#include "cmd/lumend/directory.h"

#include <set>

#include "internal/base/text.h"

namespace serve {

DirectoryRead readDirectory(store::Store& st) {
  DirectoryRead read;
  auto domains = st.ListDomainsPaged(0, 0);
  if (!domains) {
    read.Failure = DirectoryError{domains.error(), false};
    return read;
  }
  for (const store::Domain& domain : *domains) read.Dir.Domains.push_back(domain.Name);

  auto accounts = st.ListEmailAccountsPaged("", 0, 0);
  if (!accounts) {
    read.Failure = DirectoryError{accounts.error(), true};
    return read;
  }
  read.Dir.AccountsListed = accounts->size();
  for (const store::EmailAccount& listed : *accounts) {
    // The listing leaves the hash out; the full row carries it.
    auto full = st.GetEmailAccount(listed.ID);
    if (!full || full->PasswordHash.empty()) continue;
    read.Dir.Accounts.push_back(AccountEntry{
        .Address = listed.LocalPart + "@" + listed.DomainName,
        .Domain = listed.DomainName,
        .LocalPart = listed.LocalPart,
        .PasswordHash = full->PasswordHash,
        .QuotaMB = full->QuotaMB,
    });
  }
  return read;
}

HostMap buildHostMap(const std::vector<store::Domain>& domains, std::string_view default_host) {
  HostMap map;
  const std::string fallback = base::ToLower(base::TrimSpace(default_host));
  std::set<std::string> seen{fallback};
  for (const store::Domain& domain : domains) {
    std::string host = base::ToLower(base::TrimSpace(domain.MailHostname));
    if (host.empty()) host = fallback;
    map.Hosts[base::ToLower(domain.Name)] = host;
    if (seen.insert(host).second) map.ExtraNames.push_back(host);
  }
  return map;
}

}  // namespace serve
