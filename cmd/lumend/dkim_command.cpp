// `lumend dkim show <domain>`: prints the TXT record a registered domain
// must publish, creating the domain's DKIM key first when it has none.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "cmd/lumend/commands.h"
#include "internal/base/text.h"
#include "internal/dkim/key.h"
#include "internal/dkim/keystore.h"

int RunDKIMCommand(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  if (args.size() < 2 || args[0] != "show") {
    std::fputs("usage: lumend dkim show <domain>\n", stderr);
    return 2;
  }
  const std::string name = base::ToLower(base::TrimSpace(args[1]));
  auto domain = st.GetDomainByName(name);
  if (!domain || !domain->has_value()) {
    std::fputs("unknown domain\n", stderr);
    return 1;
  }

  dkim::KeyStore keys(st.Handle());
  auto key = keys.EnsureDomainKey((*domain)->ID, (*domain)->Name, cfg.DKIMSelector);
  if (!key) {
    fmt::print(stderr, "key: {}\n", key.error().Message());
    return 1;
  }
  auto record = dkim::DNSRecord(*key);
  if (!record) {
    fmt::print(stderr, "record: {}\n", record.error().Message());
    return 1;
  }
  fmt::print("{}._domainkey.{} TXT:\n{}\n", key->Selector, name, *record);
  return 0;
}
