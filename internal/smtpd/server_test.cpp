#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/base/encoding.h"
#include "internal/smtpd/harness_for_test.h"

namespace smtpd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::HasSubstr;

std::string Base64(std::string_view text) { return base::Base64Encode(text); }

TEST_F(SmtpdServerTest, GreetingAndExtensionsBeforeAndAfterSTARTTLS) {
  // Mechanisms are set, yet AUTH appears only in the second EHLO reply, after TLS; REQUIRETLS
  // likewise appears only on the TLS connection.
  backend_.mechanisms = {"PLAIN", "LOGIN"};
  Start(DefaultOptions());
  auto c = Connect();
  c->Send("EHLO client.test\r\n");
  Reply plain = c->Read();
  EXPECT_EQ(plain.code, 250);
  // SIZE 10000 and RCPTMAX=3 come from DefaultOptions. The order of the lines is checked, not just
  // their presence.
  EXPECT_THAT(plain.lines, ElementsAre("mx.test Hello client.test", "PIPELINING", "8BITMIME",
                                       "ENHANCEDSTATUSCODES", "CHUNKING", "STARTTLS", "SIZE 10000",
                                       "LIMITS RCPTMAX=3"));
  ASSERT_TRUE(c->StartTLS(client_tls_));
  c->Send("EHLO client.test\r\n");
  Reply secure = c->Read();
  EXPECT_THAT(secure.lines, ElementsAre("mx.test Hello client.test", "PIPELINING", "8BITMIME",
                                        "ENHANCEDSTATUSCODES", "CHUNKING", "AUTH PLAIN LOGIN",
                                        "REQUIRETLS", "SIZE 10000", "LIMITS RCPTMAX=3"));
  // A second greeting is accepted and answered with a single line.
  EXPECT_EQ(c->Cmd("HELO other.test"), "250 mx.test Hello other.test");
  EXPECT_EQ(c->Cmd("QUIT"), "221 2.0.0 Bye");
  EXPECT_TRUE(c->Closed());
  // STARTTLS ends the first session; the next greeting opens a TLS one.
  EXPECT_THAT(backend_.log.Events(),
              ElementsAre("NewSession helo=client.test tls=no", "Logout",
                          "NewSession helo=client.test tls=yes", "Reset", "Logout"));
}

