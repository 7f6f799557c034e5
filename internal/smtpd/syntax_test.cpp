/*
 * Checks the SMTP syntax helpers, the enhanced status codes and session errors, the PLAIN exchange
 * and the string data reader, each against inputs it must accept or refuse. Table cases pair an
 * input with its expected result, and each check reports the failing input.
 */
#include "internal/smtpd/syntax.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/smtpd/errors.h"
#include "internal/smtpd/sasl.h"

namespace smtpd {
namespace {

// The table covers a keyword matched in any case, an optional space after the colon, a path
// without angle brackets, the empty path, a source route that is dropped, and refusals for
// trailing junk, spaces or control bytes in the address, a missing ">", a longer keyword and
// malformed parameters.
TEST(SmtpdSyntaxTest, PathArguments) {
  struct Case {
    std::string arg, keyword;
    bool ok;
    std::string address;
    std::vector<std::string> params;  // "KEY" or "KEY=value"
  } cases[] = {
      {"FROM:<a@b.test>", "FROM", true, "a@b.test", {}},
      {"from: <a@b.test>  size=12 BODY=8bitmime",
       "FROM",
       true,
       "a@b.test",
       {"SIZE=12", "BODY=8bitmime"}},
      {"FROM:<>", "FROM", true, "", {}},
      {"FROM:a@b.test REQUIRETLS", "FROM", true, "a@b.test", {"REQUIRETLS"}},
      {"TO:<@r1.test,@r2.test:x@y.test>", "TO", true, "x@y.test", {}},
      {"TO:<Mixed@Case.Test>", "TO", true, "Mixed@Case.Test", {}},
      {"TO:<a@b.test>x", "TO", false, "", {}},
      {"TO:<a b@c.test>", "TO", false, "", {}},
      {"TO:<a\x01@c.test>", "TO", false, "", {}},
      {"TO:<a@b.test", "TO", false, "", {}},
      {"TO:", "TO", false, "", {}},
      {"TOO:<a@b>", "TO", false, "", {}},
      {"FROM:<a@b.test> =x", "FROM", false, "", {}},
      {"FROM:<a@b.test> SI_ZE=1", "FROM", false, "", {}},
  };
  for (const auto& c : cases) {
    auto got = ParsePathArg(c.arg, c.keyword);
    // ASSERT rather than EXPECT, so a parse that wrongly fails stops the test before got is
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.ok) << c.arg;
    if (!c.ok) continue;
    EXPECT_EQ(got->address, c.address) << c.arg;
    std::vector<std::string> params;
    // A parameter without a value prints as its key alone, so {"SIZE", "12"} becomes "SIZE=12" and
    // a bare REQUIRETLS stays "REQUIRETLS", matching the table's notation.
    for (const auto& p : got->params) params.push_back(p.value ? p.key + "=" + *p.value : p.key);
    EXPECT_EQ(params, c.params) << c.arg;
  }
}

TEST(SmtpdSyntaxTest, CommandsAndBdatArguments) {
  // The verb is upper-cased and the argument loses the spaces around it, so runs of blanks between
  // the verb and the argument do not matter.
  Command c = SplitCommand("  mail   FROM:<a@b>  ");
  EXPECT_EQ(c.verb, "MAIL");
  EXPECT_EQ(c.arg, "FROM:<a@b>");
  EXPECT_EQ(SplitCommand("quit").arg, "");

  EXPECT_EQ(ParseBdatArg("100")->size, 100u);
  EXPECT_FALSE(ParseBdatArg("100")->last);
  // "last" is accepted in lower case, and a zero-sized chunk is allowed when it ends the message.
  EXPECT_TRUE(ParseBdatArg("0 last")->last);
  // The refusals are an empty argument, a non-number, a negative size, an unknown keyword, a token
  // after LAST and a nineteen-digit size.
  for (std::string bad : {"", "x", "-1", "1 FIRST", "1 LAST more", "1234567890123456789"}) {
    EXPECT_FALSE(ParseBdatArg(bad)) << bad;
  }
  // The string is built with an explicit length of 6 so the NUL byte stays in it; CR, LF and NUL
  // each become one space, giving "a  b c".
  EXPECT_EQ(CleanReplyText(std::string("a\r\nb\0c", 6)), "a  b c");
}

TEST(SmtpdErrorsTest, EnhancedCodesAndTexts) {
  EXPECT_EQ(EnhancedCode::Parse("5.1.1"), (EnhancedCode{5, 1, 1}));
  EXPECT_EQ(EnhancedCode::Parse("4.7.10"), (EnhancedCode{4, 7, 10}));
  // Exactly three dot-separated non-negative numbers with nothing around them; the third part may
  // have two digits, as in 4.7.10.
  for (std::string bad : {"", "5.1", "5.1.1.1", "5..1", "a.b.c", "5.1.-1", "5.1.1 "}) {
    EXPECT_FALSE(EnhancedCode::Parse(bad)) << bad;
  }
  SessionError plain(base::Error("plain"));
  EXPECT_EQ(plain.Smtp(), nullptr);
  EXPECT_EQ(plain.Message(), "plain");
  // Only the code and text reach the message; the enhanced code 5.3.4 does not appear in it.
  SessionError smtp(SmtpError{552, {5, 3, 4}, "Maximum message size exceeded"});
  ASSERT_NE(smtp.Smtp(), nullptr);
  EXPECT_EQ(smtp.Message(), "SMTP error 552: Maximum message size exceeded");
}

TEST(SmtpdSaslTest, PlainExchange) {
  std::vector<std::string> seen;
  auto server = NewPlainServer([&](std::string_view id, std::string_view user,
                                   std::string_view pass) -> SessionResult<void> {
    seen.push_back(fmt::format("{}|{}|{}", id, user, pass));
    if (pass != "pw") return base::Fail("invalid credentials");
    return {};
  });
  // The first step, with no initial response, sends an empty challenge and is not yet done.
  auto first = server->Next(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->done);
  EXPECT_EQ(first->challenge, "");
  // The response is authzid NUL authcid NUL password, ten bytes in all; the callback receives the
  // three parts in that order.
  auto second = server->Next(std::string_view("id\0user\0pw", 10));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->done);
  EXPECT_THAT(seen, testing::ElementsAre("id|user|pw"));
  // Once an exchange is done, any further response is refused.
  auto again = server->Next(std::string_view("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kErrUnexpectedClientResponse);

  for (std::string_view bad :
       {std::string_view("user\0pw", 7), std::string_view("a\0b\0c\0d", 7), std::string_view("")}) {
    // Each case gets a fresh server, and the three inputs (two parts, four parts, empty) are
    // refused as invalid without the callback's outcome being involved.
    auto fresh = NewPlainServer([](auto, auto, auto) -> SessionResult<void> { return {}; });
    auto result = fresh->Next(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), kErrInvalidResponse);
  }
  auto wrong = NewPlainServer([](auto, auto, auto pass) -> SessionResult<void> {
    if (pass != "pw") return base::Fail("invalid credentials");
    return {};
  });
  // The authzid may be empty; the callback's own error text is passed through unchanged.
  auto refused = wrong->Next(std::string_view("\0u\0no", 5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid credentials");
}

TEST(SmtpdDataReaderTest, StringReaderReadsInPieces) {
  StringDataReader reader("hello world");
  char piece[4];
  // Read fills at most the buffer, four bytes here, and ReadAll returns the rest; at the end Read
  // gives 0 rather than an error.
  auto n = reader.Read(piece);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(piece, *n), "hell");
  EXPECT_EQ(reader.ReadAll().value_or("?"), "o world");
  EXPECT_EQ(reader.Read(piece).value_or(99), 0u);
}

}  // namespace
}  // namespace smtpd
