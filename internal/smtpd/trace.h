// Trace fields: the Received field a server that takes a message puts on
// top of it (RFC 5321 4.4), and the hop limit that stops a message which
// keeps coming back, say between two forwarders that point at each other.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/smtpd/backend.h"
#include "internal/smtpd/errors.h"

namespace smtpd {

// More Received fields than this mean the message is going round in a loop
// (the threshold RFC 5321 6.3 recommends).
inline constexpr size_t kMaxReceivedFields = 100;

// Who handed us a message, and how.
struct TraceInfo {
  std::string helo;     // the name the client gave in HELO or EHLO
  std::string peer_ip;  // the client's address, without port or brackets
  std::string by;       // our name on the connection
  bool tls = false;
  bool authenticated = false;
  // Name nothing of the client: the field starts at "by" (as for mail
  // submitted by a user whose address the operator keeps private).
  bool hide_client = false;
};

// What the connection tells about the client; authenticated stays false.
TraceInfo TraceOf(const Connection& conn);

// The whole field with its line end, folded:
//   Received: from <helo> ([<address literal>])
//   \tby <our name> with ESMTP|ESMTPS|ESMTPSA
// (with hide_client: "Received: by <our name> with ..." on the first line)
//   \tfor <recipient>; <date>
// The recipient is named only when there is exactly one. Bytes of the
// client's names that do not belong in a header become "_".
std::string ReceivedField(const TraceInfo& trace, std::span<const std::string> recipients,
                          std::chrono::system_clock::time_point now);

// The Received fields in the message's header block.
size_t CountReceivedFields(std::string_view message);

// The refusal of a message with more than kMaxReceivedFields Received
// fields: 554 5.4.6 "too many hops". Nothing for any other message.
std::optional<SmtpError> HopLimitRefusal(std::string_view message);

}  // namespace smtpd
