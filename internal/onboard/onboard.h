// Domain onboarding helpers: the default mail host name, the postmaster's
// first password, and the readiness probes that check from this machine
// whether DNS, the mail ports and the served certificate are in place.
//
// Probes never fail as calls: every problem becomes a Check with status
// "fail", and a record that is not visible yet becomes "pending". Each probe
// runs under its own time limit.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace onboard {

inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusFail = "fail";

// One probe result.
struct Check {
  std::string Name;    // what was checked
  std::string Status;  // "ok", "pending" or "fail"
  std::string Detail;  // what was found
};

// The probe environment. Every function may be replaced, so the probe logic
// runs against fakes in tests; the functions may be called from any thread.
struct Prober {
  using Lookup =
      std::function<base::Result<std::vector<std::string>>(const base::Context&, std::string_view)>;
  using Dialer = std::function<base::Result<std::unique_ptr<net::Conn>>(const base::Context&,
                                                                        std::string_view)>;
  using TLSDialer = std::function<base::Result<std::unique_ptr<net::Conn>>(
      const base::Context&, std::string_view address, std::string_view serverName)>;

  Lookup LookupMX;    // MX targets, without a trailing dot
  Lookup LookupHost;  // A and AAAA addresses as text
  Lookup LookupTXT;   // one text per record
  Lookup LookupPTR;   // names an IP address text points to, without the final dot
  Dialer DialTCP;     // "host:port"
  TLSDialer TLSDial;  // "host:port", sending serverName, chain not verified
  std::function<std::vector<std::string>()> LocalIPs;  // this machine's addresses
  // Limit of each single probe; zero or less means kDefaultProbeTimeout.
  std::chrono::milliseconds Timeout{0};

  Check CheckMX(std::string_view domain, std::string_view mailHost) const;
  Check CheckAHere(std::string_view mailHost) const;
  Check CheckTXT(std::string_view name, std::string_view dnsName, std::string_view expected) const;
  Check CheckPort(std::string_view host, int port, std::string_view name) const;
  Check CheckTLSLeaf(std::string_view host, int port) const;
  // Whether the reverse DNS of ip (an address mail leaves from) names the
  // mail host, as strict receivers expect of the connecting address.
  Check CheckPTR(std::string_view ip, std::string_view mailHost) const;

 private:
  // A context that ends after the probe's limit.
  base::Context probeContext() const;
};

inline constexpr std::chrono::seconds kDefaultProbeTimeout{8};

// Runs the probes side by side and returns their checks in the order given:
// each probe has its own limit, so against a silent resolver the whole run
// takes about one limit rather than one per probe.
std::vector<Check> RunProbes(const std::vector<std::function<Check()>>& probes);

// Probes on the system's resolver and plain dialling: lookups as the
// resolver answers them (MX targets without their final dot), TLS without
// chain verification (the leaf is judged by AssessLeaf), and this machine's
// interface addresses other than loopback and link-local ones.
Prober DefaultProber();

// The addresses of all network interfaces, without loopback and link-local
// unicast addresses, as text.
std::vector<std::string> InterfaceAddresses();

// "mx." and the trimmed, lower-cased domain.
std::string DefaultMailHostname(std::string_view domain);

// What the verify command needs to know of a served certificate.
struct LeafAssessment {
  std::string Issuer;    // issuer common name, or the whole issuer name
  int64_t DaysLeft = 0;  // whole days until expiry, rounded toward zero
  bool Covers = false;   // a DNS subject alternative name equals the host (no wildcards)
  bool Expired = false;  // the end of validity has passed, even by less than a day
};
LeafAssessment AssessLeaf(X509* certificate, std::string_view host);

// A 20-character password from the kernel's random source, with at least
// one upper-case letter, lower-case letter, digit and symbol, and none of
// the look-alikes I, O, l, 0 and 1.
base::Result<std::string> GeneratePassword();

// The same over a given random source (for tests of its failure).
using RandomSource = std::function<base::Result<void>(std::span<uint8_t>)>;
base::Result<std::string> generatePassword(const RandomSource& random);

}  // namespace onboard
