#include "internal/spf/address.h"

#include <algorithm>
#include <cstdint>

namespace spf {
namespace {

// Prefix lengths are plain decimal numbers no larger than the family allows.
std::optional<int> ParseLength(std::string_view text, int max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Prefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  const auto ip = base::ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  // Written as IPv6 it stays IPv6, even in IPv4-mapped notation.
  const int max = ip->dotted ? 32 : 128;
  Prefix p{*ip, max};
  if (slash != std::string_view::npos) {
    const auto length = ParseLength(text.substr(slash + 1), max);
    if (!length) return std::nullopt;
    p.length = *length;
  }
  return p;
}

bool Prefix::Contains(const base::IPAddress& address) const {
  if (address.IsV4() != base.dotted) return false;
  // IPv4 bits start after the 96-bit mapped prefix.
  const int offset = base.dotted ? 96 : 0;
  const int bits = offset + length;
  for (int i = offset; i < bits; i += 8) {
    const int take = std::min(8, bits - i);
    const uint8_t mask = static_cast<uint8_t>(0xff00 >> take);
    if ((base.bytes[i / 8] & mask) != (address.bytes[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace spf
