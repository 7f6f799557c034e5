// The two documents the plain-HTTP listener serves besides ACME challenges:
// the MTA-STS policy naming the mail hosts, and the mail client
// autoconfiguration document for the domain in the request's Host header.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/router.h"

namespace mailtls {

class Provider;
struct MailHosts;

inline constexpr std::string_view kSTSPolicyPath = "/.well-known/mta-sts.txt";
inline constexpr std::string_view kAutoconfigPath = "/.well-known/autoconfig/mail/config-v1.1.xml";

// What the two documents are made from: the mail host list and the map of
// hosted domains to their mail hosts. A reload that changes the hosted
// domains replaces both at once; a request reads the pair current when it
// arrives.
class WellKnownHosts {
 public:
  struct Snapshot;  // the policy text and the host map
  WellKnownHosts(const std::vector<std::string>& hosts, const MailHosts& mailHosts);
  void Set(const std::vector<std::string>& hosts, const MailHosts& mailHosts);
  std::shared_ptr<const Snapshot> Get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> current_;
};

// Registers the two documents on router, by path alone for any method;
// host is not looked at, except that the autoconfig document takes its
// domain from the Host header and is served only for the hosted domains
// (the keys of the host map). The handlers share the hosts, so they may
// outlive the provider.
void addWellKnownRoutes(http::Router& router, std::shared_ptr<const WellKnownHosts> hosts);
// The same over a fixed host list and host map.
void addWellKnownRoutes(http::Router& router, const std::vector<std::string>& hosts,
                        const MailHosts& mailHosts);

// "version: STSv1", "mode: testing", one "mx: " line per non-empty host,
// "max_age: 86400"; LF line ends.
std::string stsPolicyText(const std::vector<std::string>& hosts);

// The domain an "autoconfig.<domain>[:port]" Host header names, in lower
// case, or nothing. Only letters, digits, '-', '_' and '.' may make up the
// domain, so nothing but a plain name ever reaches the document.
std::optional<std::string> autoconfigDomain(std::string_view hostHeader);

// The clientConfig 1.1 document for domain, served by mailHost.
std::string autoconfigXML(std::string_view domain, std::string_view mailHost);

}  // namespace mailtls
