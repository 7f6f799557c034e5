/*
 * Tests the SRS signer through its public functions against a fixed clock, kNow. It checks hashFor
 * against fixed HMAC values, how New treats blank secrets and ages, how Forward normalises and
 * refuses input, and how Reverse handles secret rotation, case, the day window and malformed
 * addresses. Most tests use TestSigner and assert exact error messages, so a change in wording
 * fails them.
 */
#include "internal/srs/srs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>

namespace srs {
namespace {

using std::chrono::days;
using std::chrono::system_clock;

// Day 20000 (2024-10-04) at noon, so adding whole days never crosses into
// an unexpected day number.
const system_clock::time_point kNow =
    system_clock::time_point(days(20000)) + std::chrono::hours(12);

// A maximum age of 0 falls back to the 21-day default, and an empty previous secret is left out.
std::shared_ptr<const Signer> TestSigner(std::string previous = "") {
  return New("correct horse", previous, 0);
}

TEST(SRSHashTest, MatchesIndependentHMAC) {
  // Expected values computed with Python's hmac and base64 modules.
  EXPECT_EQ(*hashFor("correct horse", "00004e5a", "example.org", "alice", "lists.example.net"),
            "cCSb");
  // A MAC that cannot be made is an error, never a hash shared by every address.
  const char small = 'k';
  // A view of INT_MAX + 1 bytes over a single char. The test relies on hashFor refusing the key by
  // its size before any byte is read.
  const std::string_view oversized(&small, static_cast<size_t>(INT_MAX) + 1);
  EXPECT_FALSE(hashFor(oversized, "00004e5a", "example.org", "alice", "lists.example.net"));
  // Secrets are used exactly as configured, surrounding spaces included.
  EXPECT_EQ(*hashFor(" spaced ", "00004e5a", "example.org", "alice", "lists.example.net"), "HUHv");
  EXPECT_EQ(*hashFor("spaced", "00004e5a", "example.org", "alice", "lists.example.net"), "ft9o");
}

TEST(SRSNewTest, BlankSecretsAndDefaults) {
  EXPECT_EQ(New("", "prev", 5), nullptr);
  EXPECT_EQ(New(" \t ", "prev", 5), nullptr);

  // A previous secret made only of spaces is dropped, and age 0 means 21 days.
  auto one = New("cur", "   ", 0);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Secrets, std::vector<std::string>{"cur"});
  EXPECT_EQ(one->MaxAge, days(21));

  // The current secret keeps its surrounding spaces even though New trims it to test for
  // blankness.
  auto two = New(" cur ", "old", 3);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->Secrets, (std::vector<std::string>{" cur ", "old"}));
  EXPECT_EQ(two->MaxAge, days(3));
}

TEST(SRSForwardTest, RewritesLowerCasedAndReverses) {
  auto signer = TestSigner();
  auto rewritten = signer->Forward("  Alice@Example.ORG ", "Lists.Example.NET", kNow);
  ASSERT_TRUE(rewritten) << rewritten.error().Message();
  // "00004e20" is kNow's day number, 20000, in eight hex digits. The expected hash is recomputed
  // through hashFor from the lower-cased parts rather than written out.
  const std::string hash =
      *hashFor("correct horse", "00004e20", "example.org", "alice", "lists.example.net");
  EXPECT_EQ(*rewritten, "SRS0=" + hash + "=00004e20=example.org=alice@lists.example.net");
  EXPECT_TRUE(IsSRS(*rewritten));

  auto original = signer->Reverse(*rewritten, kNow);
  ASSERT_TRUE(original) << original.error().Message();
  EXPECT_EQ(*original, "alice@example.org");
}

TEST(SRSForwardTest, LocalPartWithEqualsSurvives) {
  auto signer = TestSigner();
  // The local part holds single and doubled '=' signs, which Reverse must rejoin exactly.
  auto rewritten = signer->Forward("a=b==c@example.org", "fwd.example", kNow);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(signer->Reverse(*rewritten, kNow).value_or("error"), "a=b==c@example.org");
}

