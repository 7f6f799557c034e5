/*
 * Parses DNS server addresses as operators write them into a family, raw address and port, and
 * prints them back. ParseServerAddress picks the form from the text's shape (a leading bracket,
 * exactly one colon, or neither) and hands the parts to ParseIP and ParsePort. Any mismatch yields
 * one error that quotes the whole text.
 */
#include "internal/dns/server_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/base/ip.h"
#include "internal/base/text.h"

namespace dns {
namespace {

bool ParsePort(std::string_view text, uint16_t& port) {
  // At most five plain digits, so signs, blanks and overlong texts such as "+53" or "053530" fail
  // before conversion.
  if (text.empty() || text.size() > 5 ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// In brackets only IPv6 notation counts.
bool ParseIP(std::string_view text, ServerAddress& out, bool v6_only) {
  const auto ip = base::ParseIP(text);
  if (!ip || (v6_only && ip->dotted)) return false;
  if (ip->dotted) {
    out.family = AF_INET;
    std::memcpy(&out.v4, ip->Bytes().data(), 4);
  } else {
    out.family = AF_INET6;
    std::memcpy(&out.v6, ip->bytes.data(), 16);
  }
  return true;
}

}  // namespace

std::string ServerAddress::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return fmt::format("{}:{}", buf, port);
  }
  inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, port);
}

base::Result<ServerAddress> ParseServerAddress(std::string_view text) {
  ServerAddress out;
  bool ok = false;
  if (text.starts_with('[')) {
    // "[v6]" or "[v6]:port"
    const size_t close = text.find(']');
    if (close != std::string_view::npos) {
      const std::string_view rest = text.substr(close + 1);
      // The text after "]" must be empty or ":" plus a valid port, so "[::1]53" and "[::1]:x"
      // fail.
      ok = ParseIP(text.substr(1, close - 1), out, /*v6_only=*/true) &&
           (rest.empty() || (rest.starts_with(':') && ParsePort(rest.substr(1), out.port)));
    }
  } else if (std::ranges::count(text, ':') == 1) {
    // "v4:port"; a bare IPv6 address has at least two colons.
    const size_t colon = text.find(':');
    ok = ParseIP(text.substr(0, colon), out, /*v6_only=*/false) && out.family == AF_INET &&
         ParsePort(text.substr(colon + 1), out.port);
  } else {
    // Covers a bare IPv4 address and a bare IPv6 address such as "::1", both keeping the default
    // port 53.
    ok = ParseIP(text, out, /*v6_only=*/false);
  }
  if (!ok) return base::Fail(fmt::format("invalid DNS server address {}", base::Quote(text)));
  return out;
}

}  // namespace dns
