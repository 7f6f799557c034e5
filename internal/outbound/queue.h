// The durable outbound queue: one outbound_queue row per recipient of every
// message that leaves the system. Producers add rows through Enqueue; the
// delivery worker claims due rows and records each try's outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/outbound/enqueuer.h"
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
};

// Stored error texts are cut to this many bytes.
inline constexpr size_t kMaxErrorBytes = 1024;

class Queue : public Enqueuer {
 public:
  explicit Queue(std::shared_ptr<store::DB> db) : db_(std::move(db)) {}

  base::Result<void> Enqueue(const base::Context& ctx, std::string_view message,
                             std::string_view env_from, const std::vector<std::string>& recipients,
                             std::string_view account_id, std::string_view domain_id) override;

  // Waiting rows whose time has come, earliest first, at most limit.
  base::Result<std::vector<Queued>> FetchDue(const base::Context& ctx, int64_t limit);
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
  // Number of rows per status, for the statuses that occur.
  base::Result<std::map<std::string, int64_t>> Stats(const base::Context& ctx);

 private:
  std::shared_ptr<store::DB> db_;
};

// The value of the first line, anywhere in the message, that begins with
// "Message-ID:" in any case; empty when there is none.
std::string extractMessageID(std::string_view message);

}  // namespace outbound
