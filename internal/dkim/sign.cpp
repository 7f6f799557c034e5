// DKIM signing of outgoing mail with the sending domain's key.
#include "internal/dkim/sign.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "internal/base/text.h"
#include "internal/dkim/canonical.h"
#include "internal/dkim/encoding.h"

namespace dkim {
namespace {

// The header names we sign, in h= order, when the message has them: every
// field a reader sees as part of the message, so that none can be changed
// on the way without breaking the signature.
constexpr std::string_view kSignedHeaders[] = {
    "from",       "to",           "cc",           "subject",
    "date",       "message-id",   "reply-to",     "in-reply-to",
    "references", "mime-version", "content-type", "content-transfer-encoding"};

// Of those, the ones a forger would add a copy of (a second From or
// Subject, a Reply-To that diverts the answers, a Cc): each is listed once
// more than it occurs, absent ones included, so that the signature covers
// the absence of a further copy (RFC 6376 section 8.15).
constexpr std::string_view kOverSigned[] = {"from", "to", "cc", "subject", "reply-to"};

std::vector<std::string> signedNamesFor(const std::vector<headerField>& fields) {
  std::vector<std::string> names;
  for (const std::string_view wanted : kSignedHeaders) {
    size_t count = 0;
    for (const headerField& field : fields) {
      if (base::EqualFold(field.name, wanted)) ++count;
    }
    if (std::ranges::find(kOverSigned, wanted) != std::end(kOverSigned)) ++count;
    names.insert(names.end(), count, std::string(wanted));
  }
  return names;
}

}  // namespace

base::Result<std::string> Signer::Sign(std::string_view message, std::string_view address) const {
  const size_t at = address.rfind('@');
  const std::string domain =
      at == std::string_view::npos ? "" : base::ToLower(address.substr(at + 1));
  if (domain.empty() || !GetKey) return std::string(message);

  auto key = GetKey(domain);
  if (!key) return base::Fail(key.error());
  if (!key->has_value()) return std::string(message);

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return signMessage(message, **key, now);
}

base::Result<std::string> signMessage(std::string_view message, const Key& key, int64_t unixTime) {
  auto parts = splitMessage(message);
  if (!parts) return base::Fail(parts.error());

  const std::vector<std::string> names = signedNamesFor(parts->fields);
  const std::string value = fmt::format(
      "v=1; a={}; c=relaxed/relaxed; d={}; s={}; t={}; bh={}; h={}; b=", key.Algorithm, key.Domain,
      key.Selector, unixTime, relaxedBodyHash(parts->body), base::Join(names, ":"));

  const std::string input = canonicalHeaders(parts->fields, names, value, /*relaxed=*/true, "");
  auto signature = signRSASHA256(key.Private, input);
  if (!signature) return base::Fail(signature.error().Wrap("dkim sign"));

  std::string out = fmt::format("DKIM-Signature: {}{}\r\n", value, base::Base64Encode(*signature));
  out.reserve(out.size() + message.size() + parts->fields.size() * 2 + 2);
  for (const headerField& field : parts->fields) out.append(field.raw).append("\r\n");
  out.append("\r\n").append(parts->body);
  return out;
}

}  // namespace dkim
