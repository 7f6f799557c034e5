// `lumend domain verify`: runs every readiness probe for a registered
// domain (DNS records, the five ports, the certificate served on IMAPS) and
// gives a READY or NOT READY verdict. A pending record counts against
// readiness like a failed one.
#include <fmt/format.h>

#include <cstdio>
#include <functional>

#include "cmd/lumend/admin.h"
#include "internal/base/text.h"
#include "internal/onboard/onboard.h"

int RunDomainVerify(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  if (args.empty()) {
    std::fputs("usage: lumend domain verify <domain>\n", stderr);
    return 2;
  }
  const std::string name = base::ToLower(base::TrimSpace(args[0]));
  auto domain = st.GetDomainByName(name);
  if (!domain || !domain->has_value()) {
    std::fputs("unknown domain (lumend domain onboard first)\n", stderr);
    return 1;
  }
  std::string host = base::ToLower(base::TrimSpace((*domain)->MailHostname));
  if (host.empty()) {
    host = onboard::DefaultMailHostname(name);
    fmt::print("note: no mail hostname registered, assuming {}\n", host);
  }
  // The configured selector, not the key's own: the record must be where
  // signing expects it after a key change too.
  const std::string selector = cfg.DKIMSelector.empty() ? "mail" : cfg.DKIMSelector;

  const onboard::Prober p = onboard::DefaultProber();
  std::vector<std::function<onboard::Check()>> probes = {
      [&] { return p.CheckMX(name, host); },
      [&] { return p.CheckAHere(host); },
      [&] { return p.CheckTXT("DKIM TXT", selector + "._domainkey." + name, "v=DKIM1"); },
      [&] { return p.CheckTXT("SPF TXT", name, "v=spf1"); },
      [&] { return p.CheckTXT("DMARC TXT", "_dmarc." + name, "v=DMARC1"); },
      [&] { return p.CheckTXT("MTA-STS TXT", "_mta-sts." + host, "v=STSv1"); },
      [&] { return p.CheckPort(host, 25, "MX :25 reachable"); },
      [&] { return p.CheckPort(host, 587, "submission :587 reachable"); },
      [&] { return p.CheckPort(host, 465, "submission :465 reachable"); },
      [&] { return p.CheckPort(host, 993, "IMAPS :993 reachable"); },
      [&] { return p.CheckPort(host, 80, "HTTP-01 :80 reachable"); },
      [&] { return p.CheckTLSLeaf(host, 993); },
  };
  // Strict receivers compare the connecting address's name with the EHLO
  // name, so the addresses mail leaves from count towards readiness too.
  for (const std::string& ip : outboundSourceIPs(cfg)) {
    probes.push_back([&p, ip, &host] { return p.CheckPTR(ip, host); });
  }
  const std::vector<onboard::Check> checks = onboard::RunProbes(probes);
  bool ready = true;
  for (const onboard::Check& check : checks) {
    printChecks(check.Name, check.Status, check.Detail);
    ready = ready && check.Status == onboard::kStatusOK;
  }
  if (ready) {
    fmt::print("\n{} READY: DNS, ports, and TLS certificate all verify\n", name);
    return 0;
  }
  fmt::print("\n{} NOT READY: fix pending/failed items above\n", name);
  return 1;
}
