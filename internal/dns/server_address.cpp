#include "internal/dns/server_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/base/text.h"

namespace dns {
namespace {

bool ParsePort(std::string_view text, uint16_t& port) {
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

bool ParseIP(std::string_view text, ServerAddress& out, bool v6_only) {
  const std::string host(text);  // inet_pton wants a terminated string
  if (host.find('\0') != std::string::npos) return false;
  if (!v6_only && inet_pton(AF_INET, host.c_str(), &out.v4) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &out.v6) == 1) {
    out.family = AF_INET6;
    return true;
  }
  return false;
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
      ok = ParseIP(text.substr(1, close - 1), out, /*v6_only=*/true) &&
           (rest.empty() || (rest.starts_with(':') && ParsePort(rest.substr(1), out.port)));
    }
  } else if (std::ranges::count(text, ':') == 1) {
    // "v4:port"; a bare IPv6 address has at least two colons.
    const size_t colon = text.find(':');
    ok = ParseIP(text.substr(0, colon), out, /*v6_only=*/false) && out.family == AF_INET &&
         ParsePort(text.substr(colon + 1), out.port);
  } else {
    ok = ParseIP(text, out, /*v6_only=*/false);
  }
  if (!ok) return base::Fail(fmt::format("invalid DNS server address {}", base::Quote(text)));
  return out;
}

}  // namespace dns
