/*
 * Tests the three parsers of MTA-STS texts against hand-written inputs: whole policy documents,
 * the "_mta-sts" TXT records (through RecordID), and host-to-pattern matching. Every refusal case
 * checks only that the error message contains a given phrase, so the parser's wording can grow
 * without breaking these tests, but the quoted phrases must stay in its messages.
 */
#include "internal/mtasts/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mtasts {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

TEST(PolicyTest, ParsesWellFormedPolicies) {
  // CRLF line ends throughout and a mixed-case mx value, which ParsePolicy must lower-case on the
  // way in.
  auto p = ParsePolicy(
      "version: STSv1\r\nmode: enforce\r\nmx: mail.Example.com\r\nmx: *.example.net\r\n"
      "max_age: 604800\r\n");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->mode, Mode::kEnforce);
  // Patterns keep the order they were served in, so ElementsAre can check both order and
  // lower-casing.
  EXPECT_THAT(p->mx, ElementsAre("mail.example.com", "*.example.net"));
  EXPECT_EQ(p->max_age, 604800);

  // LF line ends, no final line end, blanks after the colon, any order,
  // an extension field.
  auto q = ParsePolicy(
      "mode:testing\nmax_age:\t86400\nx-note: made by hand\nmx: mx.a.test\n"
      "version: STSv1");
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->mode, Mode::kTesting);
  EXPECT_THAT(q->mx, ElementsAre("mx.a.test"));

  // Mode none needs no mx line, and max_age 0 is accepted, so the lower bound of max_age is
  // inclusive.
  auto none = ParsePolicy("version: STSv1\nmode: none\nmax_age: 0\n");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->mode, Mode::kNone);
  EXPECT_TRUE(none->mx.empty());
}

TEST(PolicyTest, RefusesWhatTheGrammarDoesNot) {
  // Holds the mode, mx and max_age lines of a valid policy, so each case that prepends its own
  // lines breaks exactly one rule; duplicates of mode or mx then come from the prefix plus this
  // tail.
  const std::string good_rest = "mode: enforce\nmx: mx.a.test\nmax_age: 86400\n";
  // Each case's text pairs with a phrase its error must contain. "Version" with a capital is an
  // unknown key and is skipped, so it fails as "no version"; "stsv1" fails because the value is
  // case-sensitive; 31557601 is kMaxMaxAge plus one; 12345678901 is beyond what a 32-bit integer
  // holds; "*.*.a.test" has more than one wildcard label; an empty "mx:" fails on its value before
  // any pattern check; the last case appends kMaxPolicyBytes of '#' to a valid document, so the
  // whole is over the size limit.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"mode: enforce\nmx: mx.a.test\nmax_age: 86400\n", "no version"},
      {"version: STSv2\n" + good_rest, "version is not STSv1"},
      {"version: stsv1\n" + good_rest, "version is not STSv1"},
      {"Version: STSv1\n" + good_rest, "no version"},  // names are case-sensitive
      {"version: STSv1\nversion: STSv1\n" + good_rest, "second version"},
      {"version: STSv1\nmx: mx.a.test\nmax_age: 86400\n", "no mode"},
      {"version: STSv1\nmode: Enforce\nmx: mx.a.test\nmax_age: 1\n", "unknown mode"},
      {"version: STSv1\nmode: enforce\nmode: none\nmx: mx.a.test\nmax_age: 1\n", "second mode"},
      {"version: STSv1\nmode: enforce\nmx: mx.a.test\n", "no max_age"},
      {"version: STSv1\nmode: enforce\nmx: mx.a.test\nmax_age: 31557601\n", "bad max_age"},
      {"version: STSv1\nmode: enforce\nmx: mx.a.test\nmax_age: 12345678901\n", "bad max_age"},
      {"version: STSv1\nmode: enforce\nmx: mx.a.test\nmax_age: -1\n", "bad max_age"},
      {"version: STSv1\nmode: enforce\nmx: mx.a.test\nmax_age: 1d\n", "bad max_age"},
      {"version: STSv1\nmode: enforce\nmax_age: 86400\n", "no mx"},
      {"version: STSv1\nmode: testing\nmax_age: 86400\n", "no mx"},
      {"version: STSv1\nmx: *.*.a.test\n" + good_rest, "bad mx pattern"},
      {"version: STSv1\nmx: mx..a.test\n" + good_rest, "bad mx pattern"},
      {"version: STSv1\nmx: mx.a.test/x\n" + good_rest, "bad mx pattern"},
      {"version: STSv1\nmx: -mx.a.test\n" + good_rest, "bad mx pattern"},
      {"version: STSv1\nmx:\n" + good_rest, "bad value"},
      {"version: STSv1\n\n" + good_rest, "empty line"},
      {"version STSv1\n" + good_rest, "no \":\""},
      {"version: STSv1\n-x: y\n" + good_rest, "bad field name"},
      {"version: STSv1\nx y: z\n" + good_rest, "bad field name"},
      {"version: STSv1\nnote: bell\a\n" + good_rest, "bad value"},
      {"<html>\n" + good_rest, "no \":\""},
      {"version: STSv1\n" + good_rest + std::string(kMaxPolicyBytes, '#'), "larger than 64 KiB"},
  };
  // Every case must fail; streaming c.text into the failure message shows which input got through.
  for (const auto& c : cases) {
    auto p = ParsePolicy(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_THAT(p.error().Message(), HasSubstr(c.error)) << c.text;
  }
}