TEST_F(SmtpdServerTest, MailTransactionWithDotStuffingAndLineEnds) {
  Start(DefaultOptions());
  auto c = Connect();
  EXPECT_EQ(c->Cmd("EHLO client.test").substr(0, 3), "250");
  // The address keeps its case in the reply and in the back end's Mail event, and SIZE=300 is
  // passed along.
  EXPECT_EQ(c->Cmd("MAIL FROM:<Sender@Example.ORG> BODY=8BITMIME SIZE=300"),
            "250 2.0.0 Roger, accepting mail from <Sender@Example.ORG>");
  EXPECT_EQ(c->Cmd("RCPT TO:<Bob@Local.Test>"),
            "250 2.0.0 I'll make sure <Bob@Local.Test> gets this");
  EXPECT_EQ(c->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  // A stuffed dot, a bare LF line end, and a "." after a bare LF, which
  // must not end the message.
  c->Send("Subject: hi\r\n\r\n..leading dot\r\nbare lf\n.\nlast\r\n.\r\n");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  // Traced: "..leading dot" loses one dot, and "bare lf\n" gains a CR. The "." line after the bare
  // LF is unstuffed to an empty line, and the final ".\r\n" ends the message. That gives 13 + 2 +
  // 14 + 9 + 2 + 6 = 46 bytes, the size in the Data event below.
  EXPECT_THAT(backend_.log.Messages(),
              ElementsAre("Subject: hi\r\n\r\n.leading dot\r\nbare lf\r\n\r\nlast\r\n"));
  EXPECT_EQ(c->Cmd("QUIT"), "221 2.0.0 Bye");
  EXPECT_TRUE(c->Closed());
  EXPECT_THAT(backend_.log.Events(),
              ElementsAre("NewSession helo=client.test tls=no", "Mail Sender@Example.ORG SIZE=300",
                          "Rcpt Bob@Local.Test", "Data 46 bytes", "Reset", "Logout"));
}

TEST_F(SmtpdServerTest, SequenceAndSyntaxReplies) {
  Start(DefaultOptions());
  auto c = Connect();
  struct Step {
    std::string command, reply;
  } steps[] = {
      {"MAIL FROM:<a@b.test>", "502 5.5.1 Please introduce yourself first."},
      {"AUTH PLAIN", "502 5.5.1 Please introduce yourself first."},
      {"EHLO", "501 5.5.4 Syntax: EHLO hostname"},
      {"HELO client.test", "250 mx.test Hello client.test"},
      {"RCPT TO:<x@y.test>", "503 5.5.1 Missing MAIL FROM command."},
      {"DATA", "503 5.5.1 Missing MAIL FROM command."},
      {"MAIL TO:<a@b.test>", "501 5.5.2 Was expecting MAIL arg syntax of FROM:<address>"},
      {"MAIL FROM:<a@b.test", "501 5.5.2 Was expecting MAIL arg syntax of FROM:<address>"},
      {"MAIL FROM:<a@b.test> SIZE=10001", "552 5.3.4 Max message size exceeded"},
      {"MAIL FROM:<a@b.test> SIZE=ten", "501 5.5.4 Unable to parse SIZE as an integer"},
      {"MAIL FROM:<a@b.test> BODY=BINARYMIME", "501 5.5.4 Unknown BODY value"},
      {"MAIL FROM:<a@b.test> REQUIRETLS", "555 5.5.4 Unsupported MAIL parameter REQUIRETLS"},
      {"MAIL FROM:<a@b.test> SMTPUTF8", "555 5.5.4 Unsupported MAIL parameter SMTPUTF8"},
      {"MAIL FROM:<>", "250 2.0.0 Roger, accepting mail from <>"},
      {"MAIL FROM:<a@b.test>", "503 5.5.1 Sender already specified"},
      {"DATA", "503 5.5.1 Missing RCPT TO command."},
      {"RCPT TO:<x@y.test> NOTIFY=NEVER", "555 5.5.4 Unsupported RCPT parameter NOTIFY"},
      {"RCPT TO:<@relay.test:x@y.test>", "250 2.0.0 I'll make sure <x@y.test> gets this"},
      {"DATA now", "501 5.5.4 DATA takes no arguments"},
      {"AUTH PLAIN", "523 5.7.10 TLS is required"},
      {"VRFY postmaster",
       "252 2.5.0 Cannot VRFY user, but will accept message and attempt delivery"},
      {"NOOP", "250 2.0.0 OK"},
      {"RSET", "250 2.0.0 Session reset"},
      {"RCPT TO:<x@y.test>", "503 5.5.1 Missing MAIL FROM command."},
      {"EXPN staff", "500 5.5.2 Syntax error, command unrecognized"},
      {"", "500 5.5.2 Syntax error, command unrecognized"},
      {"mail from:a@b.test", "250 2.0.0 Roger, accepting mail from <a@b.test>"},
      {"BDAT ten", "501 5.5.4 Syntax: BDAT size [LAST]"},
      {"STARTTLS now", "501 5.5.4 STARTTLS takes no arguments"},
  };
  for (const auto& step : steps) EXPECT_EQ(c->Cmd(step.command), step.reply) << step.command;
}

TEST_F(SmtpdServerTest, SessionErrorsBecomeRepliesByTheirKind) {
  Start(DefaultOptions());
  auto c = Connect();
  c->Cmd("EHLO client.test");
  // The fake back end refuses these senders and recipients with errors of different kinds. The
  // reply code and enhanced status follow the kind, and the error text is passed through.
  EXPECT_EQ(c->Cmd("MAIL FROM:<temp@fail.test>"), "451 4.0.0 temporary trouble");
  EXPECT_EQ(c->Cmd("MAIL FROM:<perm@fail.test>"), "550 5.7.1 go away");
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@b.test>"), "250 2.0.0 Roger, accepting mail from <a@b.test>");
  EXPECT_EQ(c->Cmd("RCPT TO:<lookup@fail.test>"), "451 4.0.0 group lookup: database is locked");
  EXPECT_EQ(c->Cmd("RCPT TO:<unknown@fail.test>"), "550 5.1.1 unknown recipient unknown@fail.test");
  EXPECT_EQ(c->Cmd("RCPT TO:<bob@local.test>").substr(0, 3), "250");

  // Each body marker makes the back end fail differently while storing. THROW-ME throws, which
  // still yields a 554 reply and one logged fault.
  struct Case {
    std::string body, reply;
  } cases[] = {
      {"FAIL-ME",
       "554 5.0.0 Error: transaction failed: delivery failed: bob@local.test: quota exceeded"},
      {"REJECT-ME", "550 5.7.1 message rejected: content policy"},
      {"THROW-ME", "554 5.0.0 Error: transaction failed: internal error: boom"},
      {"fine", "250 2.0.0 OK: queued"},
  };
  bool first = true;
  for (const auto& item : cases) {
    // After each message the transaction is over, so every later case needs a new MAIL and RCPT.
    if (!first) {
      c->Cmd("MAIL FROM:<a@b.test>");
      c->Cmd("RCPT TO:<bob@local.test>");
    }
    first = false;
    EXPECT_EQ(c->Cmd("DATA").substr(0, 3), "354");
    c->Send(item.body + "\r\n.\r\n");
    EXPECT_EQ(c->Read().Line(), item.reply) << item.body;
  }
  // Only the thrown exception reaches error_log; refusals returned as errors do not.
  EXPECT_THAT(Errors(), ElementsAre(HasSubstr("fault in DATA")));
}

TEST_F(SmtpdServerTest, RefusedSessionLeavesTheConnectionOpen) {
  // The first session is refused: EHLO gets 451, and the client stays unintroduced and may retry.
  backend_.refuse_sessions = 1;
  Start(DefaultOptions());
  auto c = Connect();
  EXPECT_EQ(c->Cmd("EHLO client.test"), "451 4.0.0 IP rate limit exceeded (60 conns/min per IP)");
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@b.test>"), "502 5.5.1 Please introduce yourself first.");
  EXPECT_EQ(c->Cmd("HELO client.test"), "250 mx.test Hello client.test");
  EXPECT_EQ(c->Cmd("QUIT"), "221 2.0.0 Bye");
  EXPECT_TRUE(c->Closed());
}

TEST_F(SmtpdServerTest, RecipientLimit) {
  Start(DefaultOptions());
  auto c = Connect();
  c->Cmd("EHLO client.test");
  c->Cmd("MAIL FROM:<a@b.test>");
  // Three recipients fill the limit of DefaultOptions. The fourth gets a temporary 452, but the
  // transaction goes on with three.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(c->Cmd(fmt::format("RCPT TO:<r{}@local.test>", i)).substr(0, 3), "250");
  }
  EXPECT_EQ(c->Cmd("RCPT TO:<r4@local.test>"), "452 4.5.3 Maximum limit of 3 recipients reached");
  EXPECT_EQ(c->Cmd("DATA").substr(0, 3), "354");
  c->Send("x\r\n.\r\n");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  // The count starts over with the next transaction.
  c->Cmd("MAIL FROM:<a@b.test>");
  EXPECT_EQ(c->Cmd("RCPT TO:<r5@local.test>").substr(0, 3), "250");
}

