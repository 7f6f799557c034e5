/*
 * Checks an IPv4 client against DNS blocklists and tells which addresses are worth checking.
 * CheckDNSBL reduces the client to four octets, reverses them into a query prefix, and asks the
 * injected HostLookup once per cleaned zone under its own five-second deadline. The first answer
 * that counts as a listing sets Listed and Code for that zone. A lookup error leaves the zone
 * unlisted. RoutableForDNSBL is independent of the queries, and HostLookupOver adapts a resolver
 * to the HostLookup function type.
 */
#include "internal/antispam/dnsbl.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>

#include "internal/base/ip.h"
#include "internal/base/text.h"

namespace antispam {
namespace {

// Nested under the caller's context, so a shorter caller deadline still wins; the tests see at
// most two seconds under a two-second caller.
constexpr auto kQueryTimeout = std::chrono::seconds(5);

bool IsMappedIPv4(std::span<const uint8_t> a) {
  static constexpr std::array<uint8_t, 12> kPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The size check runs first, so a shorter span is never read twelve bytes deep.
  return a.size() == 16 && std::equal(kPrefix.begin(), kPrefix.end(), a.begin());
}

// The four octets of an IPv4 address in either form.
std::optional<std::array<uint8_t, 4>> IPv4Of(std::span<const uint8_t> a) {
  if (a.size() == 4) return std::array<uint8_t, 4>{a[0], a[1], a[2], a[3]};
  if (IsMappedIPv4(a)) return std::array<uint8_t, 4>{a[12], a[13], a[14], a[15]};
  return std::nullopt;
}

bool IsIPv6Loopback(std::span<const uint8_t> a) {
  static constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return a.size() == 16 && std::equal(kLoopback.begin(), kLoopback.end(), a.begin());
}

// An answer that lists the client: a loopback address, except the IPv4
// return codes ending in .10 and .11, which are ignored.
bool IsListingAnswer(std::string_view text) {
  const auto address = base::ParseIP(base::TrimSpace(text));
  if (!address) return false;
  if (address->IsV4()) {
    const auto v4 = address->Bytes();
    return v4[0] == 127 && v4[3] != 10 && v4[3] != 11;
  }
  // Other IPv6 answers list only when they are exactly ::1.
  return IsIPv6Loopback(address->bytes);
}

}  // namespace

std::vector<DNSBLResult> CheckDNSBL(const base::Context& ctx, const HostLookup& lookup,
                                    std::span<const uint8_t> client,
                                    const std::vector<std::string>& zones) {
  std::vector<DNSBLResult> results;
  const auto octets = IPv4Of(client);
  if (!octets) return results;
  const std::string reversed =
      fmt::format("{}.{}.{}.{}", (*octets)[3], (*octets)[2], (*octets)[1], (*octets)[0]);

  for (const std::string& raw_zone : zones) {
    DNSBLResult result;
    result.Zone = base::ToLower(base::TrimSpace(raw_zone));
    // A blank zone gets no entry, so the results can be shorter than zones.
    if (result.Zone.empty()) continue;
    // Every zone is asked, even after a listing, so each gets its result.
    auto answers = lookup(ctx.WithTimeout(kQueryTimeout), reversed + "." + result.Zone);
    // On a lookup error or an empty answer the result is still pushed, unlisted.
    if (answers) {
      for (const std::string& answer : *answers) {
        if (IsListingAnswer(answer)) {
          result.Listed = true;
          result.Code = answer;
          break;
        }
      }
    }
    results.push_back(std::move(result));
  }
  return results;
}

HostLookup HostLookupOver(std::shared_ptr<const dns::SystemResolver> resolver) {
  // The lambda owns a copy of the shared_ptr, which keeps the resolver alive as long as any copy
  // of the function.
  return [resolver = std::move(resolver)](const base::Context& ctx, std::string_view name) {
    return resolver->LookupHost(ctx, name);
  };
}

HostLookup PlatformHostLookup() { return HostLookupOver(dns::Platform()); }

bool RoutableForDNSBL(std::span<const uint8_t> address) {
  if (const auto v4 = IPv4Of(address)) {
    const auto& a = *v4;
    if (a[0] == 127 || a[0] == 10) return false;             // loopback, private
    if (a[0] == 169 && a[1] == 254) return false;            // link-local
    if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;    // private
    if (a[0] == 192 && a[1] == 168) return false;            // private
    if (a[0] == 100 && (a[1] & 0xc0) == 0x40) return false;  // shared address space
    return true;
  }
  // Any length other than 4 or 16 lands here, including an empty span.
  if (address.size() != 16) return false;  // absent
  if (IsIPv6Loopback(address)) return false;
  if (address[0] == 0xfe && (address[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if ((address[0] & 0xfe) == 0xfc) return false;                        // fc00::/7
  return true;
}

}  // namespace antispam
