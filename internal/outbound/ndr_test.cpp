/*
 * Tests the NDR text helpers on small inputs, then composeNDR as a whole. ExactLayout finds the
 * random Message-ID and boundary in the report first, then compares every line with the expected
 * layout. MissingFieldsAndBareLineFeeds covers a message with no Subject or Message-ID and one
 * with LF-only line ends.
 */
#include "internal/outbound/ndr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/maildate.h"
#include "internal/base/text.h"

namespace outbound {
namespace {

using testing::MatchesRegex;

// The cases show that CRLF CRLF is looked for first and LF LF second. With no blank line, the
// whole input comes back, its trailing CRLF included; empty input gives empty output.
TEST(NdrTextTest, OriginalHeaders) {
  const std::pair<std::string, std::string> cases[] = {
      {"A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore", "A: 1\r\nB: 2"},
      {"A: 1\nB: 2\n\nbody", "A: 1\nB: 2"},
      {"A: 1\r\nB: 2\r\n", "A: 1\r\nB: 2\r\n"},  // no blank line: the whole message
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(originalHeaders(in), want) << in;
}

TEST(NdrTextTest, HeaderValue) {
  // The block holds a name with a space before its colon, a value that contains a colon, and a
  // line starting with a space that merely looks like Subject. It also has a later duplicate
  // Subject, a line without a colon, and a last field with no line end.
  const std::string block =
      "Received: from x\r\n\tby y\r\nsubject :  Hi there  \r\nX-Note: a: b\r\n"
      " Subject: folded-looking\r\nSubject: second\r\nNo colon line\r\nMessage-ID: <id@x>";
  // Only the first Subject counts; the space before its colon still matches, and the value is
  // trimmed.
  EXPECT_EQ(headerValue(block, "Subject"), "Hi there");
  EXPECT_EQ(headerValue(block, "x-note"), "a: b");
  EXPECT_EQ(headerValue(block, "MESSAGE-ID"), "<id@x>");
  // The "\tby y" continuation line is not appended to the value.
  EXPECT_EQ(headerValue(block, "Received"), "from x");  // continuation not joined
  EXPECT_EQ(headerValue(block, "Date"), "");
}

TEST(NdrTextTest, SingleLine) {
  // CRLF and LF each become one space, the run of three spaces collapses to one, and the trailing
  // LF is trimmed away.
  EXPECT_EQ(singleLine("550-5.1.1 one\r\n550 5.1.1   two\n"), "550-5.1.1 one 550 5.1.1 two");
  EXPECT_EQ(singleLine("  \t\r\n "), "");
  EXPECT_EQ(singleLine("plain"), "plain");
}

TEST(NdrTextTest, RandomHexAndDates) {
  EXPECT_THAT(randomHex(12), MatchesRegex("[0-9a-f]{24}"));
  // Two draws of 16 random bytes are not expected to repeat.
  EXPECT_NE(randomHex(16), randomHex(16));
  EXPECT_EQ(base::MailDateUTC(store::Time(std::chrono::seconds(1906545600))),
            "Sat, 01 Jun 2030 12:00:00 +0000");
  EXPECT_EQ(base::MailDateUTC(store::Time(std::chrono::seconds(0))),
            "Thu, 01 Jan 1970 00:00:00 +0000");
}

// The report, line by line, with the three random values found first.
TEST(ComposeNDRTest, ExactLayout) {
  Queued row;
  row.EnvFrom = "alice@one.test";
  row.EnvTo = "bob@far.test";
  // Six earlier tries are stored and the report below says 7, counting the try that failed.
  row.Attempts = 6;
  // CreatedAt is 86400 seconds before now and appears as the report's Arrival-Date.
  row.CreatedAt = store::Time(std::chrono::seconds(1906459200));  // a day earlier
  row.RawMessage =
      "From: alice@one.test\r\nSubject: Plans\r\nMessage-ID: <m1@one.test>\r\n\r\nbody\r\n";
  const std::string report = composeNDR(row, "RCPT TO: 550-no\r\n550 such user", "mx.out.example",
                                        store::Time(std::chrono::seconds(1906545600)));

  const std::vector<std::string> lines = base::Split(report, '\n');
  // Splitting on LF leaves each CR at the end of its piece, and the final CRLF leaves one empty
  // piece after it: 38 lines make 39 pieces.
  ASSERT_EQ(lines.size(), 39u);  // 38 lines, each ending in CRLF, then nothing
  EXPECT_EQ(lines.back(), "");
  for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_TRUE(lines[i].ends_with('\r')) << i;
  std::vector<std::string> got;
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    got.push_back(lines[i].substr(0, lines[i].size() - 1));

  // 12 random bytes give 24 hex digits, followed by "-ndr@" and the local host.
  ASSERT_THAT(got[4], MatchesRegex("Message-ID: <[0-9a-f]{24}-ndr@mx\\.out\\.example>"));
  ASSERT_THAT(got[9], MatchesRegex("\tboundary=\"[0-9a-f]{32}\""));
  // The tab, "boundary", "=" and the quote take 11 characters, so characters 11 to 42 are the 32
  // hex digits.
  const std::string boundary = got[9].substr(11, 32);
  // The reason passes through singleLine, and only the failed message's header block is copied;
  // its body is left out.
  const std::vector<std::string> want = {
      "From: Mail Delivery Subsystem <mailer-daemon@mx.out.example>",
      "To: alice@one.test",
      "Subject: Delivery Status Notification (Failure)",
      "Date: Sat, 01 Jun 2030 12:00:00 +0000",
      got[4],
      "Auto-Submitted: auto-replied",
      "Precedence: bulk",
      "MIME-Version: 1.0",
      "Content-Type: multipart/report; report-type=delivery-status;",
      "\tboundary=\"" + boundary + "\"",
      "",
      "This is an automatically generated Delivery Status Notification.",
      "",
      "Delivery to the following recipient failed permanently:",
      "",
      "   Recipient: bob@far.test",
      "   Last error: RCPT TO: 550-no 550 such user",
      "   Attempts: 7",
      "   Original Subject: Plans",
      "   Original Message-ID: <m1@one.test>",
      "",
      "--" + boundary,
      "Content-Type: message/delivery-status",
      "",
      "Reporting-MTA: dns; mx.out.example",
      "Arrival-Date: Fri, 31 May 2030 12:00:00 +0000",
      "Final-Recipient: rfc822; bob@far.test",
      "Action: failed",
      "Status: 5.0.0",
      "Last-Attempt-Date: Sat, 01 Jun 2030 12:00:00 +0000",
      "",
      "--" + boundary,
      "Content-Type: text/rfc822-headers",
      "",
      "From: alice@one.test",
      "Subject: Plans",
      "Message-ID: <m1@one.test>",
      "--" + boundary + "--",
  };
  EXPECT_EQ(got, want);
}

TEST(ComposeNDRTest, MissingFieldsAndBareLineFeeds) {
  Queued row;
  row.EnvFrom = "a@b.test";
  row.EnvTo = "c@d.test";
  row.RawMessage = "From: a@b.test\nX: y\n\nbody\n";
  // The default time and a one-letter host are enough here, because only the field lines are
  // checked.
  const std::string report = composeNDR(row, "x", "h", store::Time{});
  EXPECT_NE(report.find("\r\n   Original Subject: \r\n"), std::string::npos);
  EXPECT_NE(report.find("\r\n   Original Message-ID: (none)\r\n"), std::string::npos);
  // The LF header block is copied as stored, then CRLF, then the closing boundary.
  EXPECT_NE(report.find("\r\n\r\nFrom: a@b.test\nX: y\r\n--"), std::string::npos);
  // Attempts is left at its default, and the report still counts the failing try as 1.
  EXPECT_NE(report.find("   Attempts: 1\r\n"), std::string::npos);

  // A header block that already ends in LF gets no extra line end.
  row.RawMessage = "From: a@b.test\r\n";
  // Without a blank line the whole message is the header block; it already ends in CRLF, so the
  // boundary follows directly.
  const std::string whole = composeNDR(row, "x", "h", store::Time{});
  EXPECT_NE(whole.find("\r\n\r\nFrom: a@b.test\r\n--"), std::string::npos);
}

}  // namespace
}  // namespace outbound
