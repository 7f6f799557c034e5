/*
 * Classifies certificate failures for TLS reporting and keeps the per-day counts. Record turns one
 * session into an upsert that adds one to the row keyed by domain, UTC day, policy, mail
 * exchanger, result type and detail, and ForDay reads a domain's rows for one day back in a fixed
 * order. Both lower-case the domain and Record lower-cases mx_host, so case variants land in the
 * same row.
 */
#include "internal/tlsrpt/results.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/base/text.h"

namespace tlsrpt {

std::string_view CertificateResult(std::string_view verify_error, bool dane) {
  const std::string e = base::ToLower(verify_error);
  // The checks run in order and the first substring found wins: a DANE failure is tlsa-invalid
  // only when dane is set, and "mismatch" is tested before expiry or trust.
  if (dane && e.find("dane") != std::string::npos) return kTLSAInvalid;
  if (e.find("mismatch") != std::string::npos) return kCertificateHostMismatch;
  if (e.find("expired") != std::string::npos || e.find("not yet valid") != std::string::npos) {
    return kCertificateExpired;
  }
  // "issuer" catches "unable to get local issuer certificate"; text with none of these words falls
  // through to validation-failure.
  if (e.find("self-signed") != std::string::npos || e.find("issuer") != std::string::npos ||
      e.find("untrusted") != std::string::npos || e.find("not trusted") != std::string::npos) {
    return kCertificateNotTrusted;
  }
  return kValidationFailure;
}

base::Result<void> Results::Record(const Result& r, store::Time at) const {
  // The day is the UTC calendar date of at, so 23:59 and 00:00 the next day go to different rows.
  const std::string day =
      fmt::format("{:%Y-%m-%d}", fmt::gmtime(std::chrono::system_clock::to_time_t(at)));
  // SQLite needs a unique index on the seven conflict columns for this upsert; a new row starts at
  // count 1.
  auto done = db_->Exec(
      "INSERT INTO tlsrpt_results (domain, day, policy_type, policy_string, mx_host, result_type, "
      "detail, count) VALUES (?, ?, ?, ?, ?, ?, ?, 1) ON CONFLICT (domain, day, policy_type, "
      "policy_string, mx_host, result_type, detail) DO UPDATE SET count = count + 1",
      {base::ToLower(r.domain), day, r.policy_type, r.policy_string, base::ToLower(r.mx_host),
       r.result_type, r.detail});
  if (!done) return base::Fail(done.error().Wrap("record TLS result"));
  return {};
}

base::Result<std::vector<Row>> Results::ForDay(std::string_view domain,
                                               std::string_view day) const {
  std::vector<Row> rows;
  // day is compared as given, so it must be in Record's "YYYY-MM-DD" form; sorting by result_type
  // puts a success, whose result_type is empty, before the failures of the same policy.
  auto done = db_->Query(
      "SELECT day, domain, policy_type, policy_string, mx_host, result_type, detail, count FROM "
      "tlsrpt_results WHERE domain = ? AND day = ? ORDER BY policy_type, policy_string, "
      "result_type, mx_host, detail",
      {base::ToLower(domain), std::string(day)}, [&](const store::Row& row) -> base::Result<void> {
        rows.push_back(Row{.day = row.Text(0),
                           .result = {.domain = row.Text(1),
                                      .policy_type = row.Text(2),
                                      .policy_string = row.Text(3),
                                      .mx_host = row.Text(4),
                                      .result_type = row.Text(5),
                                      .detail = row.Text(6)},
                           .count = row.Int(7)});
        return {};
      });
  if (!done) return base::Fail(done.error().Wrap("read TLS results"));
  return rows;
}

}  // namespace tlsrpt