TEST_F(SmtpdServerTest, PipelinedTransactionInOneWrite) {
  Start(DefaultOptions());
  auto c = Connect();
  // Six commands in one write get six replies in order; the refused recipient does not stop the
  // ones after it.
  c->Send(
      "EHLO client.test\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<x@local.test>\r\n"
      "RCPT TO:<unknown@fail.test>\r\nRCPT TO:<y@local.test>\r\nDATA\r\n");
  EXPECT_EQ(c->Read().code, 250);
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 Roger, accepting mail from <a@b.test>");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 I'll make sure <x@local.test> gets this");
  EXPECT_EQ(c->Read().Line(), "550 5.1.1 unknown recipient unknown@fail.test");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 I'll make sure <y@local.test> gets this");
  EXPECT_EQ(c->Read().code, 354);
  // The message, a second transaction and QUIT, all in one write.
  c->Send(
      "one\r\n.\r\nMAIL FROM:<c@d.test>\r\nRCPT TO:<z@local.test>\r\nDATA\r\ntwo\r\n.\r\nQUIT\r\n");
  // The bytes after the first ".\r\n" are read as commands and not lost with the message.
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  EXPECT_EQ(c->Read().code, 250);
  EXPECT_EQ(c->Read().code, 250);
  EXPECT_EQ(c->Read().code, 354);
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  EXPECT_EQ(c->Read().Line(), "221 2.0.0 Bye");
  EXPECT_TRUE(c->Closed());
  EXPECT_THAT(backend_.log.Messages(), ElementsAre("one\r\n", "two\r\n"));
}

TEST_F(SmtpdServerTest, PartialNextCommandDoesNotHoldBackReplies) {
  Start(DefaultOptions());
  auto c = Connect();
  // The reply to the first command must come although part of the next
  // one is already buffered on the server.
  c->Send("NOOP\r\nNO");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK");
  c->Send("OP\r\n");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK");
}

TEST_F(SmtpdServerTest, ChunkedMessages) {
  Start(DefaultOptions());
  auto c = Connect();
  c->Cmd("EHLO client.test");
  // Chunks get no dot handling, but a bare LF becomes CR LF as in DATA,
  // also when its CR ended the chunk before.
  c->Send(
      "MAIL FROM:<a@b.test>\r\nRCPT TO:<x@local.test>\r\nBDAT 15\r\n.dot\r\n.\r\nlf\ncr\rBDAT 6 "
      "LAST\r\n\n\nend\n");
  EXPECT_EQ(c->Read().code, 250);
  EXPECT_EQ(c->Read().code, 250);
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 15 bytes received");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  EXPECT_THAT(backend_.log.Messages(), ElementsAre(".dot\r\n.\r\nlf\r\ncr\r\n\r\nend\r\n"));

  // An empty last chunk.
  c->Cmd("MAIL FROM:<a@b.test>");
  c->Cmd("RCPT TO:<x@local.test>");
  // A zero-byte last chunk completes an empty message, answered as queued.
  EXPECT_EQ(c->Cmd("BDAT 0 LAST"), "250 2.0.0 OK: queued");

  // A chunk out of sequence is read and dropped, so the client stays in step.
  c->Send("BDAT 9\r\nNOOP\r\nxyzBDAT 4 LAST\r\nNOOP");
  EXPECT_EQ(c->Read().Line(), "503 5.5.1 Missing MAIL FROM command.");
  EXPECT_EQ(c->Read().Line(), "503 5.5.1 Missing MAIL FROM command.");
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 OK");

  // RSET between chunks abandons the transfer.
  c->Cmd("MAIL FROM:<a@b.test>");
  c->Cmd("RCPT TO:<x@local.test>");
  // The 3-byte chunk is acknowledged before RSET abandons the transfer; the back end sees the data
  // end with an error.
  c->Send("BDAT 3\r\nabcRSET\r\n");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 3 bytes received");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 Session reset");
  EXPECT_THAT(backend_.log.Events(),
              testing::Contains("Data error: smtp: BDAT transfer interrupted by another command"));
  // Only the chunked message and the empty one were stored.
  EXPECT_EQ(backend_.log.Messages().size(), 2u);
}

