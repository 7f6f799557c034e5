// The signer: which headers it signs, the exact shape of the field it adds,
// what it leaves unchanged, and that what it signs verifies here.
#include "internal/dkim/sign.h"

#include <gtest/gtest.h>

#include "internal/dkim/fake_resolver_for_test.h"
#include "internal/dkim/shared_key_for_test.h"
#include "internal/dkim/verify.h"

namespace dkim {
namespace {

using testing::FakeResolver;
using testing::sharedKey;

// One fixed time serves as both the signature's t= and the verifier's clock, so the age check sees
// a signature exactly zero seconds old, and the expected field text can spell out t=1700000000.
constexpr int64_t kTime = 1700000000;

// The value of tag `name` in the first line of a signed message.
std::string signatureTag(const std::string& signedMessage, const std::string& name) {
  // signMessage puts the DKIM-Signature field first and never folds it, so the text up to the
  // first CRLF is the whole field; tags are read from after its first colon.
  const std::string field = signedMessage.substr(0, signedMessage.find("\r\n"));
  const auto tags = parseDKIMTags(field.substr(field.find(':') + 1));
  auto found = tags.find(name);
  // A missing tag gives "<absent>" rather than an empty string, so a failed comparison shows that
  // the tag was not there at all.
  return found == tags.end() ? "<absent>" : found->second;
}

// The fake resolver serves the shared key's record under sel._domainkey.example.test, matching the
// d= and s= of the key that sharedKey makes; pinning the clock to `now` keeps the t= checks
// deterministic.
std::vector<VerificationResult> verifyWithSharedKey(const std::string& message, int64_t now) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->records["sel._domainkey.example.test"] = {*DNSRecord(sharedKey())};
  Verifier verifier(resolver);
  verifier.SetClock([now] { return now; });
  return verifier.Verify(base::Context::Background(), message);
}

TEST(DKIMSign, SignedHeaderList) {
  struct Case {
    std::string headers, h;
  };
  // From, To, Cc, Subject and Reply-To are listed once more than they
  // occur, present or not; the others as often as they occur.
  const std::vector<Case> cases = {
      {"From: a@example.test\r\nSubject: s\r\nDate: d\r\n",
       "from:from:to:cc:subject:subject:date:reply-to"},
      {"X-Other: 1\r\nMessage-ID: <m@x>\r\n", "from:to:cc:subject:message-id:reply-to"},
      {"DATE: d\r\nto: b@example.test\r\nFrom: a\r\nFrom: c\r\nSubject: s\r\n",
       "from:from:from:to:to:cc:subject:subject:date:reply-to"},
      {"From: a@example.test\r\nTo: b@example.test\r\nCc: c@example.test\r\n"
       "Reply-To: r@example.test\r\nIn-Reply-To: <p@x>\r\nReferences: <o@x>\r\n"
       "References: <p@x>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n"
       "Content-Transfer-Encoding: 8bit\r\nMessage-ID: <m@x>\r\nReceived: from x\r\n"
       "X-Mailer: y\r\n",
       "from:from:to:to:cc:cc:subject:message-id:reply-to:reply-to:in-reply-to:references:"
       "references:mime-version:content-type:content-transfer-encoding"},
  };
  // Worked case: the first header has one From, one Subject and one Date, so from is 1+1, to is
  // 0+1, cc is 0+1, subject is 1+1, date is 1 and reply-to is 0+1. Names match case-insensitively,
  // so DATE and to count in the third case.
  for (const Case& c : cases) {
    auto signedMessage = signMessage(c.headers + "\r\nbody\r\n", sharedKey(), kTime);
    ASSERT_TRUE(signedMessage.has_value()) << signedMessage.error().Message();
    EXPECT_EQ(signatureTag(*signedMessage, "h"), c.h) << c.headers;
    auto results = verifyWithSharedKey(*signedMessage, kTime);
    // Each signed message carries exactly one DKIM-Signature, so the verifier returns exactly one
    // result.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(VerdictText(results[0].Result), "pass") << c.headers << results[0].Reason;
  }
}

// A signed message that gains a copy of a field a reader trusts, or a
// changed one, no longer verifies; fields we do not sign may come and go.
TEST(DKIMSign, AddedOrChangedFieldsBreakTheSignature) {
  const std::string message =
      "From: Alice <alice@example.test>\r\nTo: bob@example.org\r\nSubject: Invoice\r\n"
      "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nMessage-ID: <1@example.test>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPay to 1234.\r\n";
  auto signedMessage = signMessage(message, sharedKey(), kTime);
  ASSERT_TRUE(signedMessage.has_value()) << signedMessage.error().Message();
  // Inserting at this offset puts a field just after the DKIM-Signature line, ahead of every
  // original field.
  const size_t top = signedMessage->find("\r\n") + 2;  // below the DKIM-Signature field

  struct Case {
    std::string name, field;
    bool atTop;  // where the copy goes: first in the header or last
    std::string verdict;
  } cases[] = {
      {"Reply-To added", "Reply-To: mallory@evil.test\r\n", false, "fail"},
      {"Reply-To added on top", "Reply-To: mallory@evil.test\r\n", true, "fail"},
      {"Cc added", "Cc: mallory@evil.test\r\n", false, "fail"},
      {"second Subject", "Subject: Urgent: new bank details\r\n", true, "fail"},
      {"second Subject below", "Subject: Urgent: new bank details\r\n", false, "fail"},
      {"second From", "From: Boss <ceo@example.test>\r\n", true, "fail"},
      {"second To", "To: mallory@evil.test\r\n", false, "fail"},
      {"unsigned field added", "X-Spam-Score: 0\r\n", true, "pass"},
      {"Received added", "Received: from relay.example.org\r\n", true, "pass"},
  };
  for (const Case& c : cases) {
    std::string altered = *signedMessage;
    // When atTop is false, the insertion point is the start of the blank line, so the copy becomes
    // the last header field. Over-signed names have one more h= entry than the message had, so a
    // new copy fills that slot either way. X-Spam-Score and Received are not among the signed
    // names and change nothing.
    altered.insert(c.atTop ? top : altered.find("\r\n\r\n") + 2, c.field);
    auto results = verifyWithSharedKey(altered, kTime);
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(VerdictText(results[0].Result), c.verdict) << c.name << ": " << results[0].Reason;
  }

  struct Change {
    std::string from, to;
  } changes[] = {
      {"Message-ID: <1@example.test>", "Message-ID: <2@example.test>"},
      {"charset=utf-8", "charset=koi8-r"},
      {"MIME-Version: 1.0", "MIME-Version: 1.1"},
  };
  for (const Change& c : changes) {
    std::string altered = *signedMessage;
    // Each `from` string occurs once in the message. Each change alters the value of a signed
    // field (Message-ID, Content-Type or MIME-Version) rather than adding one.
    altered.replace(altered.find(c.from), c.from.size(), c.to);
    auto results = verifyWithSharedKey(altered, kTime);
    ASSERT_EQ(results.size(), 1u) << c.to;
    EXPECT_EQ(VerdictText(results[0].Result), "fail") << c.to;
  }
}

TEST(DKIMSign, FieldShapeAndRewrittenHeaderBlock) {
  // Trailing spaces and LF line ends in the body must survive untouched. The expected bh= is
  // computed from this body alone.
  const std::string body = "line one  \nline two\n\n";
  // The folded Subject counts as one field and keeps its fold. The line without a colon does not
  // appear in the expected output.
  const std::string message =
      "From: a@example.test\nSubject: folded\n\tsubject\nno colon line\nTo: b@example.test\n\n" +
      body;
  auto signedMessage = signMessage(message, sharedKey(), kTime);
  ASSERT_TRUE(signedMessage.has_value());

  const std::string prefix =
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.test; s=sel; t=1700000000; "
      "bh=" +
      relaxedBodyHash(body) + "; h=from:from:to:to:cc:subject:subject:reply-to; b=";
  ASSERT_TRUE(signedMessage->starts_with(prefix)) << *signedMessage;
  const size_t fieldEnd = signedMessage->find("\r\n");
  const std::string b = signedMessage->substr(prefix.size(), fieldEnd - prefix.size());
  // A 2048-bit key gives 256 signature bytes, and padded Base64 turns them into 4 × ceil(256/3) =
  // 344 characters.
  EXPECT_EQ(b.size(), 344u);  // 256 signature bytes in padded Base64, never folded
  // No whitespace, CR, LF or semicolon may appear inside b=, so the field stays on one line and
  // the tag parser reads it whole.
  EXPECT_EQ(b.find_first_of(" \t\r\n;"), std::string::npos);
  EXPECT_EQ(
      signedMessage->substr(fieldEnd + 2),
      "From: a@example.test\r\nSubject: folded\r\n\tsubject\r\nTo: b@example.test\r\n\r\n" + body);
  EXPECT_EQ(VerdictText(verifyWithSharedKey(*signedMessage, kTime)[0].Result), "pass");
}

TEST(DKIMSign, BodyOfALFMessageIsKeptEvenWithACRLFBlankLineInside) {
  // The header block ends at the first LF LF, so the later CRLF CRLF and the "Hello:" line stay in
  // the body. The h= list shows that "Hello" was not taken as a header field.
  const std::string body = "Hello: world\r\n\r\nmore\n";
  auto signedMessage =
      signMessage("From: a@example.test\nTo: b@example.org\n\n" + body, sharedKey(), kTime);
  ASSERT_TRUE(signedMessage.has_value());
  EXPECT_TRUE(signedMessage->ends_with("\r\nTo: b@example.org\r\n\r\n" + body)) << *signedMessage;
  EXPECT_EQ(signatureTag(*signedMessage, "h"), "from:from:to:to:cc:subject:reply-to");
}

TEST(DKIMSign, MessageWithoutSeparatorIsAnError) {
  // Without a blank line there is no body, and signMessage returns the error from splitting the
  // message.
  auto signedMessage = signMessage("From: a@example.test\r\n", sharedKey(), kTime);
  ASSERT_FALSE(signedMessage.has_value());
  EXPECT_EQ(signedMessage.error().Message(), "malformed message: no header/body separator");
}

TEST(DKIMSign, SignerPicksTheDomainAfterTheLastAtAndLeavesUnsignableMailAlone) {
  const std::string message = "From: a@example.test\r\n\r\nhi\r\n";
  std::vector<std::string> asked;
  // The lookup records every domain it is asked for. It returns the key for example.test, an error
  // for broken.test and no key for anything else.
  Signer signer{[&](std::string_view domain) -> base::Result<std::optional<Key>> {
    asked.emplace_back(domain);
    if (domain == "example.test") return sharedKey();
    if (domain == "broken.test") return base::Fail("dkim key lookup: disk on fire");
    return std::nullopt;
  }};

  // "no-at-sign" and "user@" yield an empty domain and return before any lookup. Only nokey.test
  // reaches the lookup, which finds no key, so the message comes back unchanged.
  for (const std::string address : {"no-at-sign", "user@", "a@nokey.test"}) {
    auto out = signer.Sign(message, address);
    ASSERT_TRUE(out.has_value()) << address;
    EXPECT_EQ(*out, message) << address;
  }
  EXPECT_EQ(asked, std::vector<std::string>{"nokey.test"});

  auto failed = signer.Sign(message, "x@broken.test");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "dkim key lookup: disk on fire");

  // The quoted local part contains its own "@". Sign takes the text after the last one and
  // lowercases it to example.test.
  auto signedMessage = signer.Sign(message, "\"odd@local\"@Example.TEST");
  ASSERT_TRUE(signedMessage.has_value());
  EXPECT_EQ(asked.back(), "example.test");
  EXPECT_TRUE(signedMessage->starts_with("DKIM-Signature: v=1; a=rsa-sha256;"));
  // Sign stamps t= from the real clock, so the verifier's clock is set to that same t= value.
  EXPECT_EQ(VerdictText(verifyWithSharedKey(*signedMessage,
                                            std::stoll(signatureTag(*signedMessage, "t")))[0]
                            .Result),
            "pass");

  // A default Signer has no lookup function, so it returns the message unchanged without signing.
  Signer withoutLookup;
  EXPECT_EQ(*withoutLookup.Sign(message, "a@example.test"), message);
}

}  // namespace
}  // namespace dkim
