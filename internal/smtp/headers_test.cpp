#include "internal/smtp/headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace smtp {
namespace {

using std::chrono::system_clock;

// Sun, 13 Dec 2026 02:16:11 UTC and a few nanoseconds.
const system_clock::time_point kNow =
    system_clock::time_point(std::chrono::nanoseconds(1797128171000000123LL));

TEST(Headers, SplitAndFind) {
  EXPECT_EQ(splitHeaders("A: 1\r\n\r\nbody\n\nmore").body, "body\n\nmore");
  EXPECT_EQ(splitHeaders("A: 1\n\nbody\r\n\r\n").header, "A: 1\n\nbody");
  EXPECT_FALSE(splitHeaders("A: 1\r\nB: 2\r\n").separated);
  // A leading blank line: no fields, all body.
  for (std::string_view in : {"\r\nDate: x\r\n\r\nb", "\nDate: x\n\nb"}) {
    const HeaderSplit split = splitHeaders(in);
    EXPECT_TRUE(split.separated && split.header.empty()) << in;
    EXPECT_EQ(split.body, in.substr(in.find('D'))) << in;
  }

  EXPECT_TRUE(hasHeader("Subject: x\r\nDATE : now", "date"));
  EXPECT_TRUE(hasHeader("message-ID: <a@b>", "message-id"));
  EXPECT_FALSE(hasHeader("Subject: x\r\n Date: folded", "date"));
  EXPECT_FALSE(hasHeader("Subject: x\r\n\tDate: folded", "date"));
  EXPECT_FALSE(hasHeader("Dated: no\r\nDate no colon", "date"));
}

TEST(Headers, DateAndMessageIDOnlyWhenMissing) {
  const std::string date = R"(Date: Sun, 13 Dec 2026 02:16:11 \+0000\r\n)";
  const std::string id = R"(Message-ID: <[0-9a-f]{32}\.1797128171000000123@mail\.test>\r\n)";
  struct Case {
    std::string in, pattern;  // pattern: the expected result as a regular expression
  } cases[] = {
      // Both present, in any case: byte for byte.
      {"date: x\r\nMESSAGE-ID: <y>\nSubject: s\n\nbody",
       R"(date: x\r\nMESSAGE-ID: <y>\nSubject: s\n\nbody)"},
      {"Subject: s\r\n\r\nbody\r\n", date + id + "Subject: s\r\n\r\nbody\r\n"},
      // LF LF becomes CRLF CRLF, LF line ends in the block stay.
      {"Subject: s\nTo: t\n\nbody\n", date + id + "Subject: s\nTo: t\r\n\r\nbody\n"},
      // No blank line: no body and none added.
      {"Subject: s", date + id + "Subject: s"},
      {"Date: d\r\n\r\nb", id + "Date: d\r\n\r\nb"},
      {"Message-Id: <m>\r\n\r\nb", date + "Message-Id: <m>\r\n\r\nb"},
      {"Subject: s\r\n Date: folded\r\n\r\nb", date + id + "Subject: s\r\n Date: folded\r\n\r\nb"},
      // No fields at all: a Date in the body does not count, and the added
      // fields must not turn the leading line end into a blank line above it.
      {"\r\nDate: x\r\n", date + id + "\r\nDate: x\r\n"},
      {"\nDate: x\n\nb", date + id + "\r\nDate: x\n\nb"},
  };
  for (const auto& item : cases) {
    const std::string out = ensureSubmissionHeaders(item.in, "mail.test", kNow);
    EXPECT_TRUE(std::regex_match(out, std::regex(item.pattern))) << item.in << "\n=> " << out;
  }
  // Each message gets its own id.
  EXPECT_NE(ensureSubmissionHeaders("a", "h", kNow), ensureSubmissionHeaders("a", "h", kNow));
}

TEST(Headers, DomainOfAddr) {
  EXPECT_EQ(domainOfAddr("Bob@Example.ORG"), "example.org");
  EXPECT_EQ(domainOfAddr("a@b@C.test"), "c.test");
  EXPECT_EQ(domainOfAddr("nobody"), "");
}

}  // namespace
}  // namespace smtp