TEST_F(SmtpdServerTest, OversizeMessagesAreDrainedAndRefused) {
  Start(DefaultOptions());  // at most 10000 bytes
  auto c = Connect();
  c->Cmd("EHLO client.test");
  const std::string refused =
      "554 5.0.0 Error: transaction failed: read data: SMTP error 552: Maximum message size "
      "exceeded";

  c->Cmd("MAIL FROM:<a@b.test>");
  c->Cmd("RCPT TO:<x@local.test>");
  EXPECT_EQ(c->Cmd("DATA").substr(0, 3), "354");
  // Each line is 98 bytes plus CRLF, so 500 lines are 50000 bytes, five times the limit. The
  // server reads through the end marker before refusing, and the next NOOP shows the stream is
  // still in step.
  std::string line(98, 'x');
  for (int i = 0; i < 500; ++i) c->Send(line + "\r\n");  // 50000 bytes
  c->Send(".\r\n");
  EXPECT_EQ(c->Read().Line(), refused);
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 OK");

  c->Cmd("MAIL FROM:<a@b.test>");
  c->Cmd("RCPT TO:<x@local.test>");
  // The first 6000 bytes are within the 10000 limit and acknowledged. The second chunk brings the
  // total to 12000 and is refused after its bytes are drained.
  c->Send("BDAT 6000\r\n" + std::string(6000, 'y') + "BDAT 6000 LAST\r\n" + std::string(6000, 'z'));
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 6000 bytes received");
  EXPECT_EQ(c->Read().Line(), refused);
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 OK");

  // A session that returns without reading: the rest is still drained.
  EXPECT_TRUE(backend_.log.Messages().empty());
}

TEST_F(SmtpdServerTest, LongLines) {
  Start(DefaultOptions());  // lines of at most 200 bytes
  auto c = Connect();
  c->Cmd("EHLO client.test");
  c->Cmd("MAIL FROM:<a@b.test>");
  c->Cmd("RCPT TO:<x@local.test>");
  EXPECT_EQ(c->Cmd("DATA").substr(0, 3), "354");
  // The 200-byte line is exactly at the limit and passes. The 100000-byte line fails the message,
  // and the rest up to ".\r\n" is drained.
  c->Send("ok\r\n" + std::string(200, 'a') + "\r\n" + std::string(100000, 'b') + "\r\n.\r\n");
  EXPECT_EQ(
      c->Read().Line(),
      "554 5.0.0 Error: transaction failed: read data: smtp: too long a line in input stream");
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 OK");
  EXPECT_TRUE(backend_.log.Messages().empty());

  // A command line of 5 + 250 = 255 bytes is over the 200-byte limit; unlike a long message line,
  // this ends the connection.
  EXPECT_EQ(c->Cmd("NOOP " + std::string(250, 'n')), "500 5.4.0 Too long line, closing connection");
  EXPECT_TRUE(c->Closed());
}

TEST_F(SmtpdServerTest, UnreadMessagesAreStillDrained) {
  // The fake back end accepts without reading the body.
  backend_.read_data = false;
  Start(DefaultOptions());
  auto c = Connect();
  c->Cmd("EHLO client.test");
  c->Cmd("MAIL FROM:<a@b.test>");
  c->Cmd("RCPT TO:<x@local.test>");
  EXPECT_EQ(c->Cmd("DATA").substr(0, 3), "354");
  // The NOOP inside the body must be drained as data, not run; the next NOOP then gets exactly one
  // reply.
  c->Send("NOOP\r\n" + std::string(300, 'b') + "\r\n.\r\n");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 OK");
}

TEST_F(SmtpdServerTest, GarbageBytesGetRepliesNotACrash) {
  Start(DefaultOptions());
  auto c = Connect();
  std::string garbage;
  // A fixed, repeatable byte sequence, so any failure can be reproduced.
  for (int i = 0; i < 2000; ++i) garbage += static_cast<char>((i * 7919) % 256);
  // Keep every line under the limit so only the error count ends the
  // connection.
  std::string framed;
  // Forty 50-byte pieces, each stripped of LF so only the appended CRLF ends a line.
  for (size_t i = 0; i < garbage.size(); i += 50) {
    std::string piece = garbage.substr(i, 50);
    std::erase(piece, '\n');
    framed += piece + "\r\n";
  }
  c->Send(framed + "NOOP\r\n");
  int refused = 0;
  for (;;) {
    Reply reply = c->Read();
    ASSERT_NE(reply.code, 0);
    // No reply may carry a CR from the garbage back to the client.
    EXPECT_FALSE(reply.Text().find('\r') != std::string::npos);
    if (reply.code == 421) break;
    EXPECT_TRUE(reply.code == 500 || reply.code == 502 || reply.code == 501) << reply.Line();
    ++refused;
  }
  // Forty lines and a NOOP were sent, yet only ten get error replies before the 421; the rest get
  // no reply.
  EXPECT_EQ(refused, 10);  // the tenth error is the last
  EXPECT_TRUE(c->Closed());
  // The server itself goes on.
  EXPECT_EQ(Connect()->Cmd("NOOP"), "250 2.0.0 OK");
}

