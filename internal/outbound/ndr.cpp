/*
 * Builds and queues the failure report for a queued row. composeNDR writes a multipart/report with
 * a readable summary, a delivery-status part and the original headers. QueueNDR enqueues it to the
 * row's envelope sender with an empty envelope sender, adding account and domain ids when a lookup
 * is given. Deliverer::sendNDR calls it with the deliverer's clock and only logs the outcome.
 */
#include "internal/outbound/ndr.h"

#include <fmt/format.h>

#include <vector>

#include "internal/base/log.h"
#include "internal/base/maildate.h"
#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/outbound/delivery.h"

namespace outbound {

// The header block ends at the first blank line, with CRLF tried before bare LF. For example, "A:
// 1\r\n\r\nbody" gives "A: 1". With no blank line, the whole message counts as headers.
std::string_view originalHeaders(std::string_view message) {
  if (size_t end = message.find("\r\n\r\n"); end != std::string_view::npos) {
    return message.substr(0, end);
  }
  if (size_t end = message.find("\n\n"); end != std::string_view::npos) {
    return message.substr(0, end);
  }
  return message;
}

// Returns the first header whose name matches without regard to case, trimmed, or empty text when
// none matches. Continuation lines are skipped, so a folded value keeps only its first line.
std::string headerValue(std::string_view block, std::string_view name) {
  for (const std::string& raw : base::Split(block, '\n')) {
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::EqualFold(base::TrimSpace(line.substr(0, colon)), name)) {
      return std::string(base::TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

// Folds every run of whitespace into one space and drops it at both ends, so "a\r\n  b\n" becomes
// "a b". A multi-line reason then stays on its report line.
std::string singleLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// When random bytes cannot be had, the text is built from the nanosecond wall clock instead.
std::string randomHex(size_t n) {
  std::vector<uint8_t> bytes(n);
  if (!base::RandomBytes(bytes)) {
    return fmt::format("fallback-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }
  return base::HexString(bytes);
}

std::string composeNDR(const Queued& row, std::string_view reason, std::string_view local_host,
                       store::Time now) {
  const std::string boundary = randomHex(16);
  const std::string_view headers = originalHeaders(row.RawMessage);
  const std::string subject = headerValue(headers, "Subject");
  std::string message_id = headerValue(headers, "Message-ID");
  if (message_id.empty()) message_id = "(none)";
  const std::string date = base::MailDateUTC(now);

  std::string out;
  auto line = [&out](std::string_view text) { out.append(text).append("\r\n"); };
  line(fmt::format("From: Mail Delivery Subsystem <mailer-daemon@{}>", local_host));
  line(fmt::format("To: {}", row.EnvFrom));
  line("Subject: Delivery Status Notification (Failure)");
  line(fmt::format("Date: {}", date));
  line(fmt::format("Message-ID: <{}-ndr@{}>", randomHex(12), local_host));
  line("Auto-Submitted: auto-replied");
  line("Precedence: bulk");
  line("MIME-Version: 1.0");
  // The boundary parameter goes on a folded continuation line that starts with a tab.
  line("Content-Type: multipart/report; report-type=delivery-status;");
  line(fmt::format("\tboundary=\"{}\"", boundary));
  line("");
  line("This is an automatically generated Delivery Status Notification.");
  line("");
  line("Delivery to the following recipient failed permanently:");
  line("");
  line(fmt::format("   Recipient: {}", row.EnvTo));
  line(fmt::format("   Last error: {}", singleLine(reason)));
  // The row's count plus one, so the try that just failed is included.
  line(fmt::format("   Attempts: {}", row.Attempts + 1));
  line(fmt::format("   Original Subject: {}", subject));
  line(fmt::format("   Original Message-ID: {}", message_id));
  line("");
  line("--" + boundary);
  line("Content-Type: message/delivery-status");
  line("");
  line(fmt::format("Reporting-MTA: dns; {}", local_host));
  line(fmt::format("Arrival-Date: {}", base::MailDateUTC(row.CreatedAt)));
  line(fmt::format("Final-Recipient: rfc822; {}", row.EnvTo));
  line("Action: failed");
  line("Status: 5.0.0");
  line(fmt::format("Last-Attempt-Date: {}", date));
  line("");
  line("--" + boundary);
  line("Content-Type: text/rfc822-headers");
  line("");
  out.append(headers);
  // The header block ends without its blank line, so a line break is added before the closing
  // boundary.
  if (!headers.ends_with('\n')) out.append("\r\n");
  line("--" + boundary + "--");
  return out;
}

base::Result<bool> QueueNDR(Queue& queue, const base::Context& ctx, const Queued& row,
                            std::string_view reason, std::string_view local_host,
                            DatabaseLookup* lookup, store::Time now) {
  const std::string sender(base::TrimSpace(row.EnvFrom));
  // A row with an empty sender gets no report. Reports are themselves queued with an empty sender
  // (see below), so a report that fails produces no further report.
  if (sender.empty()) return false;
  const std::string report = composeNDR(row, reason, local_host, now);
  std::string account_id, domain_id;
  if (lookup != nullptr) {
    // A failed or empty look-up leaves the id empty, and the report is still queued.
    if (auto id = lookup->GetEmailAccountIDByEmail(sender)) account_id = *id;
    // The domain is whatever follows the last '@'.
    if (const size_t at = sender.rfind('@'); at != std::string::npos) {
      if (auto id = lookup->GetDomainIDByName(sender.substr(at + 1))) domain_id = *id;
    }
  }
  auto queued = queue.Enqueue(ctx, report, "", {sender}, account_id, domain_id);
  // The Queue's error is passed up; sendNDR logs it and does not retry.
  if (!queued) return base::Fail(queued.error());
  return true;
}

void Deliverer::sendNDR(const base::Context& ctx, const Queued& row, std::string_view reason) {
  auto queued = QueueNDR(*Queue, ctx, row, reason, LocalHost, DBLookup.get(), now());
  if (!queued) {
    base::Logf("[outbound] NDR enqueue failed for {}: {}", base::TrimSpace(row.EnvFrom),
               queued.error());
    return;
  }
  // False means there was no sender, so nothing was queued and nothing is logged.
  if (*queued) {
    base::Logf("[outbound] NDR queued for {} (failed message to {})", base::TrimSpace(row.EnvFrom),
               row.EnvTo);
  }
}

}  // namespace outbound
