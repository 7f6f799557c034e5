// Client and answer addresses as the checker compares them: IPv4 in any of
// its forms (4 bytes, IPv4-mapped 16 bytes, dotted text) is one family,
// IPv6 the other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace spf {

struct Address {
  std::array<uint8_t, 16> bytes{};  // IPv4 sits in the last four, mapped form
  bool v4 = false;

  bool operator==(const Address&) const = default;
};

// From the 4-byte or 16-byte form; nothing for any other length.
std::optional<Address> AddressFromBytes(std::span<const uint8_t> raw);

// From "192.0.2.1" or "2001:db8::1"; nothing when the text is not an address.
std::optional<Address> ParseAddress(std::string_view text);

// "address/length", or a bare address standing for a single host. A prefix
// keeps the family it was written in, so an IPv6 prefix never covers an
// IPv4 client, even one written in IPv4-mapped notation.
struct Prefix {
  Address base;
  int length = 0;

  bool Contains(const Address& address) const;
};
std::optional<Prefix> ParsePrefix(std::string_view text);

}  // namespace spf
