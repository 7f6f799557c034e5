// Non-delivery reports: when the last try of a row fails, the sender gets a
// multipart/report message (RFC 6522) with a message/delivery-status part
// (RFC 3464) and the failed message's header block. The report is queued
// with the null sender, so it is never signed and never reported on itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/outbound/lookup.h"
#include "internal/outbound/queue.h"
#include "internal/store/timefmt.h"

namespace outbound {

// The report for a failed row, every line ending in CRLF.
std::string composeNDR(const Queued& row, std::string_view reason, std::string_view local_host,
                       store::Time now);

// Queues the report for row from the null sender to the row's sender;
// false when the row has no sender to tell. lookup (may be null) finds the
// sender's account and domain for the new row.
base::Result<bool> QueueNDR(Queue& queue, const base::Context& ctx, const Queued& row,
                            std::string_view reason, std::string_view local_host,
                            DatabaseLookup* lookup, store::Time now);

// The header block of a stored message: everything before the first CRLF
// CRLF, else before the first LF LF, else the whole message.
std::string_view originalHeaders(std::string_view message);

// The value of the first field called name (any case) in a header block,
// trimmed; continuation lines are not joined. Empty when there is none.
std::string headerValue(std::string_view block, std::string_view name);

// CR and LF become spaces, runs of white space one space, ends trimmed.
std::string singleLine(std::string_view text);

// n random bytes as 2n lower-case hex digits ("fallback-<ns>" should the
// random source fail).
std::string randomHex(size_t n);

}  // namespace outbound