TEST_F(SmtpdServerTest, TenthProtocolErrorWithoutProgressEndsTheConnection) {
  Start(DefaultOptions());
  auto c = Connect();
  // The trailing numbers count errors since the last progress; steps without a number neither
  // count nor start the count over.
  struct Step {
    std::string command, reply;
  } steps[] = {
      {"RCPT TO:<x@y.test>", "502 5.5.1 Please introduce yourself first."},
      {"EXPN staff", "500 5.5.2 Syntax error, command unrecognized"},
      {"EHLO", "501 5.5.4 Syntax: EHLO hostname"},
      // Progress: the count starts over.
      {"HELO client.test", "250 mx.test Hello client.test"},
      // Unknown, malformed and out-of-order commands count; refusals by the
      // session or by limits and commands that lead nowhere do not, nor do
      // they start the count over.
      {"DATA", "503 5.5.1 Missing MAIL FROM command."},  // 1
      {"NOOP", "250 2.0.0 OK"},
      {"MAIL FROM:<temp@fail.test>", "451 4.0.0 temporary trouble"},
      {"MAIL FROM:<a@b.test> SIZE=ten", "501 5.5.4 Unable to parse SIZE as an integer"},  // 2
      {"MAIL FROM:<a@b.test> SIZE=10001", "552 5.3.4 Max message size exceeded"},
      {"RSET", "250 2.0.0 Session reset"},
      {"RCPT TO:<x@y.test>", "503 5.5.1 Missing MAIL FROM command."},  // 3
      {"AUTH PLAIN", "523 5.7.10 TLS is required"},                    // 4
      {"STARTTLS now", "501 5.5.4 STARTTLS takes no arguments"},       // 5
      {"VRFY postmaster",
       "252 2.5.0 Cannot VRFY user, but will accept message and attempt delivery"},
      {"HELO again.test", "250 mx.test Hello again.test"},
      {"BDAT x", "501 5.5.4 Syntax: BDAT size [LAST]"},                 // 6
      {"EXPN staff", "500 5.5.2 Syntax error, command unrecognized"},   // 7
      {"MAIL FROM:<a@b.test> BODY=X", "501 5.5.4 Unknown BODY value"},  // 8
      {"HELO", "501 5.5.4 Syntax: HELO hostname"},                      // 9
  };
  for (const auto& step : steps) EXPECT_EQ(c->Cmd(step.command), step.reply) << step.command;
  // The tenth error is still answered normally, then the 421 follows as a reply of its own.
  EXPECT_EQ(c->Cmd("DATA"), "503 5.5.1 Missing MAIL FROM command.");  // 10
  EXPECT_EQ(c->Read().Line(), "421 4.7.0 Too many errors, closing connection");
  EXPECT_TRUE(c->Closed());
  auto events = backend_.log.Events();
  ASSERT_FALSE(events.empty());
  // The session is logged out even when the connection is dropped for errors.
  EXPECT_EQ(events.back(), "Logout");
}

TEST_F(SmtpdServerTest, IdleTimeout) {
  Options options = DefaultOptions();
  // After EHLO the client sends nothing, so the next read waits past the 200 ms limit and gets the
  // server's 421.
  options.read_timeout = milliseconds(200);
  Start(options);
  auto c = Connect();
  EXPECT_EQ(c->Cmd("EHLO client.test").substr(0, 3), "250");
  EXPECT_EQ(c->Read().Line(), "421 4.4.2 Idle timeout, bye bye");
  EXPECT_TRUE(c->Closed());
  EXPECT_THAT(backend_.log.Events(), ElementsAre(HasSubstr("NewSession"), "Logout"));
}

// Each read of a message gets the read time-out afresh, and the whole
// message the transfer limit: a slow sender that keeps sending gets through,
// a trickle that never ends is cut off.
TEST_F(SmtpdServerTest, MessageTimeLimitsArePerReadAndForTheWhole) {
  Options options = DefaultOptions();
  options.read_timeout = milliseconds(1000);
  options.max_transfer_time = milliseconds(4000);
  Start(options);
  auto c = Connect();
  c->Cmd("EHLO client.test");

  // Slow but steady, longer in all than the read time-out: accepted.
  c->Cmd("MAIL FROM:<a@b.test>");
  c->Cmd("RCPT TO:<x@local.test>");
  EXPECT_EQ(c->Cmd("DATA").substr(0, 3), "354");
  // Six writes 250 ms apart take 1500 ms, over the 1000 ms read time-out. No single gap reaches
  // that time-out, and the total stays under the 4000 ms transfer limit.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(c->conn().Write("slow line\r\n"));
    std::this_thread::sleep_for(milliseconds(250));
  }
  // Cmd sends ".\r\n", which ends the message.
  EXPECT_EQ(c->Cmd("."), "250 2.0.0 OK: queued");
  ASSERT_EQ(backend_.log.Messages().size(), 1u);

  // A line every 50 ms forever: cut off at the transfer limit.
  c->Cmd("MAIL FROM:<a@b.test>");
  c->Cmd("RCPT TO:<x@local.test>");
  EXPECT_EQ(c->Cmd("DATA").substr(0, 3), "354");
  std::atomic<bool> stop = false;
  // A line every 50 ms keeps each read well within 1000 ms, so only the 4000 ms limit on the whole
  // message can end it. The loop also stops when a write fails after the server closes.
  std::thread trickle([&] {
    while (!stop && c->conn().Write("slow line\r\n")) std::this_thread::sleep_for(milliseconds(50));
  });
  Reply reply = c->Read();
  stop = true;
  trickle.join();
  // The whole-message limit is reported as an i/o time-out and also closes the connection.
  EXPECT_EQ(reply.Line(), "554 5.0.0 Error: transaction failed: read data: read: i/o timeout");
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(backend_.log.Messages().size(), 1u);
}

