/*
 * Checks that ReceivedField lays out and sanitises the field, that the hop limit counts only
 * header Received fields, and how HeaderFieldValues finds and unfolds the fields of one name. A
 * single fixed time keeps the date part of every expected field identical.
 */
#include "internal/smtpd/trace.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/smtpd/header_fields.h"

namespace smtpd {
namespace {

// Sun, 13 Dec 2026 02:16:11 +0000
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797128171));

// The cases cover IPv4 and IPv6 literals, each protocol suffix, the rule that only a single
// recipient is named, sanitising of client text, and hiding the client.
TEST(Trace, ReceivedField) {
  const std::vector<std::string> one = {"Bob@Local.Test"};
  const std::vector<std::string> two = {"bob@local.test", "carol@remote.test"};
  struct Case {
    std::string label;
    TraceInfo trace;
    std::vector<std::string> rcpts;
    std::string field;
  } cases[] = {
      {"plain, one recipient",
       {"client.test", "192.0.2.1", "mx.local.test", false, false},
       one,
       "Received: from client.test ([192.0.2.1])\r\n\tby mx.local.test with ESMTP\r\n"
       "\tfor <Bob@Local.Test>; Sun, 13 Dec 2026 02:16:11 +0000\r\n"},
      {"TLS, two recipients",
       {"client.test", "2001:db8::1", "mx.local.test", true, false},
       two,
       "Received: from client.test ([IPv6:2001:db8::1])\r\n\tby mx.local.test with ESMTPS; "
       "Sun, 13 Dec 2026 02:16:11 +0000\r\n"},
      {"TLS and login",
       {"[192.0.2.7]", "192.0.2.7", "mail.local.test", true, true},
       one,
       "Received: from [192.0.2.7] ([192.0.2.7])\r\n\tby mail.local.test with ESMTPSA\r\n"
       "\tfor <Bob@Local.Test>; Sun, 13 Dec 2026 02:16:11 +0000\r\n"},
      {"a hostile HELO name",
       {"evil (x); \"y\"\t<z>\\", "192.0.2.1", "mx.local.test", false, false},
       two,
       "Received: from evil__x___\"y\"__z__ ([192.0.2.1])\r\n\tby mx.local.test with ESMTP; "
       "Sun, 13 Dec 2026 02:16:11 +0000\r\n"},
      {"login with the client hidden",
       {"laptop.home.test", "192.0.2.7", "mail.local.test", true, true, true},
       one,
       "Received: by mail.local.test with ESMTPSA\r\n"
       "\tfor <Bob@Local.Test>; Sun, 13 Dec 2026 02:16:11 +0000\r\n"},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(ReceivedField(item.trace, item.rcpts, kNow), item.field) << item.label;
  }
}

// Builds count folded Received fields, then a Subject, the blank line and a body line that begins
// like a Received field but must not be counted. Passing a different name lets the same layout
// test case and spacing variants.
std::string WithReceived(size_t count, std::string_view name = "Received") {
  std::string message;
  for (size_t i = 0; i < count; ++i) {
    message += fmt::format("{}: from h{} ([192.0.2.1])\r\n\tby x.test; date\r\n", name, i);
  }
  return message + "Subject: hi\r\n\r\nReceived: in the body does not count\r\n";
}

// The cases are: 100 fields accepted, 101 refused, the name matched in any case with a space
// before the colon, bare-LF line ends that still find the header's end (2 fields, not 3), and
// names that merely contain "Received" being ignored.
TEST(Trace, HopLimit) {
  struct Case {
    std::string label;
    std::string message;
    size_t count;
    bool refused;
  } cases[] = {
      {"none", "Subject: hi\r\n\r\nbody\r\n", 0, false},
      {"at the limit", WithReceived(100), 100, false},
      {"one over", WithReceived(101), 101, true},
      {"any letter case, space before the colon", WithReceived(101, "rECEIVED "), 101, true},
      {"LF line ends", "Received: a\nReceived: b\n\nReceived: c\n", 2, false},
      {"look-alike names", "X-Received: a\r\nReceived-SPF: b\r\n\r\n", 0, false},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(CountReceivedFields(item.message), item.count) << item.label;
    auto refusal = HopLimitRefusal(item.message);
    ASSERT_EQ(refusal.has_value(), item.refused) << item.label;
    if (refusal) {
      EXPECT_EQ(refusal->code, 554);
      EXPECT_EQ(refusal->enhanced, (EnhancedCode{5, 4, 6}));
      EXPECT_EQ(refusal->message, "too many hops");
    }
  }
}

TEST(HeaderFields, ValuesOfOneNameUnfolded) {
  const std::string message =
      "Subject: x\r\nFROM : Boss\r\n <ceo@example.test>\r\nX-From: no\r\nfrom: second@x.test\r\n"
      " from: a continuation line\r\n\r\nFrom: in the body\r\n";
  EXPECT_THAT(
      HeaderFieldValues(message, "from"),
      ::testing::ElementsAre("Boss <ceo@example.test>", "second@x.test from: a continuation line"));
  EXPECT_THAT(HeaderFieldValues(message, "sender"), ::testing::IsEmpty());
  // A message that opens with a blank line has an empty header, so nothing after that line is a
  // field.
  EXPECT_THAT(HeaderFieldValues("\r\nFrom: a@b.test\r\n", "from"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace smtpd
