// The verifier against a table resolver: each check's result and reason in
// order, malformed signatures and key records (never a crash), and the RFC
// 6376 example messages and keys that python3-dkim ships.
#include "internal/dkim/verify.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/log_for_test.h"
#include "internal/base/text.h"
#include "internal/dkim/encoding.h"
#include "internal/dkim/fake_resolver_for_test.h"
#include "internal/dkim/shared_key_for_test.h"
#include "internal/dkim/sign.h"
#include "internal/dns/txt_over.h"

namespace dkim {
namespace {

using testing::dkimpyData;
using testing::FakeResolver;
using ::testing::HasSubstr;
using testing::sharedKey;

// Fixed Unix time that the fixture's clock returns; every t= and x= below is an offset from it, so
// results do not depend on when the tests run.
constexpr int64_t kNow = 1700000000;
// Seconds in one day; the 29- and 31-day cases sit on either side of the verifier's 30-day maximum
// age.
constexpr int64_t kDay = 86400;

// The Received field is left out of goodTags' h=, and the folded Subject, doubled spaces, trailing
// space and trailing blank line make simple and relaxed canonicalization differ, which the "bh
// wrong" case depends on.
const std::string kMessage =
    "Received: from a\r\n"
    "From: Alice <alice@example.test>\r\n"
    "To: bob@example.org\r\n"
    "Subject:  Lunch\r\n"
    "\ttomorrow?  \r\n"
    "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
    "\r\n"
    "Hello  Bob,\r\n"
    "\r\n"
    "see you.\r\n"
    "\r\n";

// A DKIM-Signature field with the given tags (everything but b=), signed
// with `key` over our own canonicalization, placed on top of the message.
// The c= and h= tags in `tags` decide what is hashed, as a verifier reads them.
std::string craft(const std::string& message, const std::string& tags,
                  const Key& key = sharedKey()) {
  // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning void,
  // and this helper returns a string.
  auto parts = splitMessage(message);
  EXPECT_TRUE(parts.has_value());
  // The field is hashed with an empty b=, and the very same text is hashed here and put on top of
  // the message, so what is signed and what the verifier rebuilds match byte for byte.
  const std::string value = tags + "; b=";
  const tagList parsed = parseDKIMTags(value);
  // A missing c= reaches parseCanonAlgs as an empty string; only the header half (relaxedHeader)
  // matters for this hash.
  const canonAlgs canon = parseCanonAlgs(parsed.contains("c") ? parsed.at("c") : "");
  const std::string raw = "DKIM-Signature: " + value;
  const std::string input =
      canonicalHeaders(parts->fields, base::Split(parsed.contains("h") ? parsed.at("h") : "", ':'),
                       value, canon.relaxedHeader, raw);
  // Signs with key.Private, while DNS keeps publishing sharedKey; the "other key" case relies on
  // that mismatch.
  auto signature = signRSASHA256(key.Private, input);
  EXPECT_TRUE(signature.has_value());
  // The new field becomes the message's first line, so the tests below locate it by the first
  // "\r\n".
  return raw + base::Base64Encode(*signature) + "\r\n" + message;
}

// Base64 of the SHA-256 of the canonical body's first `length` bytes; npos keeps the whole body
// and 0 hashes the empty string, mirroring l= in BodyLengthLimit.
std::string bodyHash(const std::string& message, bool relaxed, size_t length = std::string::npos) {
  const std::string body = canonicalBody(splitMessage(message)->body, relaxed);
  return base::Base64Encode(sha256(body.substr(0, length)));
}

// Tags of a good relaxed/relaxed signature over kMessage; tests swap parts.
std::string goodTags() {
  // t= is 60 seconds before kNow, inside both the age limit and the future tolerance.
  return "v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.test; s=sel; t=" +
         std::to_string(kNow - 60) + "; bh=" + bodyHash(kMessage, true) +
         "; h=from:to:subject:date";
}

// Splits on ';', rewrites every part whose trimmed text starts with "name=", and appends one when
// none does: replaceTag("v=1; a=x", "a", "y") gives "v=1; a=y", and with "b" it gives "v=1; a=x;
// b=y". The "bh=" part never matches "b=".
std::string replaceTag(std::string tags, const std::string& name, const std::string& value) {
  std::vector<std::string> parts = base::Split(tags, ';');
  bool replaced = false;
  for (std::string& part : parts) {
    if (base::TrimSpace(part).starts_with(name + "=")) {
      part = " " + name + "=" + value;
      replaced = true;
    }
  }
  if (!replaced) parts.push_back(" " + name + "=" + value);
  return base::Join(parts, ";");
}

class DKIMVerify : public ::testing::Test {
 protected:
  // Publishes the shared key at the name goodTags' d= and s= point to, and pins the clock to kNow;
  // each test gets its own resolver, so changing records does not leak between tests.
  DKIMVerify() : resolver_(std::make_shared<FakeResolver>()), verifier_(resolver_) {
    resolver_->records["sel._domainkey.example.test"] = {*DNSRecord(sharedKey())};
    verifier_.SetClock([] { return kNow; });
  }

