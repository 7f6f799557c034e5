/*
 * Keeps outbound mail in outbound_queue, one row per recipient, and moves rows between statuses.
 * Enqueue inserts 'queued' rows in one transaction and then calls the enqueue listener.
 * FetchDueAfter pages through due 'queued' and 'deferred' rows by (next_attempt_at, rowid),
 * skipping held ids, and MarkInFlight claims a row before it is tried. The Mark methods record
 * each outcome, while RequeueStale and ReturnCutShort return 'in_flight' rows as 'deferred', due
 * at once. Each method checks the context before using the database, and times written by
 * CURRENT_TIMESTAMP are read back through store::ParseTime.
 */
#include "internal/outbound/queue.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/store/store.h"

namespace outbound {
namespace {

// "?, ?, ?" for n values.
std::string placeholders(size_t n) {
  std::string out;
  // For n = 3 this gives "?, ?, ?"; for n = 0 it gives an empty string, which the callers place
  // inside NOT IN ().
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

base::Result<store::Time> timeColumn(const store::Row& row, int column, std::string_view name) {
  auto t = store::ParseTime(row.Text(column));
  // The error is wrapped with the column's name, so a bad time says which column held it.
  if (!t) return base::Fail(t.error().Wrap(name));
  return *t;
}

}  // namespace

// The column indexes follow kQueuedColumns, the list FetchDueAfter selects, so the two must change
// together. Columns 11 and 12 may be NULL and are only read when set.
base::Result<Queued> ReadQueued(const store::Row& row) {
  Queued q;
  q.ID = row.Text(0);
  q.EnvFrom = row.Text(1);
  q.EnvTo = row.Text(2);
  q.MessageIDHdr = row.Text(3);
  const store::Blob raw = row.Bytes(4);
  q.RawMessage.assign(raw.begin(), raw.end());
  q.SizeBytes = row.Int(5);
  q.FromAccountID = row.Text(6);
  q.DomainID = row.Text(7);
  q.Status = row.Text(8);
  q.Attempts = row.Int(10);
  if (!row.IsNull(12)) q.LastError = row.Text(12);
  q.DSNStatus = row.Text(13);
  // All three times are parsed before any is checked; the first failure, in this order, is the one
  // returned.
  auto next = timeColumn(row, 9, "next_attempt_at");
  auto created = timeColumn(row, 14, "created_at");
  auto updated = timeColumn(row, 15, "updated_at");
  if (!next) return base::Fail(next.error());
  if (!created) return base::Fail(created.error());
  if (!updated) return base::Fail(updated.error());
  q.NextAttemptAt = *next, q.CreatedAt = *created, q.UpdatedAt = *updated;
  // The raw text of next_attempt_at is kept beside the parsed time so the paging cursor compares
  // exactly what the database stores. Seq is compared with rowid in that cursor.
  q.NextAttemptText = row.Text(9);
  q.Seq = row.Int(16);
  if (!row.IsNull(11)) {
    auto last = timeColumn(row, 11, "last_attempt_at");
    if (!last) return base::Fail(last.error());
    q.LastAttemptAt = *last;
  }
  return q;
}

namespace {

std::string cutError(std::string_view text) {
  // Stored errors are capped at kMaxErrorBytes bytes; shorter text is stored whole.
  return std::string(text.substr(0, std::min(text.size(), kMaxErrorBytes)));
}

base::Result<void> checkContext(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  return {};
}

// The changed-row count is dropped, so an id that matches no row still returns success.
base::Result<void> execOnce(store::DB& db, const base::Context& ctx, std::string_view sql,
                            const store::Args& args) {
  if (auto live = checkContext(ctx); !live) return live;
  auto done = db.Exec(sql, args);
  if (!done) return base::Fail(done.error());
  return {};
}

}  // namespace

// Splits only on CRLF and scans the whole message, not just its headers; the first line whose name
// matches in any case wins. For example, "message-id:  <a@b> " gives "<a@b>", and no match gives
// "".
std::string extractMessageID(std::string_view message) {
  size_t start = 0;
  while (start <= message.size()) {
    size_t end = message.find("\r\n", start);
    if (end == std::string_view::npos) end = message.size();
    const std::string_view line = message.substr(start, end - start);
    constexpr std::string_view kName = "message-id:";
    if (line.size() >= kName.size() && base::EqualFold(line.substr(0, kName.size()), kName)) {
      return std::string(base::TrimSpace(line.substr(kName.size())));
    }
    // The last piece, which has no CRLF after it, ends the scan; otherwise the scan skips the two
    // bytes of the CRLF.
    if (end == message.size()) break;
    start = end + 2;
  }
  return "";
}

// One row is written per recipient inside a single transaction, and the ids come back in recipient
// order. An empty recipient list returns no ids without touching the database. Recipients are
// lower-cased, and an empty account or domain is stored as NULL.
base::Result<std::vector<std::string>> Queue::Enqueue(const base::Context& ctx,
                                                      std::string_view message,
                                                      std::string_view env_from,
                                                      const std::vector<std::string>& recipients,
                                                      std::string_view account_id,
                                                      std::string_view domain_id) {
  std::vector<std::string> ids;
  if (recipients.empty()) return ids;
  const std::string message_id = extractMessageID(message);
  if (auto live = checkContext(ctx); !live) return base::Fail(live.error().Wrap("begin"));
  auto tx = db_->Begin();
  if (!tx) return base::Fail(tx.error().Wrap("begin"));
  // The message is bound once per row; build the blob a single time.
  const store::Value raw = store::Blob(message.begin(), message.end());
  for (const std::string& rcpt : recipients) {
    // The context is checked again before each insert, so a cancelled context stops a long
    // recipient list before the commit.
    if (auto live = checkContext(ctx); !live) return base::Fail(live.error().Wrap("insert"));
    ids.push_back(store::NewRowID());
    auto inserted = tx->Exec(
        "INSERT INTO outbound_queue (id, env_from, env_to, message_id_hdr, raw_message, "
        "size_bytes, from_account_id, domain_id, status, next_attempt_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'queued', CURRENT_TIMESTAMP)",
        {ids.back(), std::string(env_from), base::ToLower(rcpt), message_id, raw,
         static_cast<int64_t>(message.size()), store::NullIfEmpty(account_id),
         store::NullIfEmpty(domain_id)});
    if (!inserted) return base::Fail(inserted.error().Wrap("insert"));
  }
  if (auto committed = tx->Commit(); !committed) return base::Fail(committed.error());
  // The listener runs only after the commit, so it always sees the new rows; the lock keeps
  // OnEnqueue from replacing it mid-call.
  std::lock_guard lock(listener_mu_);
  if (on_enqueue_) on_enqueue_();
  return ids;
}

base::Result<std::vector<Queued>> Queue::FetchDue(const base::Context& ctx, int64_t limit) {
  // A default position and no held ids return the first page of due rows only.
  DuePosition start;
  return FetchDueAfter(ctx, limit, start, {});
}

// The position works as keyset paging: it is advanced to the last row returned, so the next call
// continues past it, and it stays put on an empty page. Ties on next_attempt_at are broken by
// rowid. A page ending at (t, 42) is followed by rows with a later time, or the same time and a
// rowid above 42.
base::Result<std::vector<Queued>> Queue::FetchDueAfter(const base::Context& ctx, int64_t limit,
                                                       DuePosition& after,
                                                       const std::vector<std::string>& held) {
  if (auto live = checkContext(ctx); !live) return base::Fail(live.error());
  // The rows are chosen on the ready index alone and read in full only once
  // chosen: a large backlog is not sorted with its messages.
  store::Args args(held.size() + 3);
  args[0] = after.NextAttemptText;
  args[1] = after.Seq;
  std::copy(held.begin(), held.end(), args.begin() + 2);
  args.back() = limit;
  std::vector<Queued> rows;
  auto done = db_->Query(
      fmt::format("SELECT {} FROM outbound_queue WHERE rowid IN (SELECT rowid FROM "
                  "outbound_queue WHERE status IN ('queued', 'deferred') AND next_attempt_at <= "
                  "CURRENT_TIMESTAMP AND (next_attempt_at, rowid) > (?, ?) AND id NOT IN ({}) "
                  "ORDER BY next_attempt_at, rowid LIMIT ?) ORDER BY next_attempt_at, rowid",
                  kQueuedColumns, placeholders(held.size())),
      args, [&](const store::Row& row) -> base::Result<void> {
        auto q = ReadQueued(row);
        if (!q) return base::Fail(q.error());
        rows.push_back(std::move(*q));
        return {};
      });
  if (!done) return base::Fail(done.error());
  if (!rows.empty()) after = {rows.back().NextAttemptText, rows.back().Seq};
  return rows;
}

// Gives the earliest next_attempt_at among waiting rows that are not held, even rows not yet due.
// MIN over no rows yields one NULL row, and so an empty optional.
base::Result<std::optional<store::Time>> Queue::NextDue(const base::Context& ctx,
                                                        const std::vector<std::string>& held) {
  if (auto live = checkContext(ctx); !live) return base::Fail(live.error());
  std::optional<std::string> earliest;
  auto done = db_->Query(
      fmt::format("SELECT MIN(next_attempt_at) FROM outbound_queue WHERE status IN ('queued', "
                  "'deferred') AND id NOT IN ({})",
                  placeholders(held.size())),
      store::Args(held.begin(), held.end()), [&](const store::Row& row) -> base::Result<void> {
        if (!row.IsNull(0)) earliest = row.Text(0);
        return {};
      });
  if (!done) return base::Fail(done.error());
  if (!earliest) return std::optional<store::Time>();
  auto t = store::ParseTime(*earliest);
  if (!t) return base::Fail(t.error().Wrap("next_attempt_at"));
  return std::optional<store::Time>(*t);
}

base::Result<bool> Queue::MarkInFlight(const base::Context& ctx, std::string_view id) {
  if (auto live = checkContext(ctx); !live) return base::Fail(live.error());
  // The claim guards against a second try within this process; a power
  // failure that took it would leave the row waiting, to be tried again as
  // a claim outliving its process is. It need not wait for the disk, which
  // the outcome recorded after the try does (and carries the claim along).
  auto changed = db_->ExecUnsynced(
      "UPDATE outbound_queue SET status = 'in_flight', updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ? AND status IN ('queued', 'deferred')",
      {std::string(id)});
  if (!changed) return base::Fail(changed.error());
  // The result is true only when this call moved the row out of 'queued' or 'deferred'; a row
  // already claimed, or finished, gives false.
  return *changed == 1;
}

base::Result<void> Queue::MarkDeferred(const base::Context& ctx, std::string_view id,
                                       int64_t attempts, std::string_view last_error,
                                       store::Time next) {
  // next is written in UTC, the zone of CURRENT_TIMESTAMP, because due checks compare the stored
  // text with it.
  return execOnce(*db_, ctx,
                  "UPDATE outbound_queue SET status = 'deferred', attempts = ?, "
                  "last_attempt_at = CURRENT_TIMESTAMP, last_error = ?, next_attempt_at = ?, "
                  "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                  {attempts, cutError(last_error), store::FormatLongTime(next, store::Zone::kUTC),
                   std::string(id)});
}

base::Result<void> Queue::MarkFailed(const base::Context& ctx, std::string_view id,
                                     int64_t attempts, std::string_view last_error) {
  // next_attempt_at is left as it is; 'failed' rows are never picked up by FetchDueAfter or
  // NextDue.
  return execOnce(*db_, ctx,
                  "UPDATE outbound_queue SET status = 'failed', attempts = ?, "
                  "last_attempt_at = CURRENT_TIMESTAMP, last_error = ?, "
                  "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                  {attempts, cutError(last_error), std::string(id)});
}

base::Result<void> Queue::MarkDelivered(const base::Context& ctx, std::string_view id) {
  // Attempts and last_error keep the values from earlier tries.
  return execOnce(
      *db_, ctx,
      "UPDATE outbound_queue SET status = 'delivered', "
      "last_attempt_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      {std::string(id)});
}

base::Result<int64_t> Queue::RequeueStale(const base::Context& ctx, std::chrono::seconds age) {
  if (auto live = checkContext(ctx); !live) return base::Fail(live.error());
  // The database's clock wrote updated_at, so its clock judges the age.
  return db_->Exec(
      "UPDATE outbound_queue SET status = 'deferred', next_attempt_at = CURRENT_TIMESTAMP, "
      "updated_at = CURRENT_TIMESTAMP WHERE status = 'in_flight' AND updated_at <= datetime('now', "
      "?)",
      {fmt::format("-{} seconds", age.count())});
}

// Unlike MarkDeferred, this changes neither attempts nor last_error, and it only affects a row
// that is still 'in_flight'.
base::Result<bool> Queue::ReturnCutShort(const base::Context& ctx, std::string_view id) {
  if (auto live = checkContext(ctx); !live) return base::Fail(live.error());
  auto changed = db_->Exec(
      "UPDATE outbound_queue SET status = 'deferred', next_attempt_at = CURRENT_TIMESTAMP, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND status = 'in_flight'",
      {std::string(id)});
  if (!changed) return base::Fail(changed.error());
  return *changed == 1;
}

void Queue::OnEnqueue(std::function<void()> listener) {
  std::lock_guard lock(listener_mu_);
  on_enqueue_ = std::move(listener);
}

base::Result<std::map<std::string, int64_t>> Queue::Stats(const base::Context& ctx) {
  if (auto live = checkContext(ctx); !live) return base::Fail(live.error());
  std::map<std::string, int64_t> counts;
  // Only statuses that have at least one row appear in the map.
  auto done = db_->Query("SELECT status, COUNT(*) FROM outbound_queue GROUP BY status", {},
                         [&](const store::Row& row) -> base::Result<void> {
                           counts[row.Text(0)] = row.Int(1);
                           return {};
                         });
  if (!done) return base::Fail(done.error());
  return counts;
}

}  // namespace outbound
