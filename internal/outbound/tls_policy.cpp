/*
 * Turns the TLS result of one delivery session into the words for the log line, builds the DANE
 * rules, and maps a session's outcome to the result type a TLS report records. DescribeTLS and
 * ReportResult both read a TLSOutcome filled in by the session, and both give priority to what
 * happened at STARTTLS over any plain-text reason.
 */
#include "internal/outbound/tls_policy.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/tlsrpt/results.h"

namespace outbound {

// Clears PlainReason so that a reason recorded before the handshake is not reported once the
// session is encrypted.
void TLSOutcome::Encrypt(const net::TLSState& state) {
  Encrypted = true;
  Version = state.version;
  Verified = state.verified;
  DANE = state.dane;
  VerifyError = state.verify_error;
  PlainReason.clear();
}

std::string DescribeTLS(std::string_view policy, const TLSOutcome& outcome) {
  std::string text = fmt::format("policy {}", policy);
  if (outcome.Encrypted) {
    text += fmt::format("; {}, ", outcome.Version);
    text += outcome.Verified
                ? (outcome.DANE ? "certificate verified by TLSA" : "certificate verified")
                : fmt::format("certificate not verified: {}", outcome.VerifyError);
  } else if (!outcome.PlainReason.empty()) {
    text += fmt::format("; no TLS: {}", outcome.PlainReason);
  }
  return text;
}

// The policy text is built before tlsa is moved into the rules, since the moved-from vector would
// be empty.
TLSRules DANERules(std::vector<net::TLSARecord> tlsa) {
  std::string text = TLSAPolicyText(tlsa);
  return {.Policy = "dane",
          .RequireTLS = true,
          .RequireVerified = true,
          .TLSA = std::move(tlsa),
          .ReportType = "tlsa",
          .ReportPolicy = std::move(text),
          .ReportVerification = true};
}

std::optional<ReportedResult> ReportResult(const TLSRules& rules, const TLSOutcome& outcome) {
  const bool dane = !rules.TLSA.empty();
  // A failed STARTTLS outranks everything else. Only the text after "certificate verify failed: "
  // is classified, and the dane flag picks the TLSA or the PKIX meaning; any other handshake error
  // is a validation failure.
  if (!outcome.StartTLSError.empty()) {
    constexpr std::string_view kVerify = "certificate verify failed: ";
    const size_t at = outcome.StartTLSError.find(kVerify);
    if (at == std::string::npos) {
      return ReportedResult{std::string(tlsrpt::kValidationFailure), outcome.StartTLSError};
    }
    return ReportedResult{std::string(tlsrpt::CertificateResult(
                              outcome.StartTLSError.substr(at + kVerify.size()), dane)),
                          outcome.StartTLSError};
  }
  if (outcome.Encrypted) {
    // Under opportunistic rules an unverified certificate still reports success.
    if (rules.ReportVerification && !outcome.Verified) {
      return ReportedResult{std::string(tlsrpt::CertificateResult(outcome.VerifyError, dane)),
                            outcome.VerifyError};
    }
    return ReportedResult{};
  }
  // Among the plain-text reasons only this one is reported; any other gives no result.
  if (outcome.PlainReason == "STARTTLS not offered") {
    return ReportedResult{std::string(tlsrpt::kStartTLSNotSupported), outcome.PlainReason};
  }
  return std::nullopt;
}

std::string TLSAPolicyText(const std::vector<net::TLSARecord>& records) {
  std::vector<std::string> lines;
  for (const net::TLSARecord& r : records) {
    std::string data;
    // Each byte becomes two lowercase hex digits, so the bytes 0xab and 0x01 give "3 1 1 ab01".
    for (unsigned char c : r.data) data += fmt::format("{:02x}", c);
    lines.push_back(fmt::format("{} {} {} {}", r.usage, r.selector, r.matching, data));
  }
  return base::Join(lines, "\n");
}

}  // namespace outbound
