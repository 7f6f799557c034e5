// The durable outbound queue: one outbound_queue row per recipient of every
// message that leaves the system. Producers add rows through Enqueue; the
// delivery worker claims due rows and records each try's outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/db.h"
#include "internal/store/timefmt.h"

namespace outbound {

struct Queued {
  std::string ID;
  std::string EnvFrom;  // empty for the null sender
  std::string EnvTo;    // one recipient, lower-cased
  std::string MessageIDHdr;
  std::string RawMessage;
  int64_t SizeBytes = 0;
  std::string FromAccountID;
  std::string DomainID;
  std::string Status;
  store::Time NextAttemptAt{};
  int64_t Attempts = 0;
  std::optional<store::Time> LastAttemptAt;
  std::optional<std::string> LastError;
  std::string DSNStatus;
  store::Time CreatedAt{};
  store::Time UpdatedAt{};
  // The row's place in the order of due rows (next_attempt_at as stored,
  // then the table's row number), for paging through them.
  std::string NextAttemptText;
  int64_t Seq = 0;
};

// How far a sweep over the due rows has got: the place of the last row it
// was handed. The default lies before every row.
struct DuePosition {
  std::string NextAttemptText;
  int64_t Seq = 0;
};

// Every column of a queue row, in the order ReadQueued reads them.
inline constexpr std::string_view kQueuedColumns =
    "id, env_from, env_to, message_id_hdr, raw_message, size_bytes, from_account_id, domain_id, "
    "status, next_attempt_at, attempts, last_attempt_at, last_error, dsn_status, created_at, "
    "updated_at, rowid";
base::Result<Queued> ReadQueued(const store::Row& row);

// Stored error texts are cut to this many bytes.
inline constexpr size_t kMaxErrorBytes = 1024;

class Queue {
 public:
  explicit Queue(std::shared_ptr<store::DB> db) : db_(std::move(db)) {}

  // Adds one row per recipient, all or none; gives their ids in the order
  // of recipients.
  base::Result<std::vector<std::string>> Enqueue(const base::Context& ctx,
                                                 std::string_view message,
                                                 std::string_view env_from,
                                                 const std::vector<std::string>& recipients,
                                                 std::string_view account_id,
                                                 std::string_view domain_id);

  // Waiting rows whose time has come, earliest first, at most limit.
  base::Result<std::vector<Queued>> FetchDue(const base::Context& ctx, int64_t limit);
  // The same, for the rows after `after` in that order and not among the
  // ids of `held`; moves `after` to the last row returned.
  base::Result<std::vector<Queued>> FetchDueAfter(const base::Context& ctx, int64_t limit,
                                                  DuePosition& after,
                                                  const std::vector<std::string>& held);
  // When the earliest waiting row that is not among `held` falls due (a
  // time already past when one is due now); nullopt when none waits.
  base::Result<std::optional<store::Time>> NextDue(const base::Context& ctx,
                                                   const std::vector<std::string>& held);
  // Claims a waiting row; false when it was not waiting (already claimed).
  base::Result<bool> MarkInFlight(const base::Context& ctx, std::string_view id);
  base::Result<void> MarkDeferred(const base::Context& ctx, std::string_view id, int64_t attempts,
                                  std::string_view last_error, store::Time next);
  base::Result<void> MarkFailed(const base::Context& ctx, std::string_view id, int64_t attempts,
                                std::string_view last_error);
  base::Result<void> MarkDelivered(const base::Context& ctx, std::string_view id);
  // Returns rows that have been "in_flight" for longer than age (a try cut
  // off by the process ending) to "deferred", due at once; the number of
  // rows returned. Attempts stay as they were: the cut-off try has no
  // outcome to count.
  base::Result<int64_t> RequeueStale(const base::Context& ctx, std::chrono::seconds age);
  // Returns a claimed row whose try was cut short by the daemon stopping to
  // "deferred", due at once, its attempts unchanged; false when the row was
  // not claimed.
  base::Result<bool> ReturnCutShort(const base::Context& ctx, std::string_view id);
  // Number of rows per status, for the statuses that occur.
  base::Result<std::map<std::string, int64_t>> Stats(const base::Context& ctx);

  // Called after every Enqueue that added rows, so that the delivery worker
  // wakes for them; one listener at a time, none when empty.
  void OnEnqueue(std::function<void()> listener);

 private:
  std::shared_ptr<store::DB> db_;
  std::mutex listener_mu_;
  std::function<void()> on_enqueue_;
};

// The value of the first line, anywhere in the message, that begins with
// "Message-ID:" in any case; empty when there is none.
std::string extractMessageID(std::string_view message);

}  // namespace outbound
