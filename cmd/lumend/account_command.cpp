// `lumend account`: creates mail accounts and lists them. The password of a
// new account comes only from the environment, so it never shows in the
// process list or a shell history.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "cmd/lumend/admin.h"
#include "cmd/lumend/commands.h"
#include "internal/base/text.h"

namespace {

// Quota in MB given to a new account when no usable --quota-mb option is present.
constexpr int64_t kDefaultQuotaMB = 1024;

// Usage errors exit with 2, while failures of the store or the mail root exit with 1.
int usage(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return 2;
}

// args[0] is "add" and args[1] the address. The checks here run before createEmailAccount repeats
// them, so a bad address exits with 2 and an unknown domain with 1.
int accountAdd(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  if (args.size() < 2) return usage("usage: lumend account add <user@domain> [--quota-mb N]");
  const std::string address = base::ToLower(base::TrimSpace(args[1]));
  if (!isValidMailboxAddress(address)) return usage("not a valid email address");
  const auto [local, domainName] = store::splitEmail(address);
  // A failed lookup and a domain that is simply absent give the same message.
  if (auto domain = st.GetDomainByName(domainName); !domain || !domain->has_value()) {
    std::fputs("domain not registered (lumend domain add first)\n", stderr);
    return 1;
  }
  const int64_t quota = quotaFlag(args, kDefaultQuotaMB);
  const char* env = std::getenv("TOLVEN_MAIL_ACCOUNT_PASS");
  // Trimming means a value of only spaces counts as unset. Leading and trailing spaces never
  // become part of the password.
  const std::string password(base::TrimSpace(env != nullptr ? env : ""));
  if (password.empty()) return usage("set TOLVEN_MAIL_ACCOUNT_PASS to the new account password");

  // The mail root is created before the account row, so a root that cannot be made stops the
  // command before anything is stored.
  auto mail = openMailRoot(cfg);
  if (!mail) {
    std::fprintf(stderr, "%s\n", mail.error().Message().c_str());
    return 1;
  }
  if (auto created = createEmailAccount(st, *mail, address, password, quota); !created) {
    std::fprintf(stderr, "%s\n", created.error().Message().c_str());
    return 1;
  }
  fmt::print("account {} created (quota {}MB)\n", address, quota);
  return 0;
}

int accountList(store::Store& st, const CommandArgs& args) {
  std::string domainID;
  if (args.size() >= 2) {
    // The name is lower-cased but not trimmed, unlike the address given to add.
    auto domain = st.GetDomainByName(base::ToLower(args[1]));
    if (!domain || !domain->has_value()) {
      std::fputs("unknown domain\n", stderr);
      return 1;
    }
    domainID = (*domain)->ID;
  }
  auto accounts = st.ListEmailAccountsPaged(domainID, 0, 0);
  if (!accounts) {
    printError("list:", accounts.error());
    return 1;
  }
  for (const store::EmailAccount& a : *accounts) {
    fmt::print("{}@{}\tquota={}MB\t{}\n", a.LocalPart, a.DomainName, a.QuotaMB, a.Status);
  }
  return 0;
}

}  // namespace

// args holds the words after "account". Anything other than "add" or "list", including no words at
// all, prints usage and exits with 2.
int RunAccountCommand(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  if (!args.empty() && args[0] == "add") return accountAdd(cfg, st, args);
  if (!args.empty() && args[0] == "list") return accountList(st, args);
  return usage("usage: lumend account [add <user@domain>|list [domain]]");
}
