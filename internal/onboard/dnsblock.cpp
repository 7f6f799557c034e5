// The DNS plan printed by the onboarding command.
#include "internal/onboard/dnsblock.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/dns/answers.h"

namespace onboard {

// The add helper appends the seven numbered sections in a fixed order, and the block always ends
// with a line feed.
std::string DNSBlock(std::string_view domainText, std::string_view mailHostText,
                     std::string_view dkimSelector, std::string_view dkimTXT,
                     std::string_view serverAddress, std::string_view mtaSTSID) {
  // Trimming and lower-casing here lets " Example.TEST " with "MX.example.test" yield the relative
  // name "mx".
  const std::string domain = base::ToLower(base::TrimSpace(domainText));
  const std::string mailHost = base::ToLower(base::TrimSpace(mailHostText));
  // Record names are relative to the domain's zone.
  const std::string suffix = "." + domain;
  // The suffix keeps its leading dot: "mx.example.test" becomes "mx", while "notexample.test" and
  // a host equal to the domain itself stay in full.
  const std::string relHost =
      mailHost.ends_with(suffix) ? mailHost.substr(0, mailHost.size() - suffix.size()) : mailHost;
  std::string out;
  // The format string is checked at compile time by fmt::format_string against the argument types.
  auto add = [&out]<typename... Args>(fmt::format_string<Args...> format, Args&&... args) {
    out += fmt::format(format, std::forward<Args>(args)...);
  };
  add("# DNS for {} — mail via {}\n", domain, mailHost);
  add("# Proxy/CDN must be OFF (grey cloud) on mail hostnames.\n\n");
  add("# 1. Route mail here\n");
  add("@\tMX\t10 {}\n\n", mailHost);
  add("# 2. Mail hostname must resolve to THIS server ({})\n", serverAddress);
  // The A record always carries the literal placeholder; serverAddress appears only in the comment
  // line above it.
  add("{}\tA\t<THIS-SERVER-IP>\n\n", relHost);
  add("# 3. SPF: authorize this MX as sender\n");
  add("@\tTXT\tv=spf1 mx -all\n\n");
  add("# 4. DKIM public key (already generated server-side)\n");
  add("{}._domainkey\tTXT\t{}\n\n", dkimSelector, dkimTXT);
  add("# 5. DMARC: quarantine on fail, reports to postmaster\n");
  add("_dmarc\tTXT\tv=DMARC1; p=quarantine; rua=mailto:postmaster@{}\n\n", domain);
  add("# 6. MTA-STS + autoconfig + TLS reports\n");
  // The _mta-sts label is built from relHost, not the domain, so a host elsewhere gets its full
  // name.
  add("_mta-sts.{}\tTXT\tv=STSv1; id={}\n", relHost, mtaSTSID);
  add("autoconfig\tA\t<THIS-SERVER-IP>   # grey cloud; enables Thunderbird zero-config\n");
  add("_smtp._tls\tTXT\tv=TLSRPTv1; rua=mailto:postmaster@{}\n\n", domain);
  add("# 7. Client auto-discovery (RFC 6186)\n");
  add("_imaps._tcp\tSRV\t0 1 993 {}\n", mailHost);
  add("_submission._tcp\tSRV\t0 1 587 {}\n", mailHost);
  return out;
}

std::string OutboundBlock(const std::vector<std::string>& sourceIPs, std::string_view mailHost) {
  // With no source address there is no header either, only an empty string.
  if (sourceIPs.empty()) return "";
  const std::string host = base::ToLower(base::TrimSpace(mailHost));
  std::string out = fmt::format(
      "# 8. Outbound mail leaves from {}: its reverse DNS (PTR, set by whoever hosts the "
      "address) must name {}\n",
      base::Join(sourceIPs, ", "), host);
  for (const std::string& ip : sourceIPs) {
    // An address that dns::ReverseName rejects still appears in the header but gets no PTR line;
    // names end with a dot because they lie outside the domain's zone.
    auto name = dns::ReverseName(ip);
    if (name) out += fmt::format("{}.\tPTR\t{}.\n", *name, host);
  }
  return out;
}

}  // namespace onboard
