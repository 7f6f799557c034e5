/*
 * Parses and prints IP addresses with inet_pton and inet_ntop and stores every address in sixteen
 * bytes. IPv4 sits behind the mapped prefix, so IsV4, Bytes and String all tell the family from
 * the first twelve bytes and never from the dotted flag.
 */
#include "internal/base/ip.h"

#include <arpa/inet.h>

#include <algorithm>

namespace base {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IPAddress fromIPv4(std::span<const uint8_t, 4> octets) {
  IPAddress ip;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes.begin());
  std::copy(octets.begin(), octets.end(), ip.bytes.begin() + 12);
  ip.dotted = true;
  return ip;
}

}  // namespace

bool IPAddress::IsV4() const {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

std::span<const uint8_t> IPAddress::Bytes() const {
  const std::span<const uint8_t> all(bytes);
  return IsV4() ? all.last(4) : all;
}

std::string IPAddress::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // inet_pton reads a terminated string: a NUL inside would cut it short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  std::array<uint8_t, 16> buf{};
  if (::inet_pton(AF_INET, owned.c_str(), buf.data()) == 1) {
    return fromIPv4(std::span<const uint8_t, 4>(buf.data(), 4));
  }
  if (::inet_pton(AF_INET6, owned.c_str(), buf.data()) == 1) return IPAddress{buf, false};
  return std::nullopt;
}

std::optional<IPAddress> IPFromBytes(std::span<const uint8_t> raw) {
  // Four bytes give a dotted address. Sixteen bytes keep dotted false, even when they hold a
  // mapped IPv4 address.
  if (raw.size() == 4) return fromIPv4(raw.first<4>());
  if (raw.size() != 16) return std::nullopt;
  IPAddress ip;
  std::copy(raw.begin(), raw.end(), ip.bytes.begin());
  return ip;
}

}  // namespace base
