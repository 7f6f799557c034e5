// The transport security of outbound delivery: which rules a session with
// one mail exchanger follows, what it got, and the words the log and the
// queue row use for both.
#pragma once

#include <optional>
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
  // For TLS reports: the policy's type ("tlsa", "sts", "no-policy-found")
  // and its lines, and whether a certificate that does not verify counts
  // as a failure (it does under any policy, testing mode included).
  std::string ReportType = "no-policy-found";
  std::string ReportPolicy{};
  bool ReportVerification = false;
};

// Opportunistic TLS (RFC 7435): STARTTLS when offered, whatever the
// certificate, plain text otherwise.
inline TLSRules OpportunisticRules() { return {}; }

// An MTA-STS policy in enforce mode (RFC 8461): TLS with a certificate
// that verifies for the mail exchanger's name, or no delivery to it.
inline TLSRules MTASTSRules() {
  return {.Policy = "mta-sts",
          .RequireTLS = true,
          .RequireVerified = true,
          .TLSA = {},
          .ReportType = "sts",
          .ReportPolicy = {},
          .ReportVerification = true};
}

// DANE (RFC 7672) for a host with DNSSEC-validated TLSA records: TLS is
// required and the records authenticate the server (when none of them is
// usable, TLS is still required but authenticates nothing).
TLSRules DANERules(std::vector<net::TLSARecord> tlsa);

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
  // plain text needs a new one. The error stays through that retry.
  bool StartTLSFailed = false;
  std::string StartTLSError;

  void Encrypt(const net::TLSState& state);
};

// "policy opportunistic; TLSv1.3, certificate verified", "policy
// opportunistic; no TLS: STARTTLS not offered", or only the policy when
// the session ended before TLS was decided.
std::string DescribeTLS(std::string_view policy, const TLSOutcome& outcome);

// What a TLS report says of one session: its result type (empty for a
// success) and the failure's words; nothing when the session ended before
// TLS was decided.
struct ReportedResult {
  std::string type;
  std::string detail;
};
std::optional<ReportedResult> ReportResult(const TLSRules& rules, const TLSOutcome& outcome);

// The policy lines a report names: the TLSA records ("3 1 1 <hex>"), or
// the MTA-STS policy's fields.
std::string TLSAPolicyText(const std::vector<net::TLSARecord>& records);

}  // namespace outbound
