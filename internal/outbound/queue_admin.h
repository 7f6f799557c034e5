// What an operator may do to the outbound queue by hand: list and show
// rows, make deferred rows due now, and take a waiting row out of the queue
// with or without a report to its sender. Every change is one conditional
// statement, so a row the delivery worker claims meanwhile is never touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/outbound/queue.h"

namespace outbound {

struct QueueFilter {
  std::string Status;  // empty: any
  std::string Domain;  // the recipient's domain; empty: any
  int64_t Limit = 100;
};

// Rows newest first, without their message text.
base::Result<std::vector<Queued>> ListRows(store::DB& db, const base::Context& ctx,
                                           const QueueFilter& filter);

// One row with its message; fails with kNotFound when there is none.
base::Result<Queued> GetRow(store::DB& db, const base::Context& ctx, std::string_view id);

// Which deferred rows to make due now: one id, or all of a recipient
// domain, or (both empty) every deferred row.
struct RetrySelection {
  std::string ID;
  std::string Domain;
};
// The number of rows made due.
base::Result<int64_t> RetryNow(store::DB& db, const base::Context& ctx,
                               const RetrySelection& selection);

// Sets a waiting (queued or deferred) row to "bounced" and returns it as it
// was. Fails with kNotFound for no such row, and with a message naming its
// status for a row that is not waiting (in flight, or already final).
base::Result<Queued> BounceRow(store::DB& db, const base::Context& ctx, std::string_view id);

// Deletes a row that is not in flight and returns it as it was; the same
// failure kinds as BounceRow.
base::Result<Queued> DropRow(store::DB& db, const base::Context& ctx, std::string_view id);

}  // namespace outbound
