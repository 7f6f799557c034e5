#include "internal/outbound/tls_policy.h"

#include <fmt/format.h>

namespace outbound {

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

}  // namespace outbound