TEST(SRSForwardTest, Refusals) {
  auto signer = TestSigner();
  struct Case {
    std::string sender, forward, want;
  };
  const std::vector<Case> cases = {
      {"", "fwd.example", "invalid address \"\""},
      {" user@ ", "fwd.example", "invalid address \" user@ \""},
      {"@example.org", "fwd.example", "invalid address \"@example.org\""},
      {"no-at-sign", "fwd.example", "invalid address \"no-at-sign\""},
      {"user@example.org", "  ", "empty forward domain"},
      // SRS0= (5) + hash (4) + = + 8 + = + 11 (example.org) + = = 31, so a
      // 34-character local part makes 65.
      {std::string(34, 'x') + "@example.org", "fwd.example",
       "rewritten address too long (65 chars)"},
  };
  // Each sender is echoed in the message as it was given, untrimmed and quoted.
  for (const Case& c : cases) {
    auto got = signer->Forward(c.sender, c.forward, kNow);
    ASSERT_FALSE(got) << c.sender;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // 33 characters make a rewritten local part of exactly 64, the largest that is accepted.
  EXPECT_TRUE(signer->Forward(std::string(33, 'x') + "@example.org", "fwd.example", kNow));
}

TEST(SRSReverseTest, SecretRotation) {
  auto old_signer = New("old secret", "", 0);
  auto rewritten = old_signer->Forward("bob@example.org", "fwd.example", kNow);
  ASSERT_TRUE(rewritten);

  // The rotated signer signs with the new secret but still reverses addresses made under the old
  // one, because Reverse tries the previous secret as well.
  auto rotated = New("new secret", "old secret", 0);
  EXPECT_EQ(rotated->Reverse(*rewritten, kNow).value_or("error"), "bob@example.org");

  // Neither secret signed the address, so every candidate hash differs.
  auto unrelated = New("new secret", "other secret", 0);
  auto got = unrelated->Reverse(*rewritten, kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "SRS signature mismatch");
}

TEST(SRSReverseTest, HashIsCaseSensitiveTagIsNot) {
  auto signer = TestSigner();
  const auto upper_hash = [](std::string address) {
    // Indices 5 to 8 are the four hash characters that follow "SRS0=".
    for (size_t i = 5; i < 9; ++i) address[i] = static_cast<char>(std::toupper(address[i]));
    return address;
  };
  // An address whose hash has a lower-case letter to change.
  std::string rewritten;
  // Steps back one day at a time until a hash contains a lower-case letter, since upper-casing an
  // all-digit or all-upper-case hash would change nothing. A different day gives a different hash.
  for (int day = 0; rewritten.empty(); ++day) {
    auto r = signer->Forward("carol@example.org", "fwd.example", kNow - days(day));
    ASSERT_TRUE(r);
    if (upper_hash(*r) != *r) rewritten = *r;
  }
  const std::string upper = upper_hash(rewritten);
  auto got = signer->Reverse(upper, kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "SRS signature mismatch");

  std::string lower_tag = rewritten;
  // Only the tag is lower-cased; Reverse compares the tag case-insensitively, so the address still
  // verifies.
  lower_tag.replace(0, 4, "srs0");
  EXPECT_TRUE(signer->Reverse(lower_tag, kNow));
}

TEST(SRSReverseTest, TimestampWindow) {
  auto signer = TestSigner();
  // "ok" or the error of reversing an address made at the given time.
  auto reverse_made_at = [&](system_clock::time_point made) -> std::string {
    auto r = signer->Forward("dave@example.org", "fwd.example", made);
    if (!r) return "forward: " + r.error().Message();
    auto back = signer->Reverse(*r, kNow);
    return back ? "ok" : back.error().Message();
  };
  // One day ahead is within the allowed limit; two days ahead is not.
  EXPECT_EQ(reverse_made_at(kNow + days(1)), "ok");  // tomorrow
  EXPECT_EQ(reverse_made_at(kNow + days(2)), "SRS timestamp from the future");
  // At 21 days the age equals the default MaxAge and still passes; 22 days is over it.
  EXPECT_EQ(reverse_made_at(kNow - days(21)), "ok");
  EXPECT_EQ(reverse_made_at(kNow - days(22)), "SRS address expired");

  // With a two-day maximum age, a three-day-old address is refused even though the signature is
  // good.
  auto short_lived = New("correct horse", "", 2);
  auto r = short_lived->Forward("dave@example.org", "fwd.example", kNow - days(3));
  ASSERT_TRUE(r);
  auto back = short_lived->Reverse(*r, kNow);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message(), "SRS address expired");
}

