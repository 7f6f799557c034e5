/*
 * Operator actions on outbound_queue rows: listing with optional status and recipient-domain
 * filters, reading one row, making deferred rows due now, and bouncing or deleting a single row.
 * All reads go through query, which turns each result row into a Queued with ReadQueued, inside a
 * transaction when one is given. Bounce and drop go through changeRow, which reads the row, checks
 * its status and applies the change in one transaction. Every entry point first fails if the
 * context is already done.
 */
#include "internal/outbound/queue_admin.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace outbound {
namespace {

// The row's columns; a listing reads an empty text in place of the message.
std::string columns(bool withMessage) {
  // Without the message, only the first "raw_message" in the list is swapped for an empty blob
  // literal. The column count stays the same, so ReadQueued's positions still line up. find cannot
  // miss, because kQueuedColumns names that column.
  if (withMessage) return std::string(kQueuedColumns);
  std::string text(kQueuedColumns);
  constexpr std::string_view kMessage = "raw_message";
  text.replace(text.find(kMessage), kMessage.size(), "X''");
  return text;
}

// A LIKE pattern for recipients in domain: "%@" and the domain with the
// pattern's own characters escaped.
std::string recipientDomainPattern(std::string_view domain) {
  // Example: " Ex_ample.TEST " becomes "%@ex\_ample.test". The escaped underscore matches only
  // itself, and the leading % lets any local part match. The backslash agrees with the ESCAPE
  // clause the callers add.
  std::string pattern = "%@";
  for (const char c : base::ToLower(base::TrimSpace(domain))) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

base::Result<void> live(const base::Context& ctx) {
  // Fails with the context's own error, so a canceled request touches no rows.
  if (auto err = ctx.Err()) return base::Fail(*err);
  return {};
}

base::Result<std::vector<Queued>> query(store::Tx* tx, store::DB* db, std::string_view sql,
                                        const store::Args& args) {
  std::vector<Queued> rows;
  // A row that ReadQueued cannot read makes the callback return that error to Query, and a failed
  // Query fails the whole result.
  const store::RowFn each = [&](const store::Row& row) -> base::Result<void> {
    auto q = ReadQueued(row);
    if (!q) return base::Fail(q.error());
    rows.push_back(std::move(*q));
    return {};
  };
  // Reading through tx makes the read part of the caller's transaction, as changeRow needs;
  // otherwise it runs directly on db.
  auto done = tx != nullptr ? tx->Query(sql, args, each) : db->Query(sql, args, each);
  if (!done) return base::Fail(done.error());
  return rows;
}

// The row with its message, read in tx when given, else from db; fails
// with kNotFound when there is none.
base::Result<Queued> oneRow(store::Tx* tx, store::DB* db, std::string_view id) {
  auto rows = query(tx, db, fmt::format("SELECT {} FROM outbound_queue WHERE id = ?", columns(true)),
                    {std::string(id)});
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) {
    return base::Fail(base::Error(fmt::format("no queue row {}", id), base::ErrorKind::kNotFound));
  }
  return std::move(rows->front());
}

// Reads the row inside tx, checks it may change, and runs change on it;
// the row as it was before the change.
base::Result<Queued> changeRow(store::DB& db, const base::Context& ctx, std::string_view id,
                               bool (*allowed)(std::string_view status),
                               std::string_view changeSQL) {
  // Every failure below returns before Commit, so the transaction is left uncommitted and neither
  // the read nor the change takes effect.
  if (auto ok = live(ctx); !ok) return base::Fail(ok.error());
  // One write transaction: the worker cannot claim the row between the
  // look at its status and the change.
  auto tx = db.Begin();
  if (!tx) return base::Fail(tx.error());
  auto found = oneRow(&*tx, nullptr, id);
  if (!found) return base::Fail(found.error());
  Queued row = std::move(*found);
  // An existing row in the wrong status fails with a plain message naming that status, not with
  // kNotFound.
  if (!allowed(row.Status)) return base::Fail(fmt::format("row {} is {}", id, row.Status));
  auto changed = tx->Exec(changeSQL, {std::string(id)});
  if (!changed) return base::Fail(changed.error());
  if (auto committed = tx->Commit(); !committed) return base::Fail(committed.error());
  return row;
}

// The statuses from which delivery may still be tried; only these may be bounced.
bool waiting(std::string_view status) { return status == "queued" || status == "deferred"; }
// Drop accepts final rows too (delivered, failed, bounced), refusing only a row a try currently
// holds.
bool notInFlight(std::string_view status) { return status != "in_flight"; }

}  // namespace

base::Result<std::vector<Queued>> ListRows(store::DB& db, const base::Context& ctx,
                                           const QueueFilter& filter) {
  if (auto ok = live(ctx); !ok) return base::Fail(ok.error());
  // "WHERE 1" lets each filter below be appended as "AND ...", whether or not any filter is given.
  std::string sql = fmt::format("SELECT {} FROM outbound_queue WHERE 1", columns(false));
  store::Args args;
  if (!filter.Status.empty()) {
    sql += " AND status = ?";
    args.emplace_back(filter.Status);
  }
  if (!filter.Domain.empty()) {
    sql += " AND env_to LIKE ? ESCAPE '\\'";
    args.emplace_back(recipientDomainPattern(filter.Domain));
  }
  // rowid breaks ties between rows with the same created_at, such as the recipients of one
  // Enqueue, so the order stays stable between listings.
  sql += " ORDER BY created_at DESC, rowid DESC LIMIT ?";
  args.emplace_back(filter.Limit);
  return query(nullptr, &db, sql, args);
}

base::Result<Queued> GetRow(store::DB& db, const base::Context& ctx, std::string_view id) {
  if (auto ok = live(ctx); !ok) return base::Fail(ok.error());
  return oneRow(nullptr, &db, id);
}

base::Result<int64_t> RetryNow(store::DB& db, const base::Context& ctx,
                               const RetrySelection& selection) {
  if (auto ok = live(ctx); !ok) return base::Fail(ok.error());
  // Only deferred rows are moved, so queued and in-flight rows are never touched; the status test
  // in the statement itself keeps a row the worker has just claimed out.
  std::string sql =
      "UPDATE outbound_queue SET next_attempt_at = CURRENT_TIMESTAMP, updated_at = "
      "CURRENT_TIMESTAMP WHERE status = 'deferred'";
  store::Args args;
  // When both ID and Domain are set, a row must match both.
  if (!selection.ID.empty()) {
    sql += " AND id = ?";
    args.emplace_back(selection.ID);
  }
  if (!selection.Domain.empty()) {
    sql += " AND env_to LIKE ? ESCAPE '\\'";
    args.emplace_back(recipientDomainPattern(selection.Domain));
  }
  return db.Exec(sql, args);
}

base::Result<Queued> BounceRow(store::DB& db, const base::Context& ctx, std::string_view id) {
  return changeRow(db, ctx, id, waiting,
                   "UPDATE outbound_queue SET status = 'bounced', last_error = 'bounced by the "
                   "operator', updated_at = CURRENT_TIMESTAMP WHERE id = ?");
}

base::Result<Queued> DropRow(store::DB& db, const base::Context& ctx, std::string_view id) {
  return changeRow(db, ctx, id, notInFlight, "DELETE FROM outbound_queue WHERE id = ?");
}

}  // namespace outbound