TEST_F(SmtpdServerTest, STARTTLSDropsPlaintextAndStartsANewSession) {
  Start(DefaultOptions());
  auto c = Connect();
  c->Cmd("EHLO client.test");
  // Commands smuggled behind STARTTLS in the same packet are not executed.
  c->Send("STARTTLS\r\nMAIL FROM:<injected@evil.test>\r\n");
  EXPECT_EQ(c->Read().Line(), "220 2.0.0 Ready to start TLS");
  ASSERT_TRUE(c->conn().StartTLSClient(client_tls_, "localhost",
                                       base::Context::Background().WithTimeout(seconds(10))));
  // The TLS connection starts a new session that needs its own EHLO.
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@b.test>"), "502 5.5.1 Please introduce yourself first.");
  EXPECT_EQ(c->Cmd("EHLO client.test").substr(0, 3), "250");
  EXPECT_EQ(c->Cmd("STARTTLS"), "503 5.5.1 Already running in TLS");
  // REQUIRETLS is accepted here on TLS, though SequenceAndSyntaxReplies shows it refused as
  // unsupported in plain text.
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@b.test> REQUIRETLS"),
            "250 2.0.0 Roger, accepting mail from <a@b.test>");
  EXPECT_THAT(backend_.log.Events(),
              ElementsAre("NewSession helo=client.test tls=no", "Logout",
                          "NewSession helo=client.test tls=yes", "Mail a@b.test REQUIRETLS"));
}

TEST_F(SmtpdServerTest, NoSTARTTLSWithoutCertificate) {
  Options options = DefaultOptions();
  // Without a certificate, STARTTLS is neither advertised nor accepted.
  options.tls = nullptr;
  Start(options);
  auto c = Connect();
  c->Send("EHLO client.test\r\n");
  EXPECT_THAT(c->Read().lines, testing::Not(testing::Contains("STARTTLS")));
  EXPECT_EQ(c->Cmd("STARTTLS"), "502 5.5.1 TLS not supported");
}

TEST_F(SmtpdServerTest, AuthExchanges) {
  backend_.mechanisms = {"PLAIN", "LOGIN"};
  Start(DefaultOptions());
  const std::string ok = "235 2.0.0 Authentication succeeded";
  // PLAIN payloads hold NULs, so each std::string is built with an explicit length.
  // "\0alice\0secret" is 13 bytes, which a constructor from a C string would cut at the first NUL.
  // Each case uses a fresh connection upgraded to TLS, since AUTH is refused before it. The
  // two-field case fails PlainServer's NUL check, and a wrong password leaves the client free to
  // try again.
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> steps;  // client line, server reply
  } cases[] = {
      {"plain with initial response",
       {{"AUTH PLAIN " + Base64(std::string("\0alice\0secret", 13)), ok},
        {"AUTH PLAIN", "503 5.5.1 Already authenticated"}}},
      {"plain with identity, no initial response",
       {{"AUTH plain", "334 "}, {Base64(std::string("alice\0alice\0secret", 18)), ok}}},
      {"plain with another identity",
       {{"AUTH PLAIN " + Base64(std::string("bob\0alice\0secret", 16)),
         "454 4.7.0 identity not equal to username"}}},
      {"plain with a wrong password",
       {{"AUTH PLAIN " + Base64(std::string("\0alice\0nope", 11)), "454 4.7.0 invalid credentials"},
        {"AUTH PLAIN " + Base64(std::string("\0alice\0secret", 13)), ok}}},
      {"plain with two fields",
       {{"AUTH PLAIN " + Base64(std::string("alice\0secret", 12)),
         "454 4.7.0 sasl: invalid response"}}},
      {"login step by step",
       {{"AUTH LOGIN", "334 " + Base64("Username:")},
        {Base64("alice"), "334 " + Base64("Password:")},
        {Base64("secret"), ok}}},
      {"login with the user name up front",
       {{"AUTH LOGIN " + Base64("alice"), "334 " + Base64("Password:")}, {Base64("secret"), ok}}},
      {"login with an empty user name",
       {{"AUTH LOGIN", "334 " + Base64("Username:")},
        {"", "454 4.7.0 sasl: unexpected client response"}}},
      {"cancelled",
       {{"AUTH LOGIN", "334 " + Base64("Username:")}, {"*", "501 5.0.0 Negotiation cancelled"}}},
      {"bad base64 in the exchange",
       {{"AUTH LOGIN", "334 " + Base64("Username:")},
        {"not base64!", "454 4.7.0 Invalid base64 data"}}},
      {"bad base64 up front", {{"AUTH PLAIN abc", "454 4.7.0 Invalid base64 data"}}},
      {"no mechanism", {{"AUTH", "502 5.5.4 Missing parameter"}}},
      {"unknown mechanism", {{"AUTH CRAM-MD5", "454 4.7.0 unsupported mechanism: CRAM-MD5"}}},
      {"during a transaction",
       {{"MAIL FROM:<a@b.test>", "250 2.0.0 Roger, accepting mail from <a@b.test>"},
        {"AUTH PLAIN", "503 5.5.1 AUTH not permitted during a mail transaction"}}},
  };
  for (const auto& item : cases) {
    auto c = Connect();
    c->Cmd("EHLO client.test");
    ASSERT_TRUE(c->StartTLS(client_tls_));
    c->Cmd("EHLO client.test");
    for (const auto& [line, reply] : item.steps) EXPECT_EQ(c->Cmd(line), reply) << item.label;
  }
}

