/*
 * Implements SRS0 rewriting. Forward trims and lower-cases the sender, splits it at the first '@',
 * stamps it with today's day number as eight hex digits, and signs timestamp, domain, local part
 * and forward domain with the first secret through hashFor. Reverse takes the address apart on '='
 * and checks the day against the future limit and MaxAge. It then recomputes the hash with each
 * secret in turn and compares in constant time. Both directions feed hashFor the same fields in
 * the same order, which is what lets a rewritten address reverse. New builds a Signer from
 * configuration, and IsSRS only tests the shape of an address without checking any signature.
 */
#include "internal/srs/srs.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>
#include <cstdint>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/base/text.h"

namespace srs {
namespace {

constexpr std::string_view kTag = "SRS0";
// The limit applies to the rewritten local part alone, before "@" and the forward domain are
// appended.
constexpr size_t kMaxLocalPart = 64;
constexpr int64_t kSecondsPerDay = 86400;

// Whole days since the clock's epoch, rounded down by floor, so noon of day 20000 gives 20000.
int64_t DayNumber(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

// A hexadecimal number of either case that fits in 32 bits; no prefix, no sign.
std::optional<uint32_t> ParseHex32(std::string_view text) {
  // Refused here so that an empty timestamp field cannot parse as day 0.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
    // Checked after every digit, so the nine-digit "100000000" is refused at its last digit long
    // before the 64-bit accumulator could overflow. Leading zeros are fine: "00004e20" parses as
    // 20000.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length of a hash is no secret; its bytes are.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

base::Result<std::string> hashFor(std::string_view secret, std::string_view timestamp,
                                  std::string_view sender_domain, std::string_view sender_local,
                                  std::string_view forward_domain) {
  const std::string data =
      fmt::format("{}|{}|{}|{}", timestamp, sender_domain, sender_local, forward_domain);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  // HMAC takes the key length as an int, so a longer key is refused instead of being cut short by
  // the cast below.
  if (secret.size() > static_cast<size_t>(INT_MAX)) return base::Fail("SRS secret too long");
  // Three MAC bytes make exactly four Base64 characters, so fewer than three could not yield a
  // full four-character hash. SHA-1 gives twenty bytes.
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
           &mac_len) == nullptr ||
      mac_len < 3) {
    return base::Fail("SRS hash: HMAC failed");
  }

  // Only the first four characters of the URL-safe Base64 are kept.
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac_len))
      .substr(0, 4);
}

std::shared_ptr<const Signer> New(std::string_view secret, std::string_view previous_secret,
                                  int max_age_days) {
  // Only the emptiness test trims; the secrets are stored exactly as passed, spaces included.
  if (base::TrimSpace(secret).empty()) return nullptr;
  auto signer = std::make_shared<Signer>();
  signer->Secrets.emplace_back(secret);
  if (!base::TrimSpace(previous_secret).empty()) signer->Secrets.emplace_back(previous_secret);
  // Zero or a negative value leaves MaxAge at kDefaultMaxAge.
  if (max_age_days >= 1) signer->MaxAge = std::chrono::days(max_age_days);
  return signer;
}

bool IsSRS(std::string_view address) {
  // With no '@', rfind gives npos and substr takes the whole string, so "srs0=abc" counts. The
  // size test needs at least one character after "SRS0=", so "SRS0=@x" does not.
  const std::string_view local = address.substr(0, address.rfind('@'));
  return local.size() > kTag.size() + 1 &&
         base::EqualFold(local.substr(0, kTag.size() + 1), "SRS0=");
}

