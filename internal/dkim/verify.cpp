// DKIM verification: each signature's tags are checked in a fixed order and
// the first failing check decides its result. Nothing here throws or aborts;
// every malformed input becomes a permerror or fail result.
#include "internal/dkim/verify.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <limits>
#include <map>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/dkim/encoding.h"
#include "internal/dns/txt_over.h"

namespace dkim {

// The verifier the MX pipeline builds without settings asks the system resolver.
Verifier::Verifier() : Verifier(dns::PlatformTXT<Resolver>()) {}

// Canonical bodies and body hashes already computed for this message, so
// several signatures over one body do not canonicalize or hash it again.
struct Verifier::bodyCache {
  std::map<bool, std::string> canonical;                      // by relaxed flag
  std::map<std::pair<bool, size_t>, std::string> hashBase64;  // by (relaxed, hashed length)
};

namespace {

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string removeFWS(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// The decimal integer at the start of the text (an optional sign, then
// digits; what follows is ignored), saturating at the int64 range. None
// when the text does not start with a number.
std::optional<int64_t> leadingInteger(std::string_view text) {
  bool negative = false;
  size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return std::nullopt;
  int64_t value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const int digit = text[pos] - '0';
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      value = std::numeric_limits<int64_t>::max();
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// The whole text as a decimal integer with an optional sign; none when
// anything else is there or it does not fit.
std::optional<int64_t> wholeInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

VerificationResult withOutcome(VerificationResult result, Verdict verdict, std::string reason,
                               std::optional<base::Error> error = std::nullopt) {
  result.Result = verdict;
  result.Reason = std::move(reason);
  result.Error = std::move(error);
  return result;
}

}  // namespace

tagList parseDKIMTags(std::string_view text) {
  tagList tags;
  for (const std::string& element : base::Split(text, ';')) {
    const std::string_view trimmed = base::TrimSpace(element);
    const size_t eq = trimmed.find('=');
    if (trimmed.empty() || eq == std::string_view::npos) continue;
    tags.insert_or_assign(std::string(base::TrimSpace(trimmed.substr(0, eq))),
                          std::string(base::TrimSpace(trimmed.substr(eq + 1))));
  }
  return tags;
}

base::Result<PKey> parseDKIMPublicKey(const std::vector<std::string>& txts) {
  bool tooShort = false;
  for (const std::string& txt : txts) {
    const tagList tags = parseDKIMTags(txt);
    const auto p = tags.find("p");
    if (p == tags.end() || p->second.empty()) continue;  // an empty p= is a revoked key
    const std::optional<std::string> der = base::Base64Decode(p->second);
    if (!der) continue;
    auto key = parseSPKIPublicKey(*der);
    if (!key || !isRSA(*key)) continue;
    // Shorter keys can be factored; a signature by one proves nothing.
    if (EVP_PKEY_get_bits(key->get()) < kMinKeyBits) {
      tooShort = true;
      continue;
    }
    return *key;
  }
  if (tooShort) return base::Fail(fmt::format("DKIM key shorter than {} bits", kMinKeyBits));
  return base::Fail("no DKIM public key found");
}

std::string mustBase64Decode(std::string_view text) {
  const std::string compact = removeFWS(text);
  if (auto bytes = base::Base64Decode(compact)) return *bytes;
  if (auto bytes = base::Base64DecodeUnpadded(compact)) return *bytes;
  return "";
}

Verifier::Verifier(std::shared_ptr<const Resolver> resolver)
    : resolver_(std::move(resolver)), now_(systemNow) {}

std::vector<VerificationResult> Verifier::Verify(const base::Context& ctx,
                                                 std::string_view message) const {
  auto parts = splitMessage(message);
  if (!parts) {
    VerificationResult result;
    result.Result = Verdict::kPermError;
    result.Error = parts.error();
    return {result};
  }

  // Each signature may name its own body length and so cost a full body
  // hash before any lookup; a sender could otherwise buy unbounded CPU with
  // one message.
  bodyCache cache;
  std::vector<VerificationResult> results;
  size_t skipped = 0;
  for (const headerField& field : parts->fields) {
    if (base::ToLower(field.name) != "dkim-signature") continue;
    if (results.size() == kMaxSignatures) {
      ++skipped;
      continue;
    }
    if (auto err = ctx.Err()) {
      VerificationResult late;
      late.Result = Verdict::kTempError;
      late.Reason = "not evaluated in time";
      late.Error = *err;
      results.push_back(std::move(late));
      continue;
    }
    results.push_back(verifyOne(ctx, field, parts->fields, parts->body, cache));
  }
  if (skipped > 0) {
    base::Logf("[dkim] {} DKIM-Signature fields beyond the first {} not evaluated", skipped,
               kMaxSignatures);
  }
  if (results.empty()) {
    VerificationResult none;
    none.Result = Verdict::kNone;
    none.Reason = "no DKIM-Signature header";
    results.push_back(std::move(none));
  }
  return results;
}

VerificationResult Verifier::verifyOne(const base::Context& ctx, const headerField& signature,
                                       const std::vector<headerField>& fields,
                                       std::string_view body, bodyCache& cache) const {
  const tagList tags = parseDKIMTags(signature.value);
  auto tag = [&](std::string_view name) -> std::string {
    const auto found = tags.find(name);
    return found == tags.end() ? std::string() : found->second;
  };

  VerificationResult result;
  result.Domain = tag("d");
  result.Selector = tag("s");
  result.Algorithm = tag("a").empty() ? "rsa-sha256" : tag("a");

  if (tag("v") != "1") {
    return withOutcome(result, Verdict::kPermError, "missing or unsupported v= (must be 1)");
  }
  if (result.Domain.empty() || result.Selector.empty()) {
    return withOutcome(result, Verdict::kPermError, "missing d= or s=");
  }
  if (result.Algorithm != "rsa-sha256") {
    return withOutcome(result, Verdict::kPermError, "unsupported algorithm " + result.Algorithm);
  }
  if (const std::string q = tag("q"); !q.empty() && q != "dns/txt") {
    return withOutcome(result, Verdict::kPermError, "unsupported q= " + q);
  }
  const std::string c = tag("c");
  const canonAlgs canon = parseCanonAlgs(c);
  if (!validCanonAlg(c, /*header=*/true) || !validCanonAlg(c, /*header=*/false)) {
    return withOutcome(result, Verdict::kPermError, "unsupported c= " + c);
  }

  const int64_t now = now_();
  if (const auto t = leadingInteger(tag("t")); t && *t > 0) {
    // Compared by subtraction from t so a huge t cannot overflow.
    if (*t - now > futureTolerance_.count()) {
      return withOutcome(result, Verdict::kPermError, "signature timestamp too far in future");
    }
    if (now - *t > maxAge_.count()) {
      return withOutcome(result, Verdict::kFail, "signature expired");
    }
  }
  if (const auto x = leadingInteger(tag("x")); x && *x > 0 && *x < now) {
    return withOutcome(result, Verdict::kFail, "signature expired (x=)");
  }

  auto [canonical, fresh] = cache.canonical.try_emplace(canon.relaxedBody);
  if (fresh) canonical->second = canonicalBody(body, canon.relaxedBody);
  const std::string_view canonicalText = canonical->second;
  size_t hashed = canonicalText.size();
  if (const auto l = wholeInteger(tag("l")); l && *l >= 0 && static_cast<uint64_t>(*l) < hashed) {
    hashed = static_cast<size_t>(*l);
  }
  auto [bodyHash, hashFresh] = cache.hashBase64.try_emplace({canon.relaxedBody, hashed});
  if (hashFresh) bodyHash->second = base::Base64Encode(sha256(canonicalText.substr(0, hashed)));
  const std::string bh = removeFWS(tag("bh"));
  if (bh.empty() || bh != bodyHash->second) {
    return withOutcome(result, Verdict::kFail, "body hash mismatch");
  }

  const std::string name = result.Selector + "._domainkey." + result.Domain;
  auto txts = resolver_->LookupTXT(ctx, name);
  if (!txts) {
    return withOutcome(result, Verdict::kTempError, "", txts.error().Wrap("DNS lookup " + name));
  }
  auto key = parseDKIMPublicKey(*txts);
  if (!key) {
    return withOutcome(result, Verdict::kPermError, "no valid DKIM key in DNS", key.error());
  }

  const std::string sigText =
      canon.relaxedHeader ? setTagEmpty(signature.value, "b") : emptyBRaw(signature.raw);
  const std::string input =
      canonicalHeaders(fields, base::Split(tag("h"), ':'), sigText, canon.relaxedHeader, sigText);
  auto verified = verifyRSASHA256(*key, input, mustBase64Decode(tag("b")));
  if (!verified) {
    return withOutcome(result, Verdict::kFail, "signature verify failed", verified.error());
  }
  return withOutcome(result, Verdict::kPass, "");
}

}  // namespace dkim