TEST_F(SmtpdServerTest, AuthRefusedWithoutMechanisms) {
  Start(DefaultOptions());  // like the MX: no mechanisms, every AUTH refused
  auto c = Connect();
  c->Cmd("EHLO client.test");
  // Before TLS the refusal is about TLS, whatever the mechanisms.
  EXPECT_EQ(c->Cmd("AUTH PLAIN"), "523 5.7.10 TLS is required");
  ASSERT_TRUE(c->StartTLS(client_tls_));
  c->Send("EHLO client.test\r\n");
  EXPECT_THAT(c->Read().lines, testing::Not(testing::Contains(testing::StartsWith("AUTH"))));
  // After TLS no AUTH is advertised, and an attempt is refused with the back end's MX message.
  EXPECT_EQ(c->Cmd("AUTH PLAIN " + Base64(std::string("\0alice\0secret", 13))),
            "454 4.7.0 AUTH not permitted on MX");
}

TEST_F(SmtpdServerTest, ImplicitTLS) {
  Start(DefaultOptions(), /*implicit_tls=*/true);
  // The handshake comes before any SMTP byte, so the greeting is read over TLS.
  auto conn = net::DialTLS(base::Context::Background().WithTimeout(seconds(10)), addr_, client_tls_,
                           "localhost");
  ASSERT_TRUE(conn) << conn.error().Message();
  TestClient c(std::move(*conn));
  EXPECT_EQ(c.Read().Line(), "220 mx.test ESMTP Service Ready");
  c.Send("EHLO client.test\r\n");
  Reply ehlo = c.Read();
  // STARTTLS is not offered on implicit TLS, while REQUIRETLS is.
  EXPECT_THAT(ehlo.lines, testing::Not(testing::Contains("STARTTLS")));
  EXPECT_THAT(ehlo.lines, testing::Contains("REQUIRETLS"));
  // No Logout yet: the connection is still open.
  EXPECT_THAT(backend_.log.Events(), ElementsAre("NewSession helo=client.test tls=yes"));
}

// A client that reached the server by one of its host names (SNI) is
// greeted and answered with that name; any other name, or none, gets the
// configured one.
TEST_F(SmtpdServerTest, ServerNameFollowsSNI) {
  // One certificate covers all three names, but only mail.other.test is a configured server name,
  // so only it replaces the domain.
  auto tls = net::MakeTestTLS({"localhost", "mail.other.test", "mail.stranger.test"});
  ASSERT_TRUE(tls) << tls.error().Message();
  Options options = DefaultOptions();
  options.tls = tls->Server;
  options.server_names = {"mail.other.test"};
  struct Case {
    std::string sni, name;
  } cases[] = {
      {"MAIL.Other.Test", "mail.other.test"},
      {"mail.stranger.test", "mx.test"},
      {"localhost", "mx.test"},
  };

  Start(options, /*implicit_tls=*/true);
  // The first case shows the SNI name is matched regardless of case and answered in its configured
  // spelling.
  for (const Case& item : cases) {
    auto conn = net::DialTLS(base::Context::Background().WithTimeout(seconds(10)), addr_,
                             tls->Client, item.sni);
    ASSERT_TRUE(conn) << conn.error().Message();
    TestClient c(std::move(*conn));
    EXPECT_EQ(c.Read().Line(), "220 " + item.name + " ESMTP Service Ready") << item.sni;
    c.Send("EHLO client.test\r\n");
    EXPECT_EQ(c.Read().lines.at(0), item.name + " Hello client.test") << item.sni;
    EXPECT_EQ(c.Cmd("HELO client.test"), "250 " + item.name + " Hello client.test") << item.sni;
  }
  // Restarted with plain text to check the same choice after a STARTTLS upgrade.
  Stop();

  Start(options);
  for (const Case& item : cases) {
    auto c = Connect();  // the name is not known before the handshake
    c->Send("EHLO client.test\r\n");
    EXPECT_EQ(c->Read().lines.at(0), "mx.test Hello client.test");
    // SNI is sent in the STARTTLS handshake; the next EHLO reply carries the name it selected.
    ASSERT_TRUE(c->StartTLS(tls->Client, item.sni));
    c->Send("EHLO client.test\r\n");
    EXPECT_EQ(c->Read().lines.at(0), item.name + " Hello client.test") << item.sni;
  }
}