base::Result<std::string> Signer::Forward(std::string_view sender, std::string_view forward_domain,
                                          std::chrono::system_clock::time_point now) const {
  if (Secrets.empty()) return base::Fail("srs not configured");

  // The whole address is lower-cased before signing, so the domain and local part that come back
  // from Reverse are the lower-case forms.
  const std::string address = base::ToLower(base::TrimSpace(sender));
  const size_t at = address.find('@');
  // Splits at the first '@' and refuses an address with no '@', an empty local part or an empty
  // domain.
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) {
    return base::Fail(fmt::format("invalid address {}", base::Quote(sender)));
  }
  const std::string local = address.substr(0, at);
  const std::string domain = address.substr(at + 1);

  const std::string forward = base::ToLower(base::TrimSpace(forward_domain));
  if (forward.empty()) return base::Fail("empty forward domain");

  // The day number is cast to 32 bits and printed as eight lower-case hex digits; day 20000 gives
  // "00004e20".
  const std::string timestamp = fmt::format("{:08x}", static_cast<uint32_t>(DayNumber(now)));
  const auto hash = hashFor(Secrets.front(), timestamp, domain, local, forward);
  if (!hash) return base::Fail(hash.error());
  const std::string rewritten = fmt::format("SRS0={}={}={}={}", *hash, timestamp, domain, local);
  // For example, a 33-character local part at example.org gives 31 + 33 = 64, which is kept; 34
  // characters gives 65, which is refused.
  if (rewritten.size() > kMaxLocalPart) {
    return base::Fail(fmt::format("rewritten address too long ({} chars)", rewritten.size()));
  }
  return rewritten + "@" + forward;
}

base::Result<std::string> Signer::Reverse(std::string_view address,
                                          std::chrono::system_clock::time_point now) const {
  if (Secrets.empty()) return base::Fail("srs not configured");

  // The forward domain is whatever follows the last '@'.
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) {
    return base::Fail(fmt::format("malformed SRS address {}", base::Quote(address)));
  }
  // Only the forward domain is lower-cased. Hash, timestamp, domain and local part enter hashFor
  // as written, so "00004E20" parses to the right day but hashes differently from "00004e20".
  const std::string forward = base::ToLower(address.substr(at + 1));

  // At least five pieces are needed: tag, hash, timestamp, domain and a local part. Everything
  // after the fourth piece is joined again with '=', so a local part such as "a=b==c" comes back
  // whole.
  const std::vector<std::string> pieces = base::Split(address.substr(0, at), '=');
  if (pieces.size() < 5 || !base::EqualFold(pieces[0], kTag)) {
    return base::Fail(fmt::format("not an SRS0 address {}", base::Quote(address)));
  }
  const std::string& hash = pieces[1];
  const std::string& timestamp = pieces[2];
  const std::string& domain = pieces[3];
  const std::string local =
      base::Join(std::vector<std::string>(pieces.begin() + 4, pieces.end()), "=");
  if (hash.empty() || timestamp.empty() || domain.empty() || local.empty()) {
    return base::Fail(fmt::format("malformed SRS address {}", base::Quote(address)));
  }

  const auto day = ParseHex32(timestamp);
  if (!day) return base::Fail(fmt::format("bad SRS timestamp {}", base::Quote(timestamp)));
  const int64_t today = DayNumber(now);
  // A stamp one day ahead of today is accepted, and two days ahead is refused.
  if (static_cast<int64_t>(*day) > today + 1) return base::Fail("SRS timestamp from the future");
  const int64_t age_days = today - static_cast<int64_t>(*day);
  // A stamp from tomorrow gives a negative age and always passes. With the 21-day default, an age
  // of 21 days (1814400 s) equals MaxAge and passes, while 22 days expires.
  if (std::chrono::seconds(age_days * kSecondsPerDay) > MaxAge) {
    return base::Fail("SRS address expired");
  }

  // The current secret is tried first, then the previous one. A hashFor failure ends the whole
  // check instead of moving on to the next secret.
  for (const std::string& secret : Secrets) {
    const auto want = hashFor(secret, timestamp, domain, local, forward);
    if (!want) return base::Fail(want.error());
    if (ConstantTimeEqual(*want, hash)) {
      return local + "@" + domain;
    }
  }
  return base::Fail("SRS signature mismatch");
}

}  // namespace srs