TEST(SRSReverseTest, MalformedAddresses) {
  auto signer = TestSigner();
  struct Case {
    std::string address, want;
  };
  // The cases follow the order of Reverse's checks. A missing '@' fails first, then fewer than
  // five pieces or a wrong tag, then an empty field, then the timestamp parse. The last case gets
  // past all of these and fails only at the hash comparison.
  const std::vector<Case> cases = {
      {"SRS0=abcd=00004e20=example.org=eve",
       "malformed SRS address \"SRS0=abcd=00004e20=example.org=eve\""},
      {"SRS0=abcd=00004e20=example.org@fwd",
       "not an SRS0 address \"SRS0=abcd=00004e20=example.org@fwd\""},
      {"SRS1=abcd=00004e20=example.org=eve@fwd",
       "not an SRS0 address \"SRS1=abcd=00004e20=example.org=eve@fwd\""},
      {"SRS0==00004e20=example.org=eve@fwd",
       "malformed SRS address \"SRS0==00004e20=example.org=eve@fwd\""},
      {"SRS0=abcd=00004e20==eve@fwd", "malformed SRS address \"SRS0=abcd=00004e20==eve@fwd\""},
      {"SRS0=abcd=00004e20=example.org=@fwd",
       "malformed SRS address \"SRS0=abcd=00004e20=example.org=@fwd\""},
      {"SRS0=abcd=zz=example.org=eve@fwd", "bad SRS timestamp \"zz\""},
      {"SRS0=abcd=100000000=example.org=eve@fwd", "bad SRS timestamp \"100000000\""},
      {"SRS0=abcd=-1=example.org=eve@fwd", "bad SRS timestamp \"-1\""},
      {"SRS0=abcd=00004E20=example.org=eve@fwd", "SRS signature mismatch"},
  };
  for (const Case& c : cases) {
    auto got = signer->Reverse(c.address, kNow);
    ASSERT_FALSE(got) << c.address;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(SRSSignerTest, WithoutSecretsRefusesBothWays) {
  // A default-built Signer has no secrets. The Reverse call also exercises the default now
  // argument.
  const Signer none;
  EXPECT_EQ(none.Forward("a@example.org", "fwd.example", kNow).error().Message(),
            "srs not configured");
  EXPECT_EQ(none.Reverse("SRS0=abcd=00004e20=example.org=a@fwd").error().Message(),
            "srs not configured");
}

TEST(IsSRSTest, Recognition) {
  // Nothing follows "SRS0=" before the '@', so the address is not recognised. Without an '@', as
  // in "srs0=abc", the whole string is taken as the local part.
  EXPECT_FALSE(IsSRS("SRS0=@fwd.example"));
  EXPECT_TRUE(IsSRS("SRS0=x@fwd.example"));
  EXPECT_TRUE(IsSRS("srs0=abc"));
  EXPECT_FALSE(IsSRS("SRS1=abcd@fwd.example"));
  EXPECT_FALSE(IsSRS("user@SRS0=abcd.example"));
  EXPECT_FALSE(IsSRS(""));
}

// The inputs reach different error paths, including an empty forward domain for Forward. "s3cr3t"
// is a substring of both secrets, so a leak of either one would be caught.
TEST(SRSSignerTest, SecretsStayOutOfErrors) {
  const std::string secret = "s3cr3t-value";
  auto signer = New(secret, "0ld-s3cr3t", 0);
  const std::vector<std::string> inputs = {
      "", "x", "SRS0=a=b=c=d@e", "SRS0=abcd=zz=example.org=eve@fwd", "SRS0=abcd=00004e20=x=y@z",
  };
  for (const std::string& in : inputs) {
    for (const auto& r : {signer->Reverse(in, kNow), signer->Forward(in, "", kNow)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().find("s3cr3t"), std::string::npos) << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace srs