TEST_F(SmtpdServerTest, FailedHandshakeIsLoggedAndDropped) {
  Start(DefaultOptions(), /*implicit_tls=*/true);
  // A plain connection to the implicit TLS listener: its SMTP text fails the handshake, and the
  // server drops it.
  auto conn = net::Dial(base::Context::Background().WithTimeout(seconds(10)), addr_);
  ASSERT_TRUE(conn);
  TestClient c(std::move(*conn));
  c.Send("EHLO plain.text\r\n");
  EXPECT_TRUE(c.Closed());
  Stop();
  // The reported error names the client's address.
  EXPECT_THAT(Errors(), ElementsAre(HasSubstr("TLS handshake with 127.0.0.1:")));
}

TEST_F(SmtpdServerTest, CloseEndsListenersAndOpenConnections) {
  Start(DefaultOptions());
  auto idle = Connect();
  idle->Cmd("EHLO client.test");
  auto mid_data = Connect();
  mid_data->Cmd("EHLO other.test");
  mid_data->Cmd("MAIL FROM:<a@b.test>");
  mid_data->Cmd("RCPT TO:<x@local.test>");
  mid_data->Cmd("DATA");
  mid_data->Send("half a message\r\n");

  // Close runs on another thread and must finish within 10 seconds, so a hang fails the test
  // instead of blocking it.
  auto closed = std::async(std::launch::async, [this] { server_->Close(); });
  ASSERT_EQ(closed.wait_for(seconds(10)), std::future_status::ready);
  serving_.join();
  // Serve returns success after Close, not an error.
  EXPECT_TRUE(serve_result_) << serve_result_.error().Message();
  EXPECT_TRUE(idle->Closed());
  EXPECT_TRUE(mid_data->Closed());
  // Both sessions were logged out; the half message was never accepted.
  auto events = backend_.log.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "Logout"), 2);
  EXPECT_TRUE(backend_.log.Messages().empty());
  // A closed server serves no more.
  auto again = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(again);
  // A closed server fails a new Serve instead of serving.
  EXPECT_FALSE(server_->Serve(std::move(*again)));
}

// A stop lets a message that is already being stored finish and be
// answered, while idle clients are let go at once and no new client gets in.
TEST_F(SmtpdServerTest, GracefulCloseLetsATransferUnderWayFinish) {
  std::promise<void> storing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The back end blocks while storing this message: it signals the test through storing, then
  // waits until release is set.
  backend_.on_hold = [&storing, released] {
    storing.set_value();
    released.wait();
  };
  Start(DefaultOptions());
  auto idle = Connect();
  idle->Cmd("EHLO client.test");
  auto sender = Connect();
  sender->Cmd("EHLO other.test");
  sender->Cmd("MAIL FROM:<a@b.test>");
  sender->Cmd("RCPT TO:<x@local.test>");
  ASSERT_EQ(sender->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  sender->Send("Subject: HOLD-ME\r\n\r\nbody\r\n.\r\n");
  // From here the sender is inside its transfer, which the drain must spare.
  storing.get_future().wait();

  auto closed = std::async(std::launch::async, [this] {
    // An hour of grace, so only the end of the transfer lets Close return within the test.
    server_->Close(std::chrono::steady_clock::now() + std::chrono::hours(1));
  });
  EXPECT_TRUE(idle->Closed());
  // The listener closed before the idle client was let go.
  EXPECT_FALSE(net::Dial(base::Context::Background().WithTimeout(seconds(10)), addr_));
  // The stop waits for the message being stored.
  EXPECT_NE(closed.wait_for(seconds(0)), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(sender->Read().Line(), "250 2.0.0 OK: queued");
  EXPECT_TRUE(sender->Closed());
  closed.wait();
  serving_.join();
  EXPECT_THAT(backend_.log.Messages(), ElementsAre("Subject: HOLD-ME\r\n\r\nbody\r\n"));
}

// Once the grace period is over, a transfer still under way is cut off and
// never acknowledged.
TEST_F(SmtpdServerTest, GracePeriodBoundsAStop) {
  Start(DefaultOptions());
  auto slow = Connect();
  slow->Cmd("EHLO client.test");
  slow->Cmd("MAIL FROM:<a@b.test>");
  slow->Cmd("RCPT TO:<x@local.test>");
  ASSERT_EQ(slow->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  slow->Send("half a message\r\n");
  // A deadline already passed leaves no grace, so the unfinished DATA is cut off at once.
  server_->Close(std::chrono::steady_clock::now());
  EXPECT_TRUE(slow->Closed());
  serving_.join();
  // The half message was never stored.
  EXPECT_TRUE(backend_.log.Messages().empty());
}

}  // namespace
}  // namespace smtpd
