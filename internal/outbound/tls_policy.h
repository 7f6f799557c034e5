// The transport security of outbound delivery: which rules a session with
// one mail exchanger follows, what it got, and the words the log and the
// queue row use for both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/net/tls.h"

namespace outbound {

// The rules for one mail exchanger of a domain.
struct TLSRules {
  // As the log names it: "opportunistic", "mta-sts" or "dane".
  std::string Policy = "opportunistic";
  // No plain text: a server that offers no STARTTLS, or whose handshake
  // fails, fails the try for that host.
  bool RequireTLS = false;
  // The certificate must verify for the host name, or the handshake fails.
  bool RequireVerified = false;
  // DANE: the records that authenticate the host instead of the trust store.
  std::vector<net::TLSARecord> TLSA{};
};

// Opportunistic TLS (RFC 7435): STARTTLS when offered, whatever the
// certificate, plain text otherwise.
inline TLSRules OpportunisticRules() { return {}; }

// An MTA-STS policy in enforce mode (RFC 8461): TLS with a certificate
// that verifies for the mail exchanger's name, or no delivery to it.
inline TLSRules MTASTSRules() {
  return {.Policy = "mta-sts", .RequireTLS = true, .RequireVerified = true};
}

// DANE (RFC 7672) for a host with DNSSEC-validated TLSA records: TLS is
// required and the records authenticate the server (when none of them is
// usable, TLS is still required but authenticates nothing).
inline TLSRules DANERules(std::vector<net::TLSARecord> tlsa) {
  return {.Policy = "dane", .RequireTLS = true, .RequireVerified = true, .TLSA = std::move(tlsa)};
}

// What one session with a host got.
struct TLSOutcome {
  bool Encrypted = false;
  std::string Version;      // "TLSv1.3"
  bool Verified = false;    // the certificate verified for the host name
  bool DANE = false;        // by a TLSA record
  std::string VerifyError;  // why it did not
  // Why the session went on (or would have) in plain text; empty before
  // the server's extensions were known.
  std::string PlainReason;
  // STARTTLS was tried and failed: the connection is spent, a retry in
  // plain text needs a new one.
  bool StartTLSFailed = false;

  void Encrypt(const net::TLSState& state);
};

// "policy opportunistic; TLSv1.3, certificate verified", "policy
// opportunistic; no TLS: STARTTLS not offered", or only the policy when
// the session ended before TLS was decided.
std::string DescribeTLS(std::string_view policy, const TLSOutcome& outcome);

}  // namespace outbound
