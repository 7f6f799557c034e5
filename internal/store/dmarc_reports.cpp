// Authentication results of received mail and DMARC report records.
#include <fmt/format.h>

#include <chrono>

#include "internal/base/random.h"
#include "internal/store/store.h"

namespace store {

// Uses random hex when base::RandomHex succeeds; if it fails, falls back to "t-" followed by the
// nanoseconds since the system clock's epoch, so a row id is always produced and the caller never
// sees an error.
std::string NewRowID() {
  if (auto id = base::RandomHex(16)) return *id;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return fmt::format("t-{}", nanos);
}

// Unlike NewRowID there is no fallback: a failure of the random source reaches the caller as an
// error.
base::Result<std::string> newReportID() { return base::RandomHex(16); }

base::Result<void> Store::RecordInboundAuth(const InboundAuth& record) {
  // Wraps the one record as a span of length one, so single and batch callers share one path and
  // one transaction.
  return RecordInboundAuth(std::span<const InboundAuth>(&record, 1));
}

base::Result<void> Store::RecordInboundAuth(std::span<const InboundAuth> records) {
  // All records go in one write transaction. The first failing insert returns early, the Tx leaves
  // scope uncommitted and rolls back, and none of the batch is kept. An empty span still takes the
  // write turn and commits an empty transaction.
  auto tx = db_->Begin();
  if (!tx) return base::Fail(tx.error());
  for (const InboundAuth& r : records) {
    // received_at is not bound, so its column default CURRENT_TIMESTAMP stamps each row. Empty
    // fields become NULL; message_path and peer_ip are NOT NULL in the schema, so an empty
    // MessagePath or PeerIP fails this insert and rolls back the batch.
    auto done = tx->Exec(
        "INSERT INTO inbound_auth (id, message_path, peer_ip, peer_tls, helo, env_from, env_to, "
        "spf_result, spf_detail, dkim_result, dkim_domain, dmarc_result, dmarc_policy, "
        "header_from) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {NewRowID(), NullIfEmpty(r.MessagePath), NullIfEmpty(r.PeerIP), NullIfEmpty(r.PeerTLS),
         NullIfEmpty(r.HELO), NullIfEmpty(r.EnvFrom), NullIfEmpty(r.EnvTo),
         NullIfEmpty(r.SPFResult), NullIfEmpty(r.SPFDetail), NullIfEmpty(r.DKIMResult),
         NullIfEmpty(r.DKIMDomain), NullIfEmpty(r.DMARCResult), NullIfEmpty(r.DMARCPolicy),
         NullIfEmpty(r.HeaderFrom)});
    if (!done) return base::Fail(done.error());
  }
  return tx->Commit();
}

base::Result<std::vector<InboundRow>> Store::InboundAuthForReport(Time begin, Time end) {
  std::vector<InboundRow> rows;
  // Selects rows whose received_at lies in the half-open range [begin, end) and whose header_from
  // is neither NULL nor empty, oldest first.
  auto done = db_->Query(
      "SELECT peer_ip, env_from, header_from, spf_result, dkim_result, dkim_domain, dmarc_result, "
      "received_at FROM inbound_auth WHERE received_at >= ? AND received_at < ? "
      "AND header_from IS NOT NULL AND header_from != '' ORDER BY received_at",
      {FormatShortUTC(begin), FormatShortUTC(end)}, [&](const Row& row) -> base::Result<void> {
        InboundRow r{row.Text(0), row.Text(1), row.Text(2), row.Text(3),
                     row.Text(4), row.Text(5), row.Text(6), {}};
        auto received = ParseTime(row.Text(7));
        // One unparsable timestamp fails the whole query, and the rows gathered so far are dropped
        // with it.
        if (!received) return base::Fail(received.error().Wrap("inbound_auth received_at"));
        r.ReceivedAt = *received;
        rows.push_back(std::move(r));
        return {};
      });
  if (!done) return base::Fail(done.error());
  return rows;
}

base::Result<bool> Store::InsertDMARCReport(std::string_view from_domain,
                                            std::string_view report_id, std::string_view message_id,
                                            std::string_view report_xml, std::string_view policy_p,
                                            std::string_view policy_sp, int64_t policy_pct,
                                            int64_t raw_records) {
  // Checked before an id is drawn or the database is touched.
  if (report_id.empty()) return base::Fail("refusing report without report_id");
  auto id = newReportID();
  if (!id) return base::Fail(id.error());
  // INSERT OR IGNORE, together with the unique index on report_id, turns a second copy of the same
  // report into a no-op. The result is therefore true only for the first insert and false for any
  // repeat.
  auto inserted = db_->Exec(
      "INSERT OR IGNORE INTO dmarc_reports_in (id, from_domain, report_id, message_id, report_xml, "
      "policy_p, policy_sp, policy_pct, raw_records) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {*id, std::string(from_domain), std::string(report_id), std::string(message_id),
       std::string(report_xml), std::string(policy_p), std::string(policy_sp), policy_pct,
       raw_records});
  if (!inserted) return base::Fail(inserted.error());
  return *inserted > 0;
}

base::Result<bool> Store::FindDMARCReportOut(std::string_view report_domain, Time period_begin) {
  int64_t count = 0;
  // COUNT(*) always yields exactly one row, so the callback runs once; only reports with sent_at
  // set count as found.
  auto done = db_->Query(
      "SELECT COUNT(*) FROM dmarc_reports_out WHERE report_domain = ? AND period_begin = ? "
      "AND sent_at IS NOT NULL",
      {std::string(report_domain), FormatShortUTC(period_begin)},
      [&](const Row& row) -> base::Result<void> {
        count = row.Int(0);
        return {};
      });
  if (!done) return base::Fail(done.error());
  return count > 0;
}

base::Result<void> Store::InsertDMARCReportOut(std::string_view report_domain, std::string_view rua,
                                               Time period_begin, Time period_end,
                                               std::string_view report_xml) {
  auto id = newReportID();
  if (!id) return base::Fail(id.error());
  // sent_at is stamped at insert, so FindDMARCReportOut counts the report as sent at once, and
  // domain_id stays NULL. A plain INSERT against the unique index on (report_domain, period_begin)
  // makes a second report for the same pair fail.
  auto done = db_->Exec(
      "INSERT INTO dmarc_reports_out (id, domain_id, report_domain, rua, period_begin, "
      "period_end, report_xml, sent_at) VALUES (?, NULL, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
      {*id, std::string(report_domain), std::string(rua), FormatShortUTC(period_begin),
       FormatShortUTC(period_end), std::string(report_xml)});
  if (!done) return base::Fail(done.error());
  return {};
}

}  // namespace store