  // A Background context never ends, so no result here becomes "not evaluated in time".
  std::vector<VerificationResult> verify(const std::string& message) {
    return verifier_.Verify(base::Context::Background(), message);
  }

  std::shared_ptr<FakeResolver> resolver_;
  Verifier verifier_;
};

TEST_F(DKIMVerify, NoSignatureAndNoSeparator) {
  auto none = verify(kMessage);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(VerdictText(none[0].Result), "none");
  EXPECT_EQ(none[0].Reason, "no DKIM-Signature header");

  // With no blank line the header/body split fails: one permerror, an empty Reason, and the cause
  // carried in Error.
  auto broken = verify("DKIM-Signature: v=1\r\nFrom: a@example.test\r\n");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(VerdictText(broken[0].Result), "permerror");
  EXPECT_EQ(broken[0].Reason, "");
  ASSERT_TRUE(broken[0].Error.has_value());
  EXPECT_EQ(broken[0].Error->Message(), "malformed message: no header/body separator");
}

TEST_F(DKIMVerify, SignatureTagChecksInOrder) {
  struct Case {
    std::string name, tags, result, reason;
  };
  const std::string good = goodTags();
  // "no a=" passes and a= is compared case-sensitively. An hour ahead exceeds the 10-minute
  // tolerance while five minutes does not, and a 400-digit t= counts as future. Unparsable t= is
  // ignored, while a number followed by a tail is read by its leading digits, so "t with a tail"
  // expires.
  const std::vector<Case> cases = {
      {"good", good, "pass", ""},
      {"no a=",
       "v=1; c=relaxed/relaxed; d=example.test; s=sel; bh=" + bodyHash(kMessage, true) + "; h=from",
       "pass", ""},
      {"v=2", replaceTag(good, "v", "2"), "permerror", "missing or unsupported v= (must be 1)"},
      {"v=1.0", replaceTag(good, "v", "1.0"), "permerror", "missing or unsupported v= (must be 1)"},
      {"no v=", good.substr(good.find(';') + 1), "permerror",
       "missing or unsupported v= (must be 1)"},
      {"empty d=", replaceTag(good, "d", ""), "permerror", "missing d= or s="},
      {"no s=", "v=1; d=example.test; bh=x", "permerror", "missing d= or s="},
      {"a=rsa-sha1", replaceTag(good, "a", "rsa-sha1"), "permerror",
       "unsupported algorithm rsa-sha1"},
      {"a=RSA-SHA256", replaceTag(good, "a", "RSA-SHA256"), "permerror",
       "unsupported algorithm RSA-SHA256"},
      {"q=dns", replaceTag(good, "q", "dns"), "permerror", "unsupported q= dns"},
      {"q=dns/txt", replaceTag(good, "q", "dns/txt"), "pass", ""},
      {"bad body canon", replaceTag(good, "c", "relaxed/nowsp"), "permerror",
       "unsupported c= relaxed/nowsp"},
      {"bad header canon", replaceTag(good, "c", "fancy/relaxed"), "permerror",
       "unsupported c= fancy/relaxed"},
      {"t 31 days old", replaceTag(good, "t", std::to_string(kNow - 31 * kDay)), "fail",
       "signature expired"},
      {"t 29 days old", replaceTag(good, "t", std::to_string(kNow - 29 * kDay)), "pass", ""},
      {"t an hour ahead", replaceTag(good, "t", std::to_string(kNow + 3600)), "permerror",
       "signature timestamp too far in future"},
      {"t five minutes ahead", replaceTag(good, "t", std::to_string(kNow + 300)), "pass", ""},
      {"t huge", replaceTag(good, "t", std::string(400, '9')), "permerror",
       "signature timestamp too far in future"},
      {"t not a number", replaceTag(good, "t", "soon"), "pass", ""},
      {"t with a tail", replaceTag(good, "t", std::to_string(kNow - 31 * kDay) + "x"), "fail",
       "signature expired"},
      {"x in the past", replaceTag(good, "x", std::to_string(kNow - 1)), "fail",
       "signature expired (x=)"},
      {"x in the future", replaceTag(good, "x", std::to_string(kNow + 10)), "pass", ""},
      {"bh wrong", replaceTag(good, "bh", bodyHash(kMessage, false)), "fail", "body hash mismatch"},
      {"bh empty", replaceTag(good, "bh", ""), "fail", "body hash mismatch"},
      {"bh huge", replaceTag(good, "bh", std::string(1 << 20, 'A')), "fail", "body hash mismatch"},
      {"bh folded",
       replaceTag(good, "bh",
                  [] {
                    // Folds the body hash after 10 and 20 characters with CRLF, tab and space; the
                    // verifier has to drop that white space before comparing.
                    std::string bh = bodyHash(kMessage, true);
                    return bh.substr(0, 10) + "\r\n \t" + bh.substr(10, 10) + " " + bh.substr(20);
                  }()),
       "pass", ""},
  };
  // Each tag list is signed afresh, so only the tag under test can change the verdict; the case
  // name identifies which row failed.
  for (const Case& c : cases) {
    auto results = verify(craft(kMessage, c.tags));
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(VerdictText(results[0].Result), c.result) << c.name;
    EXPECT_EQ(results[0].Reason, c.reason) << c.name;
  }
}

// Domain, Selector and Algorithm are reported exactly as written (no lowercasing) even though this
// signature is rejected for its algorithm.
TEST_F(DKIMVerify, ResultCarriesTagsAsWritten) {
  auto results = verify(
      craft(kMessage, replaceTag(replaceTag(goodTags(), "d", "Example.TEST"), "a", "rsa-sha1")));
  EXPECT_EQ(results[0].Domain, "Example.TEST");
  EXPECT_EQ(results[0].Selector, "sel");
  EXPECT_EQ(results[0].Algorithm, "rsa-sha1");
}

// All four c= combinations; h= now includes Received, and bh uses the body half of each pair.
TEST_F(DKIMVerify, EveryCanonicalizationPairVerifies) {
  for (const bool relaxedHeader : {false, true}) {
    for (const bool relaxedBody : {false, true}) {
      const std::string c = std::string(relaxedHeader ? "relaxed" : "simple") + "/" +
                            (relaxedBody ? "relaxed" : "simple");
      const std::string tags = "v=1; a=rsa-sha256; c=" + c +
                               "; d=example.test; s=sel; bh=" + bodyHash(kMessage, relaxedBody) +
                               "; h=received:from:to:subject:date";
      auto results = verify(craft(kMessage, tags));
      EXPECT_EQ(VerdictText(results[0].Result), "pass") << c << " " << results[0].Reason;
    }
  }
}

TEST_F(DKIMVerify, BodyLengthLimit) {
  // Mimics a mailing list appending a line after signing; l= decides whether the signature
  // survives it.
  const std::string extended = kMessage + "appended by a list\r\n";
  struct Case {
    std::string name, l, bh, result;
  };
  // The extended body's canonical form starts with these `full` bytes, so l=full with kMessage's
  // own body hash passes.
  const size_t full = canonicalBody(splitMessage(kMessage)->body, true).size();
  const size_t all = canonicalBody(splitMessage(extended)->body, true).size();
  // l= applies only when it is shorter than the body. A length that equals or exceeds the body, is
  // negative, unparsable or overflows falls back to the whole body, and l=0 accepts only the hash
  // of the empty prefix.
  const std::vector<Case> cases = {
      {"l covers the signed part", std::to_string(full), bodyHash(kMessage, true), "pass"},
      {"l=0 hashes nothing", "0", bodyHash(extended, true, 0), "pass"},
      {"l equal to the body means all", std::to_string(all), bodyHash(extended, true), "pass"},
      {"l beyond the body means all", "999999", bodyHash(extended, true), "pass"},
      {"negative l means all", "-5", bodyHash(extended, true), "pass"},
      {"unparsable l means all", "12abc", bodyHash(extended, true), "pass"},
      {"overflowing l means all", std::string(30, '9'), bodyHash(extended, true), "pass"},
      {"l=0 does not accept a hash of everything", "0", bodyHash(extended, true), "fail"},
  };
  for (const Case& c : cases) {
    // goodTags has no l=, so replaceTag appends it; bh is then swapped for the case's hash.
    const std::string tags = replaceTag(replaceTag(goodTags(), "l", c.l), "bh", c.bh);
    // Signed over the extended message so only the body hash is in question.
    auto results = verify(craft(extended, tags));
    EXPECT_EQ(VerdictText(results[0].Result), c.result) << c.name << " " << results[0].Reason;
  }
}

TEST_F(DKIMVerify, KeyRecordsAndDNSFailures) {
  // Skips the first 18 characters of the published record, the length of the "v=DKIM1; k=rsa; p="
  // prefix used for `good`, leaving the Base64 DER of the key.
  auto der = *base::Base64Decode(resolver_->records["sel._domainkey.example.test"][0].substr(18));
  // SPKI of an EC key, and the PKCS#1 RSAPublicKey that sits inside our SPKI.
  const std::string ecSPKI = *base::Base64Decode(
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEMKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D7gS2XpJFbZiItS"
      "s3m9+"
      "9Ue6GnvHw/GW2ZZaVtszggXIw==");
  const std::string pkcs1 = der.substr(24);
  const std::string good = "v=DKIM1; k=rsa; p=" + base::Base64Encode(der);
  struct Case {
    std::string name;
    std::vector<std::string> txts;
    std::string result, reason;
  };
  // Anything short of a complete SPKI RSA key in some p= gives the same permerror. White space
  // inside p= is not dropped, unlike in b=. Records are tried in order and the first usable key
  // wins.
  const std::vector<Case> cases = {
      {"good", {good}, "pass", ""},
      {"revoked (empty p=)", {"v=DKIM1; p="}, "permerror", "no valid DKIM key in DNS"},
      {"no p=", {"v=DKIM1; k=rsa"}, "permerror", "no valid DKIM key in DNS"},
      {"no records", {}, "permerror", "no valid DKIM key in DNS"},
      {"bad base64", {"p=MIIB!!!!"}, "permerror", "no valid DKIM key in DNS"},
      {"white space inside p=",
       {"p=" + base::Base64Encode(der).insert(40, " ")},
       "permerror",
       "no valid DKIM key in DNS"},
      {"truncated DER",
       {"p=" + base::Base64Encode(der.substr(0, der.size() / 2))},
       "permerror",
       "no valid DKIM key in DNS"},
      {"trailing bytes after DER",
       {"p=" + base::Base64Encode(der + std::string(3, '\0'))},
       "permerror",
       "no valid DKIM key in DNS"},
      {"huge p=", {"p=" + std::string(1 << 20, 'A')}, "permerror", "no valid DKIM key in DNS"},
      {"EC key", {"p=" + base::Base64Encode(ecSPKI)}, "permerror", "no valid DKIM key in DNS"},
      {"PKCS#1 instead of SPKI",
       {"p=" + base::Base64Encode(pkcs1)},
       "permerror",
       "no valid DKIM key in DNS"},
      {"first record bad, second good", {"p=AAAA", "garbage", good}, "pass", ""},
      {"k= and v= of the record are not read",
       {"v=DKIM2; k=ed25519; " + good.substr(16)},
       "pass",
       ""},
  };
  // Signed once; only the published record changes from case to case.
  const std::string message = craft(kMessage, goodTags());
  for (const Case& c : cases) {
    resolver_->records["sel._domainkey.example.test"] = c.txts;
    auto results = verify(message);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(VerdictText(results[0].Result), c.result) << c.name;
    EXPECT_EQ(results[0].Reason, c.reason) << c.name;
    // Every key-record failure carries the same Error message, which keeps them apart from DNS
    // failures.
    if (c.result == "permerror") {
      ASSERT_TRUE(results[0].Error.has_value()) << c.name;
      EXPECT_EQ(results[0].Error->Message(), "no DKIM public key found");
    }
  }

  // Any resolver error, here a timeout, becomes temperror with the resolver's message prefixed by
  // "DNS lookup <name>: ".
  resolver_->failures.emplace(
      "sel._domainkey.example.test",
      base::Error("lookup sel._domainkey.example.test: i/o timeout", base::ErrorKind::kTimeout));
  auto results = verify(message);
  EXPECT_EQ(VerdictText(results[0].Result), "temperror");
  EXPECT_EQ(results[0].Reason, "");
  ASSERT_TRUE(results[0].Error.has_value());
  EXPECT_EQ(
      results[0].Error->Message(),
      "DNS lookup sel._domainkey.example.test: lookup sel._domainkey.example.test: i/o timeout");
  // d= and s= are looked up as written.
  resolver_->failures.clear();
  // The table only holds the lowercase name, so a temperror instead of a pass shows the query went
  // out with SEL unchanged.
  results = verify(craft(kMessage, replaceTag(goodTags(), "s", "SEL")));
  EXPECT_EQ(VerdictText(results[0].Result), "temperror");
}

TEST_F(DKIMVerify, MalformedAndAlteredSignatures) {
  const std::string good = craft(kMessage, goodTags());
  // `b` is the index just past "; b=" in the first line and `end` its CRLF, so `sig` is the Base64
  // signature and withB splices a replacement in its place.
  const size_t b = good.find("; b=") + 4;
  const size_t end = good.find("\r\n");
  const std::string sig = good.substr(b, end - b);
  auto withB = [&](const std::string& value) {
    return good.substr(0, b) + value + good.substr(end);
  };
  // A newly generated key for the same d= and s=; DNS still serves sharedKey, so its signatures
  // cannot verify.
  auto otherKey = NewKey("example.test", "sel");
  ASSERT_TRUE(otherKey.has_value());

  struct Case {
    std::string name, message, result, reason;
  };
  // b= may be folded or lack padding. Undecodable, empty, oversized or truncated b= all end in
  // "signature verify failed", not a parse error. Fields outside h= are not hashed, and h= names
  // absent from the message, or an empty h=, still pass.
  const std::vector<Case> cases = {
      {"b folded with spaces and tabs",
       withB(sig.substr(0, 50) + "\r\n\t " + sig.substr(50, 100) + " \t" + sig.substr(150)), "pass",
       ""},
      {"b without padding", withB(sig.substr(0, sig.find('='))), "pass", ""},
      {"b bad base64", withB("%%%not base64%%%"), "fail", "signature verify failed"},
      {"b empty", withB(""), "fail", "signature verify failed"},
      {"b huge", withB(std::string(1 << 20, 'Q')), "fail", "signature verify failed"},
      {"b one byte short", withB(base::Base64Encode(mustBase64Decode(sig).substr(1))), "fail",
       "signature verify failed"},
      {"signed header changed",
       [&] {
         std::string m = good;
         // Subject is named in h=, so editing it breaks the header signature while the body hash
         // still matches.
         m.replace(m.find("Lunch"), 5, "Dinner");
         return m;
       }(),
       "fail", "signature verify failed"},
      {"unsigned header added", "X-Added: yes\r\n" + good, "pass", ""},
      {"other key", craft(kMessage, goodTags(), *otherKey), "fail", "signature verify failed"},
      {"absent header in h=",
       craft(kMessage, replaceTag(goodTags(), "h", "from:cc:to:subject:date")), "pass", ""},
      {"dkim-signature in h= is skipped",
       craft(kMessage, replaceTag(goodTags(), "h", "from:dkim-signature:to")), "pass", ""},
      {"empty h=", craft(kMessage, replaceTag(goodTags(), "h", "")), "pass", ""},
      {"tags without values", "DKIM-Signature: ;;=;v;==;b\r\n" + kMessage, "permerror",
       "missing or unsupported v= (must be 1)"},
  };
  for (const Case& c : cases) {
    auto results = verify(c.message);
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(VerdictText(results[0].Result), c.result) << c.name;
    EXPECT_EQ(results[0].Reason, c.reason) << c.name;
  }
}

TEST_F(DKIMVerify, TwoSignaturesGiveTwoResultsInHeaderOrder) {
  const std::string first = craft(kMessage, goodTags());
  // The field is validly signed, but bh is the hash of a different body, so only the body check
  // fails.
  const std::string bad =
      craft(kMessage, replaceTag(goodTags(), "bh", bodyHash("x\r\n\r\nother\r\n", true)));
  // Keeps only the first line, the DKIM-Signature field itself.
  const std::string badField = bad.substr(0, bad.find("\r\n") + 2);
  // The good field comes first and the bad one second, followed by the unsigned message.
  auto results = verify(first.substr(0, first.find("\r\n") + 2) + badField + kMessage);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(VerdictText(results[0].Result), "pass");
  EXPECT_EQ(VerdictText(results[1].Result), "fail");
  EXPECT_EQ(results[1].Reason, "body hash mismatch");
}

TEST_F(DKIMVerify, OnlyTheFirstSignaturesAreEvaluated) {
  // Thousands of signatures, each with its own body length: only the first
  // few are hashed and looked up, and a good one after them does not count.
  auto badFields = [](int count) {
    std::string fields;
    for (int i = 0; i < count; ++i) {
      fields += fmt::format(
          "DKIM-Signature: v=1; a=rsa-sha256; d=example.test; s=s{}; l={}; bh=x; h=from; b=x\r\n",
          i, i);
    }
    return fields;
  };
  // 3000 bad fields sit ahead of the good one: 3001 in all, of which only s0 to s7 are evaluated
  // and 3001 - 8 = 2993 are reported in the log.
  const std::string fields = badFields(3000);
  const std::string good = craft(kMessage, goodTags());
  // Collects log output written while it is alive, so the line about unevaluated fields can be
  // checked.
  base::testutil::RecordingLogSink logs;
  auto results = verify(fields + good);
  const std::string log = logs.Text();
  ASSERT_EQ(results.size(), kMaxSignatures);
  // Each of the first eight fails, and the good signature after them produces no result at all.
  for (const auto& r : results) EXPECT_EQ(VerdictText(r.Result), "fail") << r.Selector;
  EXPECT_EQ(results.back().Selector, "s7");
  EXPECT_THAT(log, HasSubstr("[dkim] 2993 DKIM-Signature fields beyond the first 8 not evaluated"));

  // Within the cap the good one still passes.
  auto few = verify(badFields(kMaxSignatures - 1) + good);
  ASSERT_EQ(few.size(), kMaxSignatures);
  EXPECT_EQ(VerdictText(few.back().Result), "pass");
}

TEST_F(DKIMVerify, ShortKeysDoNotVerify) {
  struct Case {
    int bits;
    std::string result, reason;
  };
  const std::vector<Case> cases = {
      {512, "permerror", "no valid DKIM key in DNS"},
      {1016, "permerror", "no valid DKIM key in DNS"},
      {1024, "pass", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    auto pkey = generateRSAKey(c.bits);
    ASSERT_TRUE(pkey);
    const Key key{.Domain = "example.test",
                  .Selector = "sel",
                  .Algorithm = "rsa-sha256",
                  .Private = *pkey,
                  .Public = *pkey};
    // Replaces the shared key's record with the record of the key generated for this case.
    resolver_->records["sel._domainkey.example.test"] = {*DNSRecord(key)};
    auto results = verify(craft(kMessage, goodTags(), key));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(VerdictText(results[0].Result), c.result);
    EXPECT_EQ(results[0].Reason, c.reason);
    // Short keys carry an Error naming the limit, unlike the generic "no DKIM public key found" of
    // the other key-record failures.
    if (c.bits < 1024) {
      ASSERT_TRUE(results[0].Error);
      EXPECT_EQ(results[0].Error->Message(), "DKIM key shorter than 1024 bits");
    }
  }
}

TEST_F(DKIMVerify, NothingIsEvaluatedAfterTheContextEnds) {
  const std::string good = craft(kMessage, goodTags());
  // A negative timeout gives a context that has already ended, so the single signature is never
  // evaluated.
  auto ended = base::Context::Background().WithTimeout(std::chrono::seconds(-1));
  auto results = verifier_.Verify(ended, good);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(VerdictText(results[0].Result), "temperror");
  EXPECT_EQ(results[0].Reason, "not evaluated in time");
}

TEST_F(DKIMVerify, OurSignerVerifiesHere) {
  // Round trip through the package's own signer, dated kNow so the fixture clock accepts it.
  auto signedMessage = signMessage(kMessage, sharedKey(), kNow);
  ASSERT_TRUE(signedMessage.has_value());
  auto results = verify(*signedMessage);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(VerdictText(results[0].Result), "pass");
  EXPECT_EQ(results[0].Domain, "example.test");
  EXPECT_EQ(results[0].Algorithm, "rsa-sha256");
}

// The RFC 6376 example message as python3-dkim ships it: signed at t=1527915362
// with rsa-sha256 (simple/simple, selector "test", 1024-bit key test.txt) and
// with ed25519-sha256, which this verifier does not support.
class DKIMVerifyDkimpyData : public ::testing::Test {
 protected:
  // The t= of the example signatures; checks run at kSigned + 3600, one hour later, are well
  // inside the 30-day age.
  static constexpr int64_t kSigned = 1527915362;

  std::vector<VerificationResult> verify(const std::string& message, int64_t now,
                                         const std::string& record = dkimpyData("test.txt")) {
    // Each call builds its own resolver and verifier, so a case's record and clock affect only
    // that call; `record` fills the rsa-sha256 selector.
    auto resolver = std::make_shared<FakeResolver>();
    resolver->records["test._domainkey.football.example.com"] = {record};
    resolver->records["brisbane._domainkey.football.example.com"] = {
        "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="};
    // Key record for the signature with d=gmail.com that DegenerateFoldingFromTheWild verifies.
    resolver->records["20120113._domainkey.gmail.com"] = {
        "k=rsa; "
        "p=MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA1Kd87/UeJjenpabgbFwh+eBCsSTrqmwIYYvywlbhbqoo"
        "2DymndFkbjOVIPIldNs/"
        "m40KF+yzMn1skyoxcTUGCQs8g3FgD2Ap3ZB5DekAo5wMmk4wimDO+U8QzI3SD07y2+07wlNWwI"
        "t8svnxgdxGkVbbhzY8i+RQ9DpSVpPbF7ykQxtKXkv/"
        "ahW3KjViiAH+ghvvIhkx4xYSIc9oSwVmAl5OctMEeWUwg8Istjqz"
        "8BZeTWbf41fbNhte7Y+YqZOwq1Sd0DbvYAD9NOZK9vlfuac0598HY+"
        "vtSBczUiKERHv1yRbcaQtZFh5wtiRrN04BLUTD21"
        "MycBX5jYchHjPY/wIDAQAB"};
    Verifier verifier(resolver);
    verifier.SetClock([now] { return now; });
    return verifier.Verify(base::Context::Background(), message);
  }
};

TEST_F(DKIMVerifyDkimpyData, RFC6376ExampleMessages) {
  // Results keep header order: the ed25519 signature comes first and yields permerror, the
  // rsa-sha256 one second and passes.
  auto both = verify(dkimpyData("rfc6376.signed.msg"), kSigned + 3600);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(VerdictText(both[0].Result), "permerror");
  EXPECT_EQ(both[0].Reason, "unsupported algorithm ed25519-sha256");
  EXPECT_EQ(both[0].Selector, "brisbane");
  EXPECT_EQ(VerdictText(both[1].Result), "pass") << both[1].Reason;
  EXPECT_EQ(both[1].Domain, "football.example.com");
  EXPECT_EQ(both[1].Selector, "test");

  auto rsa = verify(dkimpyData("rfc6376.signed.rsa.msg"), kSigned + 3600);
  ASSERT_EQ(rsa.size(), 1u);
  EXPECT_EQ(VerdictText(rsa[0].Result), "pass") << rsa[0].Reason;

  // Today the same signature is years old.
  auto old = verify(dkimpyData("rfc6376.signed.rsa.msg"), kNow);
  EXPECT_EQ(VerdictText(old[0].Result), "fail");
  EXPECT_EQ(old[0].Reason, "signature expired");

  // The unsigned original has no signature at all.
  EXPECT_EQ(VerdictText(verify(dkimpyData("rfc6376.msg"), kNow)[0].Result), "none");

  // A body changed after signing.
  std::string altered = dkimpyData("rfc6376.signed.rsa.msg");
  // "hungry" is in the body, so the signed headers still match but the body hash does not.
  altered.replace(altered.find("hungry"), 6, "thirsty");
  auto changed = verify(altered, kSigned + 3600);
  EXPECT_EQ(VerdictText(changed[0].Result), "fail");
  EXPECT_EQ(changed[0].Reason, "body hash mismatch");
}

TEST_F(DKIMVerifyDkimpyData, KeyRecordVariants) {
  struct Case {
    std::string record, result, reason;
  };
  const std::vector<Case> cases = {
      {"test.txt", "pass", ""},
      {"test2.txt", "pass", ""},                                               // k= left out
      {"test_bad.txt", "permerror", "no valid DKIM key in DNS"},               // DER cut short
      {"2048_testkey_wo_markers.pub.txt", "fail", "signature verify failed"},  // another key
      // Only p= is read: a bad v= or k= in the record does not matter here.
      {"badversion.txt", "pass", ""},
      {"badk.txt", "pass", ""},
  };
  const std::string message = dkimpyData("rfc6376.signed.rsa.msg");
  for (const Case& c : cases) {
    auto results = verify(message, kSigned + 3600, dkimpyData(c.record));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(VerdictText(results[0].Result), c.result) << c.record;
    EXPECT_EQ(results[0].Reason, c.reason) << c.record;
  }
}

TEST_F(DKIMVerifyDkimpyData, DegenerateFoldingFromTheWild) {
  // Tab-folded relaxed/relaxed signature without t=, b= with a space inside.
  auto results = verify(dkimpyData("test2.message"), kNow);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(VerdictText(results[0].Result), "pass") << results[0].Reason;
  EXPECT_EQ(results[0].Domain, "gmail.com");
}

TEST_F(DKIMVerifyDkimpyData, MessagesSignedWithDkimpysTestKeys) {
  // PKCS#1 and PKCS#8 imports of the same 2048-bit key, checked against the
  // SPKI record (pass) and the bare RSAPublicKey record dkimpy also accepts.
  for (const std::string keyFile : {"2048_testkey.key", "2048_testkey_PKCS8.key"}) {
    // The same key in PKCS#1 and PKCS#8 PEM, each signed at kNow and checked against its own SPKI
    // record.
    auto key = NewKeyFromPEM(dkimpyData(keyFile), "football.example.com", "test");
    ASSERT_TRUE(key.has_value()) << keyFile;
    auto signedMessage = signMessage(dkimpyData("rfc6376.msg"), *key, kNow);
    ASSERT_TRUE(signedMessage.has_value());
    const std::string spki = keyFile == "2048_testkey.key" ? "2048_testkey_wo_markers.pub.txt"
                                                           : "2048_testkey_PKCS8.key.pub.txt";
    EXPECT_EQ(VerdictText(verify(*signedMessage, kNow, dkimpyData(spki))[0].Result), "pass")
        << keyFile;
  }
  auto key = NewKeyFromPEM(dkimpyData("2048_testkey.key"), "football.example.com", "test");
  auto signedMessage = signMessage(dkimpyData("rfc6376.msg"), *key, kNow);
  // The record holding a bare RSAPublicKey is refused, like the PKCS#1 case above: p= has to hold
  // SPKI.
  auto bare = verify(*signedMessage, kNow, dkimpyData("2048_testkey_wo_markers.pub.rsa.txt"));
  EXPECT_EQ(VerdictText(bare[0].Result), "permerror");
  EXPECT_EQ(bare[0].Reason, "no valid DKIM key in DNS");
}

TEST(DKIMPlatformResolver, LookupFailuresOfTheSystemResolverBecomeTemperror) {
  // A loopback port nobody listens on: the query is refused at once.
  auto system = dns::SystemResolver::ForServers({"127.0.0.1:9"});
  ASSERT_TRUE(system.has_value()) << system.error().Message();
  // Wraps *system as the Resolver this package consumes; the verifier keeps its system clock.
  Verifier verifier(std::make_shared<dns::TXTOver<Resolver>>(*system));
  // Signed at the current wall-clock time, because this verifier reads the real clock.
  auto signedMessage = signMessage(kMessage, sharedKey(), std::time(nullptr));
  ASSERT_TRUE(signedMessage.has_value());
  // The 5-second context bounds the lookup; the failure must surface as temperror carrying the
  // same "DNS lookup <name>: " prefix the fake-resolver timeout gets.
  auto results = verifier.Verify(base::Context::Background().WithTimeout(std::chrono::seconds(5)),
                                 *signedMessage);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(VerdictText(results[0].Result), "temperror");
  ASSERT_TRUE(results[0].Error.has_value());
  EXPECT_TRUE(results[0].Error->Message().starts_with("DNS lookup sel._domainkey.example.test: "))
      << results[0].Error->Message();
}

}  // namespace
}  // namespace dkim
