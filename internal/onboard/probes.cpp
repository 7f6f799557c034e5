// The readiness probes. Each one asks one question of DNS or the network
// under its own time limit and turns every outcome into a Check.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>

#include "internal/base/ip.h"
#include "internal/base/text.h"
#include "internal/onboard/onboard.h"

namespace onboard {
namespace {

Check result(std::string_view name, std::string_view status, std::string detail) {
  return Check{std::string(name), std::string(status), std::move(detail)};
}

// Not-found is the one lookup error that means "not visible yet" (pending); every other error
// makes a probe fail.
bool isNotFound(const base::Error& error) { return error.Is(base::ErrorKind::kNotFound); }

// Any colon is taken as an IPv6 literal: "2001:db8::25" with 587 gives "[2001:db8::25]:587", and
// "mx.example.test" with 25 gives "mx.example.test:25".
std::string hostPort(std::string_view host, int port) {
  // An IPv6 literal needs brackets before its port.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

// Each call builds a fresh context from Background, so every probe gets the full limit no matter
// how long earlier probes took; a Timeout of zero or less means 8000 ms.
base::Context Prober::probeContext() const {
  const auto limit =
      Timeout.count() > 0 ? Timeout : std::chrono::milliseconds(kDefaultProbeTimeout);
  return base::Context::Background().WithTimeout(limit);
}

Check Prober::CheckMX(std::string_view domain, std::string_view mailHost) const {
  const std::string name = fmt::format("MX points to {}", mailHost);
  auto targets = LookupMX(probeContext(), domain);
  if (!targets) {
    if (isNotFound(targets.error())) return result(name, kStatusPending, "no MX visible yet");
    return result(name, kStatusFail, "lookup: " + targets.error().Message());
  }
  // An empty answer counts the same as not-found: pending.
  if (targets->empty()) return result(name, kStatusPending, "no MX visible yet");
  const std::string detail = "MX: " + base::Join(*targets, ", ");
  for (std::string_view target : *targets) {
    // A final dot is removed here too, so a Lookup that keeps it still matches.
    if (target.ends_with('.')) target.remove_suffix(1);
    if (base::EqualFold(target, mailHost)) return result(name, kStatusOK, detail);
  }
  // Another MX may still be on its way out of caches: not a failure yet.
  return result(name, kStatusPending, detail);
}

// This follows CheckMX, except that a non-matching name is a failure rather than pending.
Check Prober::CheckPTR(std::string_view ip, std::string_view mailHost) const {
  const std::string name = fmt::format("PTR {} -> {}", ip, mailHost);
  auto names = LookupPTR(probeContext(), ip);
  if (!names) {
    if (isNotFound(names.error())) return result(name, kStatusPending, "no PTR visible yet");
    return result(name, kStatusFail, "lookup: " + names.error().Message());
  }
  if (names->empty()) return result(name, kStatusPending, "no PTR visible yet");
  const std::string detail = "PTR: " + base::Join(*names, ", ");
  for (std::string_view target : *names) {
    if (target.ends_with('.')) target.remove_suffix(1);
    if (base::EqualFold(target, mailHost)) return result(name, kStatusOK, detail);
  }
  // A receiver compares the name with the EHLO name: another one is wrong,
  // not merely late.
  return result(name, kStatusFail, fmt::format("{} (not {})", detail, mailHost));
}

Check Prober::CheckAHere(std::string_view mailHost) const {
  const std::string name = fmt::format("A {} resolves here", mailHost);
  auto addresses = LookupHost(probeContext(), mailHost);
  if (!addresses) {
    if (isNotFound(addresses.error()))
      return result(name, kStatusPending, "no A record visible yet");
    return result(name, kStatusFail, "lookup: " + addresses.error().Message());
  }
  if (addresses->empty()) return result(name, kStatusPending, "no A record visible yet");
  // Compared as addresses, so both spellings of one IPv4 address match.
  std::vector<base::IPAddress> local;
  // LocalIPs entries that do not parse are ignored; if none parse, every answer ends in "not this
  // host".
  for (const std::string& text : LocalIPs()) {
    if (auto ip = base::ParseIP(base::TrimSpace(text))) local.push_back(*ip);
  }
  // The first answered address equal to any local address gives ok, and only that address is named
  // in the detail.
  for (const std::string& address : *addresses) {
    const auto ip = base::ParseIP(base::TrimSpace(address));
    if (!ip) continue;
    for (const auto& mine : local) {
      if (mine == *ip) {
        return result(name, kStatusOK, fmt::format("{} -> {}", mailHost, base::TrimSpace(address)));
      }
    }
  }
  // On failure the detail lists every answered address, including ones that did not parse.
  return result(name, kStatusFail,
                fmt::format("{} -> {} (not this host)", mailHost, base::Join(*addresses, ", ")));
}

Check Prober::CheckTXT(std::string_view name, std::string_view dnsName,
                       std::string_view expected) const {
  auto texts = LookupTXT(probeContext(), dnsName);
  if (!texts) {
    if (isNotFound(texts.error())) {
      return result(name, kStatusPending, fmt::format("{} not visible yet", dnsName));
    }
    return result(name, kStatusFail, "lookup: " + texts.error().Message());
  }
  if (texts->empty())
    return result(name, kStatusPending, fmt::format("{} not visible yet", dnsName));
  // Records are joined with spaces and lower-cased, and expected is then matched as a
  // case-insensitive substring; an empty expected accepts any record.
  const std::string joined = base::ToLower(base::Join(*texts, " "));
  if (!expected.empty() && joined.find(base::ToLower(expected)) == std::string::npos) {
    return result(name, kStatusFail, fmt::format("{} present but wrong content", dnsName));
  }
  return result(name, kStatusOK, std::string(dnsName));
}

Check Prober::CheckPort(std::string_view host, int port, std::string_view name) const {
  const std::string address = hostPort(host, port);
  // Every dial error, whether a timeout, refusal or unknown host, is a failure; an open connection
  // is closed at once because only reachability matters.
  auto conn = DialTCP(probeContext(), address);
  if (!conn)
    return result(name, kStatusFail, fmt::format("{}: {}", address, conn.error().Message()));
  (*conn)->Close();
  return result(name, kStatusOK, address + " open");
}

Check Prober::CheckTLSLeaf(std::string_view host, int port) const {
  const std::string name = fmt::format("TLS cert for {}", host);
  // Sending host as the server name lets a server with several certificates pick the one for this
  // host.
  auto conn = TLSDial(probeContext(), hostPort(host, port), host);
  if (!conn) return result(name, kStatusFail, conn.error().Message());
  const std::unique_ptr<net::Conn> open = std::move(*conn);
  const auto& tls = open->TLS();
  if (!tls || tls->peer_certificates.empty()) {
    open->Close();
    return result(name, kStatusFail, "no certificate presented");
  }
  // The first peer certificate is taken as the leaf and parsed from DER; the connection is closed
  // before assessment because only these bytes are needed.
  const std::string& der = tls->peer_certificates.front();
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  net::X509Ptr leaf(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
  open->Close();
  if (!leaf) return result(name, kStatusFail, "certificate does not parse");
  const LeafAssessment leafInfo = AssessLeaf(leaf.get(), host);
  const std::string summary =
      fmt::format("issuer={} expires in {} days", leafInfo.Issuer, leafInfo.DaysLeft);
  // Coverage is checked before expiry, so a certificate that is both wrong and expired reports the
  // SAN problem.
  if (!leafInfo.Covers) {
    return result(name, kStatusFail, fmt::format("SAN does not cover {} ({})", host, summary));
  }
  if (leafInfo.Expired) return result(name, kStatusFail, "expired " + summary);
  return result(name, kStatusOK, summary);
}

}  // namespace onboard
