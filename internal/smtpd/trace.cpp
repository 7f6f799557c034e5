/*
 * Builds the Received trace field for an accepted message from what the connection says about the
 * client, and counts a message's Received fields to refuse one that has looped too often. TraceOf
 * gathers the connection facts into a TraceInfo, and ReceivedField turns that into the folded
 * field text. Any text that came from the client is passed through traceText first, so it cannot
 * add comments, addresses or a date part to the field.
 */
#include "internal/smtpd/trace.h"

#include <fmt/format.h>

#include "internal/base/maildate.h"
#include "internal/base/text.h"
#include "internal/net/address.h"
#include "internal/smtpd/header_fields.h"

namespace smtpd {
namespace {

// Client-chosen text goes into a header field: only visible ASCII, and
// none of the characters that would open a comment, an address or the
// date part of the field.
std::string traceText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A space counts as not visible, so spaces become "_" as well; a byte of 0x80 or above fails
    // one of the two tests whether char is signed or not, and also becomes "_".
    const bool visible = c > ' ' && c < 0x7f;
    const bool special = c == '(' || c == ')' || c == '<' || c == '>' || c == ';' || c == '\\';
    out.push_back(visible && !special ? c : '_');
  }
  return out;
}

std::string addressLiteral(std::string_view ip) {
  if (ip.find(':') != std::string_view::npos) return fmt::format("[IPv6:{}]", traceText(ip));
  return fmt::format("[{}]", traceText(ip));
}

}  // namespace

TraceInfo TraceOf(const Connection& conn) {
  const std::string& remote = conn.RemoteAddr();
  // If the remote address does not split into host and port, it is used whole as the peer address.
  auto split = net::SplitHostPort(remote);
  return TraceInfo{
      .helo = conn.Hostname(),
      .peer_ip = split ? split->host : remote,
      .by = conn.ServerName(),
      .tls = conn.IsTLS(),
  };
}

std::string ReceivedField(const TraceInfo& trace, std::span<const std::string> recipients,
                          std::chrono::system_clock::time_point now) {
  // RFC 3848 names the protocol by TLS and authentication.
  std::string protocol = "ESMTP";
  if (trace.tls) protocol += "S";
  // The letters are appended in order: TLS alone gives "ESMTPS", TLS with login "ESMTPSA", login
  // without TLS "ESMTPA".
  if (trace.authenticated) protocol += "A";
  std::string field =
      trace.hide_client
          ? fmt::format("Received: by {} with {}", traceText(trace.by), protocol)
          : fmt::format("Received: from {} ({})\r\n\tby {} with {}", traceText(trace.helo),
                        addressLiteral(trace.peer_ip), traceText(trace.by), protocol);
  // With zero recipients or with two or more, the field has no "for" part and the date follows the
  // protocol on the same line.
  if (recipients.size() == 1) field += fmt::format("\r\n\tfor <{}>", traceText(recipients[0]));
  field += fmt::format("; {}\r\n", base::MailDateUTC(now));
  return field;
}

size_t CountReceivedFields(std::string_view message) {
  return HeaderFieldValues(message, "received").size();
}

std::optional<SmtpError> HopLimitRefusal(std::string_view message) {
  // The limit itself passes: 100 fields are taken, 101 are refused.
  if (CountReceivedFields(message) <= kMaxReceivedFields) return std::nullopt;
  return SmtpError{554, {5, 4, 6}, "too many hops"};
}

}  // namespace smtpd
