// `lumend domain onboard`: takes a domain from nothing to ready to publish
// in one run: the domain row, its DKIM key, a postmaster with a generated
// password, alias groups, the DNS plan and a first pass of probes. Every
// step first looks for what exists, so a second run only adds what is
// missing and never shows a password again.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "cmd/lumend/admin.h"
#include "internal/base/text.h"
#include "internal/dkim/key.h"
#include "internal/dkim/keystore.h"
#include "internal/onboard/dnsblock.h"
#include "internal/onboard/onboard.h"
#include "internal/shared/id.h"
#include "internal/shared/validation.h"

namespace {

// The postmaster quota used when --quota-mb is absent; it is passed as quotaFlag's fallback.
constexpr int64_t kPostmasterQuotaMB = 1024;

int usage(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return 2;
}

int failed(std::string_view label, const base::Error& error) {
  printError(label, error);
  return 1;
}

// Exact match only, so "--no-postmaster=true" does not count.
bool hasFlag(const CommandArgs& args, std::string_view flag) {
  for (const std::string& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}

// Registers the domain, or finds it and settles its mail host name. Returns
// the domain and the mail host name to use, or the exit code.
struct Registered {
  store::Domain domain;
  std::string mailHost;
};
// Yields the domain or an exit code. An existing domain keeps its registered mail host name, and
// only an empty one is filled from mailHost. The note about a differing name appears only when
// --hostname was given, not when mailHost is the derived default.
std::variant<Registered, int> registerDomain(store::Store& st, const std::string& name,
                                             const std::string& mailHost, bool hostGiven) {
  if (auto found = st.GetDomainByName(name); found && found->has_value()) {
    store::Domain domain = **found;
    fmt::print("domain {} already registered — continuing\n", name);
    // Compared after trimming and lowercasing, so a stored "MX.Example.test " equals
    // "mx.example.test" and prints no note.
    const std::string registered = base::ToLower(base::TrimSpace(domain.MailHostname));
    if (registered.empty()) {
      if (auto updated = st.UpdateDomain(domain.ID, {{"mail_hostname", mailHost}}); !updated) {
        return failed("hostname:", updated.error());
      }
      domain.MailHostname = mailHost;
      return Registered{domain, mailHost};
    }
    if (registered != mailHost && hostGiven) {
      fmt::print("note: keeping registered mail hostname {} (flag said {})\n", registered,
                 mailHost);
    }
    return Registered{domain, registered};
  }
  // createMailDomain's error message is printed bare, with no label, and the run exits 1.
  auto domain = createMailDomain(st, name, mailHost);
  if (!domain) {
    std::fprintf(stderr, "%s\n", domain.error().Message().c_str());
    return 1;
  }
  fmt::print("domain {} registered (mx {})\n", name, mailHost);
  return Registered{*domain, mailHost};
}

// Any account whose local part is postmaster, in any case, counts. If listing accounts fails, the
// step goes on as if none existed and tries to create one.
int ensurePostmaster(const config::Config& cfg, store::Store& st, const store::Domain& domain,
                     int64_t quota) {
  if (auto accounts = st.ListEmailAccountsPaged(domain.ID, 0, 0); accounts) {
    for (const store::EmailAccount& a : *accounts) {
      if (base::EqualFold(a.LocalPart, "postmaster")) {
        fmt::print("postmaster@{} already exists — keeping existing password\n", domain.Name);
        return 0;
      }
    }
  }
  // The password is printed to stdout once and otherwise only passed to createEmailAccount; a
  // rerun never makes a new one, because the account check above returns first.
  auto password = onboard::GeneratePassword();
  if (!password) return failed("password:", password.error());
  // The mail root is opened only when an account must be made, so a rerun does not touch the mail
  // tree here.
  auto mail = openMailRoot(cfg);
  if (!mail) return failed("postmaster:", mail.error());
  if (auto created = createEmailAccount(st, *mail, "postmaster@" + domain.Name, *password, quota);
      !created) {
    return failed("postmaster:", created.error());
  }
  fmt::print("postmaster@{} created (quota {}MB)\n", domain.Name, quota);
  fmt::print(">>> POSTMASTER PASSWORD (shown once — store it now): {}\n", *password);
  return 0;
}

// Each new alias becomes a group whose only member is postmaster@domain, whether or not that
// account exists. Existing accounts and groups are skipped with a note. The first error returns 1,
// and aliases written before it stay in place.
int ensureAliases(store::Store& st, const store::Domain& domain,
                  const std::vector<std::string>& aliases) {
  const std::string postmaster = "postmaster@" + domain.Name;
  for (const std::string& part : aliases) {
    const std::string address = part + "@" + domain.Name;
    if (st.GetEmailAccountByEmail(address).has_value()) {
      fmt::print("alias {} skipped: an account with that address exists\n", address);
      continue;
    }
    if (lookupGroup(st, address)) {
      fmt::print("alias {} already exists — keeping members\n", address);
      continue;
    }
    auto id = shared::GenerateID();
    if (!id) return failed("id:", id.error());
    store::EmailGroup group;
    group.ID = *id;
    group.DomainID = domain.ID;
    group.Name = part;
    group.Members = {postmaster};
    if (auto created = st.CreateEmailGroupIfAbsent(group); !created) {
      return failed("alias:", created.error());
    }
    fmt::print("alias {} -> {}\n", address, postmaster);
  }
  return 0;
}

// The machine's local addresses joined for the DNS plan, or a placeholder phrase when none are
// found.
std::string serverAddressText(const onboard::Prober& prober) {
  const std::vector<std::string> addresses = prober.LocalIPs();
  return addresses.empty() ? "this server's public IP" : base::Join(addresses, ", ");
}

void printCheck(const onboard::Check& check) {
  printChecks(check.Name, check.Status, check.Detail);
}

}  // namespace

int RunDomainOnboard(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  if (args.empty()) {
    return usage(
        "usage: lumend domain onboard <domain> [--hostname H] [--selector S] [--quota-mb N] "
        "[--no-postmaster] [--aliases info,support]");
  }
  const std::string name = base::ToLower(base::TrimSpace(args[0]));
  if (!shared::IsValidDomainName(name)) return usage("not a valid DNS domain name");
  const std::string hostFlag = base::ToLower(base::TrimSpace(flagValue(args, "--hostname", "")));
  // Without --hostname the name is derived from the domain; the tests show mx.example.test for
  // example.test.
  const std::string mailHost = hostFlag.empty() ? onboard::DefaultMailHostname(name) : hostFlag;
  if (!shared::IsValidDomainName(mailHost)) return usage("not a valid mail hostname");
  // An empty selector, from the flag or from the configuration, becomes "mail" when the key is
  // ensured below.
  const std::string selector = flagValue(args, "--selector", cfg.DKIMSelector);
  const int64_t quota = quotaFlag(args, kPostmasterQuotaMB);
  // Every alias must be usable before anything is written.
  std::vector<std::string> aliases;
  for (const std::string& piece : base::Split(flagValue(args, "--aliases", ""), ',')) {
    const std::string part = base::ToLower(base::TrimSpace(piece));
    if (part.empty()) continue;
    // Each alias is validated as a full address under the domain, so "../etc" or ".hidden" exits 2
    // before the domain row is written.
    if (!isValidMailboxAddress(part + "@" + name)) return usage("not a valid group address");
    aliases.push_back(part);
  }

  // hostGiven tells registerDomain whether the host name came from the flag or from the default.
  auto registered = registerDomain(st, name, mailHost, !hostFlag.empty());
  if (const int* code = std::get_if<int>(&registered)) return *code;
  // From here on, host is the registered mail host name, which may differ from mailHost.
  const auto& [domain, host] = std::get<Registered>(registered);

  dkim::KeyStore keys(st.Handle());
  // All later DNS names use key->Selector, the selector of the key that was returned, rather than
  // the local selector.
  auto key = keys.EnsureDomainKey(domain.ID, name, selector.empty() ? "mail" : selector);
  if (!key) return failed("dkim key:", key.error());
  auto record = dkim::DNSRecord(*key);
  if (!record) return failed("dkim key:", record.error());

  // On a first run without --no-postmaster, the account exists before the aliases that point at it
  // are written.
  if (!hasFlag(args, "--no-postmaster")) {
    if (const int code = ensurePostmaster(cfg, st, domain, quota); code != 0) return code;
  }
  if (const int code = ensureAliases(st, domain, aliases); code != 0) return code;

  const onboard::Prober prober = onboard::DefaultProber();
  // The MTA-STS policy id is the current UTC date as eight digits, year first.
  const std::string stsID = fmt::format("{:%Y%m%d}", fmt::gmtime(std::time(nullptr)));
  fmt::print("\n{}\n", onboard::DNSBlock(name, host, key->Selector, *record,
                                         serverAddressText(prober), stsID));
  const std::vector<std::string> sources = outboundSourceIPs(cfg);
  // The outbound block appears only when outboundSourceIPs returns addresses; each of them also
  // gets a PTR probe below.
  if (!sources.empty()) fmt::print("{}\n", onboard::OutboundBlock(sources, host));

  fmt::print("--- probes (pending = DNS not visible yet, normal) ---\n");
  const std::string dkimName = key->Selector + "._domainkey." + name;
  std::vector<std::function<onboard::Check()>> probes = {
      [&] { return prober.CheckMX(name, host); },
      [&] { return prober.CheckAHere(host); },
      [&] { return prober.CheckTXT("DKIM TXT", dkimName, "v=DKIM1"); },
      [&] { return prober.CheckTXT("SPF TXT", name, "v=spf1"); },
      [&] { return prober.CheckTXT("DMARC TXT", "_dmarc." + name, "v=DMARC1"); },
  };
  for (const std::string& ip : sources) {
    // ip is copied because the loop variable changes on each pass; prober and host outlive
    // RunProbes, so they are captured by reference.
    probes.push_back([&prober, ip, &host] { return prober.CheckPTR(ip, host); });
  }
  // The probe results are only printed: onboarding returns 0 whatever the checks report.
  for (const onboard::Check& check : onboard::RunProbes(probes)) {
    printCheck(check);
  }
  fmt::print(
      "\nnext: publish the DNS above, then `systemctl restart tolven-lumend`, then `lumend "
      "domain verify {}`\n",
      name);
  return 0;
}
