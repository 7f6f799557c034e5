// IP addresses written as text: the one parser for every address the
// program reads (a peer, a DNS answer, a configured server, an SPF
// mechanism), and the text form back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

struct IPAddress {
  // IPv4 sits in the last four bytes behind the IPv4-mapped prefix
  // (::ffff:0:0/96), so both spellings of one IPv4 address have equal bytes.
  std::array<uint8_t, 16> bytes{};
  // Written as a dotted IPv4 address (an IPv4-mapped address written in
  // IPv6 notation is not): what a prefix length is counted against.
  bool dotted = false;

  // IPv4 in either spelling.
  bool IsV4() const;
  // The four bytes of an IPv4 address, else all sixteen.
  std::span<const uint8_t> Bytes() const;
  // Dotted for IPv4 in either spelling, the shortest IPv6 form otherwise.
  std::string String() const;

  // The same address, however it was written.
  bool operator==(const IPAddress& other) const { return bytes == other.bytes; }
};

// "192.0.2.1" or "2001:db8::1" exactly (no white space, no zone, no
// brackets, no port, no NUL); nothing for any other text.
std::optional<IPAddress> ParseIP(std::string_view text);

// From the 4-byte or 16-byte form; nothing for any other length.
std::optional<IPAddress> IPFromBytes(std::span<const uint8_t> raw);

}  // namespace base
