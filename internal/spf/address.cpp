#include "internal/spf/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace spf {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Address FromIPv4(std::span<const uint8_t, 4> octets) {
  Address a;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
  std::copy(octets.begin(), octets.end(), a.bytes.begin() + 12);
  a.v4 = true;
  return a;
}

bool IsMapped(std::span<const uint8_t, 16> bytes) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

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

std::optional<Address> AddressFromBytes(std::span<const uint8_t> raw) {
  if (raw.size() == 4) return FromIPv4(raw.first<4>());
  if (raw.size() != 16) return std::nullopt;
  Address a;
  std::copy(raw.begin(), raw.end(), a.bytes.begin());
  a.v4 = IsMapped(a.bytes);
  return a;
}

std::optional<Address> ParseAddress(std::string_view text) {
  const std::string owned(text);  // inet_pton wants a terminated string
  std::array<uint8_t, 16> buf{};
  if (inet_pton(AF_INET, owned.c_str(), buf.data()) == 1) {
    return FromIPv4(std::span<const uint8_t, 4>(buf.data(), 4));
  }
  if (inet_pton(AF_INET6, owned.c_str(), buf.data()) == 1) return AddressFromBytes(buf);
  return std::nullopt;
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string_view host = text.substr(0, slash);
  const std::string owned(host);
  std::array<uint8_t, 16> buf{};
  Prefix p;
  int max = 0;
  if (inet_pton(AF_INET, owned.c_str(), buf.data()) == 1) {
    p.base = FromIPv4(std::span<const uint8_t, 4>(buf.data(), 4));
    max = 32;
  } else if (inet_pton(AF_INET6, owned.c_str(), buf.data()) == 1) {
    std::copy(buf.begin(), buf.end(), p.base.bytes.begin());
    p.base.v4 = false;  // written as IPv6, so it stays IPv6
    max = 128;
  } else {
    return std::nullopt;
  }
  p.length = max;
  if (slash != std::string_view::npos) {
    const auto length = ParseLength(text.substr(slash + 1), max);
    if (!length) return std::nullopt;
    p.length = *length;
  }
  return p;
}

bool Prefix::Contains(const Address& address) const {
  if (address.v4 != base.v4) return false;
  // IPv4 bits start after the 96-bit mapped prefix.
  const int offset = base.v4 ? 96 : 0;
  const int bits = offset + length;
  for (int i = offset; i < bits; i += 8) {
    const int take = std::min(8, bits - i);
    const uint8_t mask = static_cast<uint8_t>(0xff00 >> take);
    if ((base.bytes[i / 8] & mask) != (address.bytes[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace spf