// Drives RecordID with whole lists of TXT answers, since that is what the resolver passes it.
// not_found separates "no record of ours" (kNotFound, which ForDomain leaves unreported) from "a
// record that is ours but unusable", which ForDomain reports as an error. "v=STSv10" and "id=a;
// v=STSv1" count as no record of ours, not as broken ones; two STSv1 records, a missing or empty
// id, a dash, 33 characters, a repeated id, an empty field or a field without "=" are all errors
// of the second kind.
TEST(PolicyTest, RecordIDs) {
  struct Case {
    std::vector<std::string> records;
    std::string id;  // empty: no usable record
    bool not_found;  // no record of ours at all
  } cases[] = {
      {{"v=STSv1; id=20160831085700Z;"}, "20160831085700Z", false},
      {{"v=STSv1;id=abc"}, "abc", false},
      {{"v=STSv1; id=abc; ext=value"}, "abc", false},
      {{"v=spf1 -all", "v=STSv1; id=x1"}, "x1", false},
      {{}, "", true},
      {{"v=spf1 -all"}, "", true},
      {{"v=STSv10; id=x"}, "", true},
      {{"v=STSv1; id=a", "v=STSv1; id=b"}, "", false},  // two: none is ours to pick
      {{"v=STSv1"}, "", false},
      {{"v=STSv1; id="}, "", false},
      {{"v=STSv1; id=has-dash"}, "", false},
      {{"v=STSv1; id=" + std::string(33, 'a')}, "", false},
      {{"v=STSv1; id=a; id=b"}, "", false},
      {{"v=STSv1; id=a;; "}, "", false},
      {{"v=STSv1; id=a; bad"}, "", false},
      {{"id=a; v=STSv1"}, "", true},
  };
  for (const auto& c : cases) {
    auto id = RecordID(c.records);
    // The last record is the one under test in each case, so naming it in the trace tells apart
    // failing cases that share a loop.
    SCOPED_TRACE(c.records.empty() ? "(none)" : c.records.back());
    // An empty expected id means the case must fail; the error kind is then checked instead of the
    // value.
    if (!c.id.empty()) {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(*id, c.id);
      continue;
    }
    ASSERT_FALSE(id);
    // The kind check alone, not the message, decides between the two failures, because ForDomain
    // branches on exactly this kind.
    EXPECT_EQ(id.error().Is(base::ErrorKind::kNotFound), c.not_found) << id.error().Message();
  }
}

// The wildcard stands for exactly one non-empty label, joined to the rest at a dot. "example.com",
// "a.b.example.com" and ".example.com" have zero, two and one empty label in front, while
// "mx1.other-example.com" and "mx1example.com" end in the right text but not at a label boundary.
// The host side may have any case and one trailing dot.
TEST(PolicyTest, MXPatterns) {
  struct Case {
    std::string pattern, host;
    bool match;
  } cases[] = {
      {"mail.example.com", "mail.example.com", true},
      {"mail.example.com", "MAIL.Example.COM.", true},
      {"mail.example.com", "mail2.example.com", false},
      {"*.example.com", "mx1.example.com", true},
      {"*.example.com", "MX1.example.com.", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.b.example.com", false},
      {"*.example.com", "mx1.other-example.com", false},
      {"*.example.com", "mx1example.com", false},
      {"*.example.com", ".example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesMX(c.pattern, c.host), c.match) << c.pattern << " " << c.host;
  }
  // AllowsMX is true when any one pattern matches: "mx.b.test" matches only the wildcard
  // "*.b.test", and "mx.c.test" matches neither.
  Policy p{.mode = Mode::kEnforce, .mx = {"a.test", "*.b.test"}, .max_age = 1};
  EXPECT_TRUE(AllowsMX(p, "mx.b.test"));
  EXPECT_FALSE(AllowsMX(p, "mx.c.test"));
}

}  // namespace
}  // namespace mtasts
