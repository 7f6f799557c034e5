#include "cmd/lumend/directory.h"

namespace serve {

namespace {

class StoreSource : public DirectorySource {
 public:
  explicit StoreSource(store::Store& st) : st_(st) {}
  base::Result<std::vector<store::Domain>> ListDomains() override {
    return st_.ListDomainsPaged(0, 0);
  }
  base::Result<std::vector<store::EmailAccount>> ListAccounts() override {
    return st_.ListEmailAccountsPaged("", 0, 0);
  }
  base::Result<store::EmailAccount> GetAccount(std::string_view id) override {
    return st_.GetEmailAccount(id);
  }

 private:
  store::Store& st_;
};

}  // namespace

DirectoryRead readDirectory(store::Store& st) {
  StoreSource source(st);
  return readDirectory(source);
}

DirectoryRead readDirectory(DirectorySource& source) {
  DirectoryRead read;
  auto domains = source.ListDomains();
  if (!domains) {
    read.Failure = DirectoryError{domains.error(), false};
    return read;
  }
  for (const store::Domain& domain : *domains) read.Dir.AddDomain(domain.Name, domain.MailHostname);

  auto accounts = source.ListAccounts();
  if (!accounts) {
    read.Failure = DirectoryError{accounts.error(), true};
    return read;
  }
  read.AccountsListed = accounts->size();
  for (const store::EmailAccount& listed : *accounts) {
    const std::string address = listed.LocalPart + "@" + listed.DomainName;
    // The listing leaves the hash out; the full row carries it.
    auto full = source.GetAccount(listed.ID);
    if (!full) {
      // Removed since the listing: it is gone, as the next listing will say.
      if (full.error().Is(base::ErrorKind::kNotFound)) continue;
      // Anything else (a busy or failing database) says nothing about the
      // account; leaving it out would refuse its mail and its logins.
      read.Failure = DirectoryError{full.error().Wrap("read account " + address), true};
      return read;
    }
    if (full->PasswordHash.empty()) continue;
    read.Dir.AddAccount(address, full->PasswordHash, full->QuotaMB);
  }
  return read;
}

}  // namespace serve
