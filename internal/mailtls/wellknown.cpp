/*
 * Builds the two plain-HTTP documents: the MTA-STS policy text listing the mail hosts, and the
 * client autoconfig XML for a domain named in the Host header. WellKnownHosts holds the policy
 * text and host map as one immutable snapshot. Set swaps the snapshot under a mutex and Get hands
 * out a shared reference. The registered handlers call Get on each request, so a reload changes
 * what later requests see without touching requests already running.
 */
#include "internal/mailtls/wellknown.h"

#include <fmt/format.h>

#include <map>

#include "internal/base/text.h"
#include "internal/base/xml.h"
#include "internal/mailtls/mailtls.h"

namespace mailtls {
namespace {

constexpr std::string_view kAutoconfigPrefix = "autoconfig.";

// Only lowercase letters are accepted, because autoconfigDomain lowercases the host before
// checking.
bool isDomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

}  // namespace

// Host names are trimmed and blank ones are skipped. The mode and max_age are fixed and never
// taken from the hosts.
std::string stsPolicyText(const std::vector<std::string>& hosts) {
  std::string text = "version: STSv1\nmode: testing\n";
  for (const auto& host : hosts) {
    std::string_view name = base::TrimSpace(host);
    if (name.empty()) continue;
    text += fmt::format("mx: {}\n", name);
  }
  text += "max_age: 86400\n";
  return text;
}

// Trims and lowercases, then cuts at the first colon to drop a port. For example,
// "autoconfig.Example.TEST:80" becomes "autoconfig.example.test", and the rest after the prefix,
// "example.test", passes the character check. A bare "autoconfig." gives nothing.
std::optional<std::string> autoconfigDomain(std::string_view hostHeader) {
  std::string host = base::ToLower(base::TrimSpace(hostHeader));
  if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  if (!host.starts_with(kAutoconfigPrefix) || host.size() == kAutoconfigPrefix.size()) {
    return std::nullopt;
  }
  std::string domain = host.substr(kAutoconfigPrefix.size());
  for (char c : domain) {
    if (!isDomainChar(c)) return std::nullopt;
  }
  return domain;
}

// Both values are XML-escaped before formatting. {0}, the domain, fills the id, domain and
// displayName; {1}, the mail host, fills both hostnames.
std::string autoconfigXML(std::string_view domain, std::string_view mailHost) {
  std::string d = base::XMLEscape(domain);
  std::string h = base::XMLEscape(mailHost);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<clientConfig version=\"1.1\">\n"
      "  <emailProvider id=\"{0}\">\n"
      "    <domain>{0}</domain>\n"
      "    <displayName>{0}</displayName>\n"
      "    <incomingServer type=\"imap\">\n"
      "      <hostname>{1}</hostname>\n"
      "      <port>993</port>\n"
      "      <socketType>SSL</socketType>\n"
      "      <authentication>password-cleartext</authentication>\n"
      "      <username>%EMAILADDRESS%</username>\n"
      "    </incomingServer>\n"
      "    <outgoingServer type=\"smtp\">\n"
      "      <hostname>{1}</hostname>\n"
      "      <port>587</port>\n"
      "      <socketType>STARTTLS</socketType>\n"
      "      <authentication>password-cleartext</authentication>\n"
      "      <username>%EMAILADDRESS%</username>\n"
      "    </outgoingServer>\n"
      "  </emailProvider>\n"
      "</clientConfig>\n",
      d, h);
}

struct WellKnownHosts::Snapshot {
  std::string policy;
  MailHosts mailHosts;
};

WellKnownHosts::WellKnownHosts(const std::vector<std::string>& hosts, const MailHosts& mailHosts) {
  Set(hosts, mailHosts);
}

void WellKnownHosts::Set(const std::vector<std::string>& hosts, const MailHosts& mailHosts) {
  // The snapshot is built before the lock is taken, so the lock guards only the pointer swap.
  // Readers still holding the old snapshot keep it alive through their shared_ptr.
  auto next = std::make_shared<const Snapshot>(Snapshot{stsPolicyText(hosts), mailHosts});
  std::lock_guard lock(mu_);
  current_ = std::move(next);
}

std::shared_ptr<const WellKnownHosts::Snapshot> WellKnownHosts::Get() const {
  std::lock_guard lock(mu_);
  return current_;
}

void addWellKnownRoutes(http::Router& router, std::shared_ptr<const WellKnownHosts> hosts) {
  router.Handle("", std::string(kSTSPolicyPath), [hosts](const http::ServerRequest&) {
    return http::ServerResponse{200, "text/plain", hosts->Get()->policy};
  });
  router.Handle("", std::string(kAutoconfigPath), [hosts](const http::ServerRequest& req) {
    // Only a domain hosted here has settings to give; any other name would
    // get ours, which tells a stranger's client to log in at our servers.
    auto domain = autoconfigDomain(req.Host);
    // One Get per request, so the domain check and the host lookup read the same snapshot even if
    // Set runs in between.
    const auto current = hosts->Get();
    if (!domain || !current->mailHosts.by_domain.contains(*domain)) return http::NotFound();
    return http::ServerResponse{200, "application/xml",
                                autoconfigXML(*domain, current->mailHosts.For(*domain))};
  });
}

void addWellKnownRoutes(http::Router& router, const std::vector<std::string>& hosts,
                        const MailHosts& mailHosts) {
  addWellKnownRoutes(router, std::make_shared<const WellKnownHosts>(hosts, mailHosts));
}

}  // namespace mailtls
