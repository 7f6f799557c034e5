// What SMTP TLS reporting (RFC 8460) needs to know of outbound delivery:
// per recipient domain and UTC day, each policy that applied (its type,
// its text, the domain it belongs to) with the number of sessions that
// negotiated TLS as the policy asked and the failures, by result type and
// mail exchanger. Delivery records every session here; the reports are
// made from these rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/db.h"
#include "internal/store/timefmt.h"

namespace tlsrpt {

// Policy types (RFC 8460 section 4.4).
inline constexpr std::string_view kPolicyTLSA = "tlsa";
inline constexpr std::string_view kPolicySTS = "sts";
inline constexpr std::string_view kNoPolicyFound = "no-policy-found";

// Result types (RFC 8460 section 4.3) this sender tells apart.
inline constexpr std::string_view kStartTLSNotSupported = "starttls-not-supported";
inline constexpr std::string_view kCertificateHostMismatch = "certificate-host-mismatch";
inline constexpr std::string_view kCertificateExpired = "certificate-expired";
inline constexpr std::string_view kCertificateNotTrusted = "certificate-not-trusted";
inline constexpr std::string_view kValidationFailure = "validation-failure";
inline constexpr std::string_view kTLSAInvalid = "tlsa-invalid";
inline constexpr std::string_view kDNSSECInvalid = "dnssec-invalid";
inline constexpr std::string_view kSTSPolicyFetchError = "sts-policy-fetch-error";
inline constexpr std::string_view kSTSPolicyInvalid = "sts-policy-invalid";

// One session (or one policy look-up) as delivery saw it.
struct Result {
  std::string domain;         // the recipient domain, whose policy it is
  std::string policy_type;    // kPolicyTLSA, kPolicySTS or kNoPolicyFound
  std::string policy_string;  // the policy's lines (TLSA records, STS fields), "\n" between
  std::string mx_host;        // empty for a look-up that failed before any session
  std::string result_type;    // empty for a success
  std::string detail;         // the failure's own words
};

// The result type of a certificate that did not verify, from OpenSSL's
// words for the reason; under DANE a mismatch is the TLSA records' fault.
std::string_view CertificateResult(std::string_view verify_error, bool dane);

// A row of the table: one result with its count on one day.
struct Row {
  std::string day;  // "2030-06-01", UTC
  Result result;
  int64_t count = 0;
};

class Results {
 public:
  explicit Results(std::shared_ptr<store::DB> db) : db_(std::move(db)) {}
  // Counts one more of this result on the UTC day of `at`.
  base::Result<void> Record(const Result& result, store::Time at) const;
  // The rows of one domain and day.
  base::Result<std::vector<Row>> ForDay(std::string_view domain, std::string_view day) const;

 private:
  std::shared_ptr<store::DB> db_;
};

}  // namespace tlsrpt
