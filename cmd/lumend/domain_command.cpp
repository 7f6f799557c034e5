// `lumend domain`: registers and lists the hosted domains; onboard and
// verify have files of their own.
#include <fmt/format.h>

#include <cstdio>

#include "cmd/lumend/admin.h"
#include "cmd/lumend/commands.h"
#include "internal/base/text.h"
#include "internal/dkim/key.h"
#include "internal/dkim/keystore.h"
#include "internal/shared/validation.h"

namespace {

// Prints the text and returns 2, the exit code used for usage errors.
int usage(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return 2;
}

// args[0] is "add" and the name is at args[1].
int domainAdd(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  if (args.size() < 2) return usage("usage: lumend domain add <name> [--hostname mailhost]");
  // The name is trimmed and lowercased before it is validated and stored.
  const std::string name = base::ToLower(base::TrimSpace(args[1]));
  if (!shared::IsValidDomainName(name)) return usage("not a valid DNS domain name");
  const std::string host = base::ToLower(base::TrimSpace(flagValue(args, "--hostname", "")));
  // The --hostname flag is optional. Left empty, the domain is listed as "(primary)".
  if (!host.empty() && !shared::IsValidDomainName(host)) return usage("not a valid mail hostname");

  // A failed lookup is not treated as a conflict. It falls through to the creation step.
  if (auto existing = st.GetDomainByName(name); existing && existing->has_value()) {
    std::fputs("domain already registered\n", stderr);
    return 1;
  }
  // The check above is the common case; this one holds against another
  // `domain add` of the same name running at the same moment.
  auto domain = createMailDomain(st, name, host);
  if (!domain) {
    std::fprintf(stderr, "%s\n", domain.error().Message().c_str());
    return 1;
  }

  dkim::KeyStore keys(st.Handle());
  // The key is tied to the new domain's id and the configured selector. If this fails, the command
  // exits 1 with the domain already created.
  auto key = keys.EnsureDomainKey(domain->ID, name, cfg.DKIMSelector);
  if (!key) {
    printError("dkim key:", key.error());
    return 1;
  }
  auto record = dkim::DNSRecord(*key);
  if (!record) {
    printError("dkim key:", record.error());
    return 1;
  }
  fmt::print("domain {} registered (id {})\nDKIM TXT {}._domainkey.{}:\n  {}\n", name, domain->ID,
             key->Selector, name, *record);
  return 0;
}

int domainList(store::Store& st) {
  auto domains = st.ListDomainsPaged(0, 0);
  if (!domains) {
    printError("list:", domains.error());
    return 1;
  }
  for (const store::Domain& d : *domains) {
    // Columns are tab-separated: id, name, status, and mx.
    fmt::print("{}\t{}\t{}\tmx={}\n", d.ID, d.Name, d.Status,
               d.MailHostname.empty() ? "(primary)" : d.MailHostname);
  }
  return 0;
}

}  // namespace

int RunDomainCommand(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  if (args.empty()) {
    return usage(
        "usage: lumend domain [add <name> [--hostname H]|list|onboard <name> [flags]|verify "
        "<name>]");
  }
  const std::string& sub = args[0];
  if (sub == "add") return domainAdd(cfg, st, args);
  if (sub == "list") return domainList(st);
  // onboard and verify receive the arguments without the subcommand word, unlike add, which reads
  // its name from args[1].
  const CommandArgs rest(args.begin() + 1, args.end());
  if (sub == "onboard") return RunDomainOnboard(cfg, st, rest);
  if (sub == "verify") return RunDomainVerify(cfg, st, rest);
  // An unknown subcommand gets the short usage text, which lists only add and list, and returns 2.
  return usage("usage: lumend domain [add <name>|list]");
}
