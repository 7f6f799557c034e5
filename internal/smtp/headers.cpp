/*
 * Splits a submitted message at its first blank line and puts Date and Message-ID fields in front
 * of the header block when hasHeader finds either missing. splitHeaders feeds both the field
 * search and the reassembly. A message that already carries both is returned unchanged.
 * domainOfAddr takes the lower-cased domain of an address for the rest of the package.
 */
#include "internal/smtp/headers.h"

#include <fmt/format.h>

#include <cstdint>

#include "internal/base/maildate.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace smtp {

HeaderSplit splitHeaders(std::string_view message) {
  // A message that opens with its blank line has no header fields at all,
  // whatever lines come later.
  for (std::string_view blank : {std::string_view("\r\n"), std::string_view("\n")}) {
    // This check runs before the separator search. Otherwise "\r\nDate: x\r\n\r\nb" would match
    // "\r\n\r\n" after "Date: x" and treat a body line as a field.
    if (message.starts_with(blank)) return {{}, message.substr(blank.size()), true};
  }
  // CRLF CRLF wins even when an LF LF comes earlier, so "A: 1\n\nbody\r\n\r\n" gives the header
  // "A: 1\n\nbody".
  for (std::string_view separator : {std::string_view("\r\n\r\n"), std::string_view("\n\n")}) {
    const size_t end = message.find(separator);
    if (end != std::string_view::npos) {
      return {message.substr(0, end), message.substr(end + separator.size()), true};
    }
  }
  return {message, {}, false};
}

bool hasHeader(std::string_view header, std::string_view name) {
  for (const std::string& raw : base::Split(header, '\n')) {
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Lines that start with a space or tab continue the previous field, so a folded " Date: x"
    // does not count as a Date field.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::EqualFold(base::TrimSpace(line.substr(0, colon)), name)) return true;
  }
  return false;
}

std::string ensureSubmissionHeaders(std::string_view message, std::string_view hostname,
                                    std::chrono::system_clock::time_point now) {
  const HeaderSplit split = splitHeaders(message);
  std::string prepended;
  if (!hasHeader(split.header, "date")) {
    prepended += "Date: " + base::MailDateUTC(now) + "\r\n";
  }
  if (!hasHeader(split.header, "message-id")) {
    // The time in nanoseconds keeps ids apart even without the random part.
    const std::string random = base::RandomHex(16).value_or(std::string(32, '0'));
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    prepended += fmt::format("Message-ID: <{}.{}@{}>\r\n", random, nanos, hostname);
  }
  if (prepended.empty()) return std::string(message);
  std::string out = std::move(prepended);
  out += split.header;
  if (split.separated) {
    // The last field's line end (an empty block has none), then the blank line.
    if (!split.header.empty()) out += "\r\n";
    out += "\r\n";
    out += split.body;
  }
  return out;
}

std::string domainOfAddr(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return "";
  return base::ToLower(address.substr(at + 1));
}

}  // namespace smtp
