// A real MX server on 127.0.0.1 driven over a socket: what a client sees
// from the MX settings and the back end, and how it copes with clients
// that break the limits.
#include "internal/mx/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log_for_test.h"
#include "internal/base/text.h"
#include "internal/maildir/faults_for_test.h"
#include "internal/metrics/sample_for_test.h"
#include "internal/mx/fakes_for_test.h"
#include "internal/mx/server_fixture_for_test.h"
#include "internal/mx/session.h"
#include "internal/net/dial.h"
#include "internal/smtpd/harness_for_test.h"

namespace mx {
namespace {

using std::chrono::milliseconds;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MXServerTest;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

TEST_F(MXServerTest, GreetingAndExtensionsBeforeAndAfterSTARTTLS) {
  Start();
  auto c = Connect();
  c->Send("EHLO client.test\r\n");
  smtpd::Reply plain = c->Read();
  EXPECT_EQ(plain.code, 250);
  // Before TLS the list offers STARTTLS. SIZE 52428800 and RCPTMAX=100 come from the fixed message
  // and recipient limits.
  EXPECT_THAT(plain.lines, ElementsAre("mx.local.test Hello client.test", "PIPELINING", "8BITMIME",
                                       "ENHANCEDSTATUSCODES", "CHUNKING", "STARTTLS",
                                       "SIZE 52428800", "LIMITS RCPTMAX=100"));
  ASSERT_TRUE(c->StartTLS(client_tls_));
  c->Send("EHLO client.test\r\n");
  // Never AUTH; REQUIRETLS once encrypted.
  EXPECT_THAT(c->Read().lines, ElementsAre("mx.local.test Hello client.test", "PIPELINING",
                                           "8BITMIME", "ENHANCEDSTATUSCODES", "CHUNKING",
                                           "REQUIRETLS", "SIZE 52428800", "LIMITS RCPTMAX=100"));
  EXPECT_EQ(c->Cmd("QUIT"), "221 2.0.0 Bye");
}

// The stored copy has Authentication-Results first and our Received field
// right below it, naming the client, the name it reached us by and TLS; a
// message that has passed more than 100 servers is refused as a loop.
TEST_F(MXServerTest, ReceivedFieldAndHopLimit) {
  // This certificate also covers mail.other.test, so SNI for that name can verify. It must be set
  // before Start, which reads tls_.
  auto tls = net::MakeTestTLS({"localhost", "mail.other.test"});
  ASSERT_TRUE(tls) << tls.error().Message();
  tls_ = tls->Server;
  extra_options_ = {WithServerNames({"mail.other.test"})};
  Start();
  auto c = Connect();
  EXPECT_THAT(c->Cmd("EHLO client.test"), StartsWith("250"));
  // Asking for mail.other.test by SNI makes the server greet with that name instead of
  // mx.local.test.
  ASSERT_TRUE(c->StartTLS(tls->Client, "mail.other.test"));
  c->Send("EHLO client.test\r\n");
  EXPECT_EQ(c->Read().lines.at(0), "mail.other.test Hello client.test");
  auto transaction = [&](const std::string& message) {
    EXPECT_THAT(c->Cmd("MAIL FROM:<alice@sender.test>"), StartsWith("250"));
    EXPECT_THAT(c->Cmd("RCPT TO:<bob@local.test>"), StartsWith("250"));
    EXPECT_EQ(c->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    c->Send(message + ".\r\n");
    return c->Read().Line();
  };
  std::string hops;
  // Exactly 100 Received fields. One more in front makes 101 and crosses the hop limit, while
  // these 100 alone still pass.
  for (int i = 0; i < 100; ++i) hops += "Received: from a ([192.0.2.1])\r\n\tby b; date\r\n";
  const std::string message = "From: alice@sender.test\r\nSubject: hi\r\n\r\nbody\r\n";

  // The sink starts recording before the refusal so the REJECT line is captured.
  base::testutil::RecordingLogSink logs;
  EXPECT_EQ(transaction("Received: one too many\r\n" + hops + message), "554 5.4.6 too many hops");
  EXPECT_THAT(
      logs.Text(),
      HasSubstr("[mx] REJECT from=alice@sender.test to=[bob@local.test] (too many hops)\n"));
  EXPECT_THAT(BobInbox(), IsEmpty());

  EXPECT_EQ(transaction(hops + message), "250 2.0.0 OK: queued");
  auto inbox = BobInbox();
  ASSERT_THAT(inbox, SizeIs(1));
  // Splitting on LF leaves each CR at the end of its line, hence the trailing \r in the
  // expectations.
  const std::vector<std::string> lines = base::Split(inbox[0], '\n');
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines[0], StartsWith("Authentication-Results: mx.local.test; spf="));
  EXPECT_EQ(lines[1], "Received: from client.test ([127.0.0.1])\r");
  EXPECT_EQ(lines[2], "\tby mail.other.test with ESMTPS\r");
  EXPECT_THAT(lines[3], StartsWith("\tfor <bob@local.test>; "));
  // The date in our Received field varies, so only its UTC offset is checked, followed by the
  // untouched fields the client sent.
  EXPECT_THAT(inbox[0], EndsWith(" +0000\r\n" + hops + message));
}

TEST_F(MXServerTest, RecipientAnswers) {
  // One group expands to bob. Looking up the other group fails, which gives a temporary 451 rather
  // than a permanent refusal.
  db_->groups["team@local.test"] = {"bob@local.test"};
  db_->failing_groups.insert("broken@local.test");
  Start();
  auto c = Connect();
  EXPECT_THAT(c->Cmd("EHLO client.test"), StartsWith("250"));
  // The sender is echoed with the case the client used.
  EXPECT_EQ(c->Cmd("MAIL FROM:<Alice@Sender.Test>"),
            "250 2.0.0 Roger, accepting mail from <Alice@Sender.Test>");
  // An SRS-shaped local address. With no signer configured it is refused as a relay, not as an
  // unknown user.
  const std::string srs = "SRS0=abcd=AB=remote.test=alice@local.test";
  struct Case {
    std::string address, reply;
  };
  // All cases run in order in one transaction. Domains match regardless of case: Other.TEST is
  // reported in lower case and Local.Test is accepted. An unknown local part is echoed exactly as
  // written.
  const std::vector<Case> cases = {
      {"nobody", "550 5.1.3 invalid recipient"},
      {"@relay.test:@local.test", "550 5.1.3 invalid recipient"},  // a source route, then nothing
      {"bob@", "550 5.1.3 invalid recipient"},
      {"bob@Other.TEST", "550 5.1.2 domain other.test is not local"},
      {"BOB@Local.Test", "250 2.0.0 I'll make sure <BOB@Local.Test> gets this"},
      {srs, "550 5.1.1 SRS relay not enabled"},
      {"Nobody@local.test", "550 5.1.1 unknown recipient Nobody@local.test"},
      {"Team@local.test", "250 2.0.0 I'll make sure <Team@local.test> gets this"},
      {"broken@local.test", "451 4.0.0 group lookup: database is locked"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c->Cmd("RCPT TO:<" + k.address + ">"), k.reply) << k.address;
  }

  // With an SRS signer only an address it made is taken; a forged one is
  // refused here, before any data. A session keeps the settings it began
  // with, so the signer counts from the next connection on.
  auto signer = srs::New("secret", "", 0);
  backend_->SetSRS(signer);
  EXPECT_EQ(c->Cmd("RCPT TO:<" + srs + ">"), "550 5.1.1 SRS relay not enabled");
  c = Connect();
  EXPECT_THAT(c->Cmd("EHLO client.test"), StartsWith("250"));
  EXPECT_THAT(c->Cmd("MAIL FROM:<Alice@Sender.Test>"), StartsWith("250"));
  // On the new connection the signer checks the hand-made address, finds it invalid and reports it
  // as an unknown recipient.
  EXPECT_EQ(c->Cmd("RCPT TO:<" + srs + ">"), "550 5.1.1 unknown recipient " + srs);
  // An address the signer itself produced for the current time verifies and is accepted.
  auto genuine =
      signer->Forward("alice@remote.test", "local.test", std::chrono::system_clock::now());
  ASSERT_TRUE(genuine);
  EXPECT_EQ(c->Cmd("RCPT TO:<" + *genuine + ">"),
            "250 2.0.0 I'll make sure <" + *genuine + "> gets this");
}

TEST_F(MXServerTest, RecipientLimit) {
  Start();
  auto c = Connect();
  c->Cmd("EHLO client.test");
  std::string commands = "MAIL FROM:<a@sender.test>\r\n";
  // All 101 RCPT commands go out in one write. Replies come back in order, so the 101st read is
  // the limit refusal.
  for (int i = 0; i < 101; ++i) commands += "RCPT TO:<bob@local.test>\r\n";
  c->Send(commands);
  // The reply to MAIL FROM.
  EXPECT_THAT(c->Read().Line(), StartsWith("250"));
  for (int i = 0; i < 100; ++i)
    ASSERT_THAT(c->Read().Line(), StartsWith("250 2.0.0 I'll make sure"));
  EXPECT_EQ(c->Read().Line(), "452 4.5.3 Maximum limit of 100 recipients reached");
  // A hundred times the same mailbox is still one copy.
  EXPECT_EQ(c->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  c->Send("Subject: once\r\n\r\nok\r\n.\r\n");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  EXPECT_THAT(BobInbox(), SizeIs(1));
}

TEST_F(MXServerTest, SixtyFirstSessionFromOneAddressIsRefused) {
  Start();
  // Connections that never greet are not counted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Connect()->Cmd("QUIT"), "221 2.0.0 Bye");
  // Sixty greeted sessions use up the allowance. Each client is dropped at once, so the count
  // covers sessions begun, not sessions still open.
  for (int i = 0; i < 60; ++i) {
    ASSERT_THAT(Connect()->Cmd("EHLO client.test"), StartsWith("250")) << "session " << i + 1;
  }
  auto c = Connect();
  // Recording starts here, so only this connection's refusals are seen.
  base::testutil::RecordingLogSink logs;
  EXPECT_EQ(c->Cmd("EHLO client.test"), "451 4.0.0 IP rate limit exceeded (60 conns/min per IP)");
  EXPECT_EQ(c->Cmd("HELO client.test"), "451 4.0.0 IP rate limit exceeded (60 conns/min per IP)");
  const std::string log = logs.Text();
  // The connection stays open for another try.
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 OK");
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@sender.test>"), "502 5.5.1 Please introduce yourself first.");
  const std::string line =
      "[mx] rate limit hit for 127.0.0.1: IP rate limit exceeded (60 conns/min per IP)\n";
  // The EHLO and the HELO refusal must each log a line, so the same line is searched for twice.
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << "one line per refusal: " << log;
}

TEST_F(MXServerTest, SessionAfterSTARTTLSCountsAgainstTheLimit) {
  Start();
  // These 59 plus the next make 60. The EHLO after STARTTLS begins a new session, the 61st.
  for (int i = 0; i < 59; ++i) ASSERT_THAT(Connect()->Cmd("EHLO client.test"), StartsWith("250"));
  auto c = Connect();
  EXPECT_THAT(c->Cmd("EHLO client.test"), StartsWith("250"));  // the 60th
  ASSERT_TRUE(c->StartTLS(client_tls_));
  base::testutil::RecordingLogSink logs;
  EXPECT_EQ(c->Cmd("EHLO client.test"), "451 4.0.0 IP rate limit exceeded (60 conns/min per IP)");
}

TEST_F(MXServerTest, AuthIsRefused) {
  Start();
  auto c = Connect();
  c->Cmd("EHLO client.test");
  // Before TLS, AUTH is answered with "TLS is required". After TLS it is refused outright, both
  // with an initial response (PLAIN) and without one (LOGIN).
  EXPECT_EQ(c->Cmd("AUTH PLAIN AGFsaWNlAHNlY3JldA=="), "523 5.7.10 TLS is required");
  ASSERT_TRUE(c->StartTLS(client_tls_));
  c->Cmd("EHLO client.test");
  EXPECT_EQ(c->Cmd("AUTH PLAIN AGFsaWNlAHNlY3JldA=="), "454 4.7.0 AUTH not permitted on MX");
  EXPECT_EQ(c->Cmd("AUTH LOGIN"), "454 4.7.0 AUTH not permitted on MX");
}

TEST_F(MXServerTest, PipelinedTransactionIsDeliveredOverTLS) {
  // An SPF record that authorises the loopback client, so the stored header shows spf=pass.
  dns_->txt["sender.test"] = {"v=spf1 ip4:127.0.0.1 -all"};
  Start();
  auto c = Connect();
  ASSERT_THAT(c->Cmd("EHLO client.test"), StartsWith("250"));
  ASSERT_TRUE(c->StartTLS(client_tls_));
  // The whole transaction up to DATA is pipelined. A refused recipient in the middle stops neither
  // the accepted recipient nor DATA.
  c->Send(
      "EHLO client.test\r\nMAIL FROM:<Alice@Sender.Test>\r\nRCPT TO:<bob@local.test>\r\n"
      "RCPT TO:<ghost@local.test>\r\nDATA\r\n");
  // The reply to the pipelined EHLO.
  EXPECT_EQ(c->Read().code, 250);
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 Roger, accepting mail from <Alice@Sender.Test>");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 I'll make sure <bob@local.test> gets this");
  EXPECT_EQ(c->Read().Line(), "550 5.1.1 unknown recipient ghost@local.test");
  EXPECT_EQ(c->Read().Line(), "354 Start mail input; end with <CRLF>.<CRLF>");
  // The ".." is dot-stuffing and is stored as ".dot". QUIT follows the terminator in the same
  // write.
  c->Send("From: alice@sender.test\r\nSubject: hi\r\n\r\n..dot\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  EXPECT_EQ(c->Read().Line(), "221 2.0.0 Bye");

  auto inbox = BobInbox();
  ASSERT_THAT(inbox, SizeIs(1));
  EXPECT_THAT(inbox[0], StartsWith("Authentication-Results: mx.local.test; spf=pass; dkim=none; "
                                   "dmarc=none header.from=sender.test\r\n"));
  EXPECT_THAT(inbox[0], EndsWith("\r\nFrom: alice@sender.test\r\nSubject: hi\r\n\r\n.dot\r\n"));
  // One record for the one accepted recipient. The refused ghost leaves none, and the envelope
  // sender is stored in lower case.
  auto records = db_->Records();
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].PeerIP, "127.0.0.1");
  EXPECT_EQ(records[0].PeerTLS, "tls");
  EXPECT_EQ(records[0].HELO, "client.test");
  EXPECT_EQ(records[0].EnvFrom, "alice@sender.test");
  EXPECT_EQ(records[0].EnvTo, "bob@local.test");
}

// DNS that never answers: every lookup waits until its context ends and
// notes why it ended.
class HangingDNS final : public spf::Resolver, public dkim::Resolver, public dmarc::Resolver {
 public:
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    std::string_view) const override {
    // All three lookups share hang, so every SPF, DKIM, DMARC or DNSBL query blocks in the same
    // way.
    return base::Fail(hang(ctx));
  }
  base::Result<std::vector<spf::MX>> LookupMX(const base::Context& ctx,
                                              std::string_view) const override {
    return base::Fail(hang(ctx));
  }
  base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                   std::string_view) const override {
    return base::Fail(hang(ctx));
  }

  // Blocks the test until some check has reached DNS, so the shutdown lands while the message is
  // being checked.
  void AwaitFirstLookup() const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return entered_ > 0; });
  }
  std::vector<base::ErrorKind> Ends() const {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  // Counts the entry and wakes AwaitFirstLookup before blocking itself.
  base::Error hang(const base::Context& ctx) const {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    std::condition_variable_any until_done;
    // The predicate is always false, so the wait ends only when the context's stop token fires or
    // its deadline passes. The lock is released while waiting, so other lookups can enter.
    until_done.wait_until(lock, ctx.StopToken(), ctx.Deadline(), [] { return false; });
    // If the context holds no error, the wait ended some other way. That is recorded as a plain
    // error, which the test's kCanceled check then catches.
    base::Error why = ctx.Err().value_or(base::Error("woke before the context ended"));
    ends_.push_back(why.Kind());
    return why;
  }

  mutable std::mutex mu_;
  // Notified on each entry. Only AwaitFirstLookup waits on it.
  mutable std::condition_variable changed_;
  mutable int entered_ = 0;
  // The error kind of each finished lookup, in the order they finished.
  mutable std::vector<base::ErrorKind> ends_;
};

TEST_F(MXServerTest, ShutdownEndsTheChecksOfAMessageInProgress) {
  auto hanging = std::make_shared<HangingDNS>();
  // Every DNS path of the checks, DNSBL included, goes to the hanging resolver.
  backend_->SetResolvers(CheckResolvers{
      .SPF = hanging,
      .DKIM = hanging,
      .DMARC = hanging,
      .DNSBLHost = [hanging](const base::Context& ctx,
                             std::string_view name) { return hanging->LookupHost(ctx, name); },
  });
  std::stop_source shutdown;
  // The back end's checks watch this token, which the test triggers as its shutdown.
  backend_->SetStopToken(shutdown.get_token());
  Start();
  auto c = Connect();
  ASSERT_THAT(c->Cmd("EHLO client.test"), StartsWith("250"));
  ASSERT_THAT(c->Cmd("MAIL FROM:<alice@sender.test>"), StartsWith("250"));
  ASSERT_THAT(c->Cmd("RCPT TO:<bob@local.test>"), StartsWith("250"));
  ASSERT_THAT(c->Cmd("DATA"), StartsWith("354"));
  c->Send("From: alice@sender.test\r\nSubject: hi\r\n\r\nbody\r\n.\r\n");
  // The message is fully sent. Waiting here ensures its checks are under way before the shutdown
  // begins.
  hanging->AwaitFirstLookup();

  const auto began = std::chrono::steady_clock::now();
  shutdown.request_stop();
  server_->Close();
  serving_.join();
  // The timing covers the stop request, Close and the end of the serving thread.
  const auto took = std::chrono::steady_clock::now() - began;

  // Every check ended because of the shutdown, none ran out its own time
  // (the first alone has 5 seconds), and the half-checked message was not
  // kept: the client never got its 250 and will send it again.
  const std::vector<base::ErrorKind> ends = hanging->Ends();
  ASSERT_THAT(ends, Not(IsEmpty()));
  EXPECT_THAT(ends, Each(base::ErrorKind::kCanceled));
  // Under 4 seconds shows that no lookup ran out its own limit.
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_THAT(BobInbox(), IsEmpty());
  EXPECT_THAT(db_->Records(), IsEmpty());
}

TEST_F(MXServerTest, ChunkedMessage) {
  Start();
  auto c = Connect();
  c->Cmd("EHLO client.test");
  c->Cmd("MAIL FROM:<a@sender.test>");
  c->Cmd("RCPT TO:<bob@local.test>");
  // The first chunk is acknowledged with its byte count. The LAST chunk completes the message.
  const std::string first = "Subject: chunks\r\n\r\n";
  const std::string last = "one\r\n.two\r\n";
  c->Send(fmt::format("BDAT {}\r\n{}", first.size(), first));
  EXPECT_EQ(c->Read().Line(), fmt::format("250 2.0.0 {} bytes received", first.size()));
  c->Send(fmt::format("BDAT {} LAST\r\n{}", last.size(), last));
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  auto inbox = BobInbox();
  ASSERT_THAT(inbox, SizeIs(1));
  // The ".two" line is stored as sent, since BDAT data carries no dot-stuffing.
  EXPECT_THAT(inbox[0], EndsWith("\r\n" + first + last));
  // The session stays usable.
  EXPECT_THAT(c->Cmd("MAIL FROM:<a@sender.test>"), StartsWith("250"));
}

TEST_F(MXServerTest, OversizeMessagesAreRefusedAndNothingIsStored) {
  const auto refusedForSize = [] {
    // The counter is process-wide and other tests may already have raised it, so only the
    // difference is compared.
    return metrics::testing::Sample(R"(lumend_messages_refused_total{listener="mx",reason="size"})");
  };
  const double before = refusedForSize();
  Start();
  auto c = Connect();
  c->Cmd("EHLO client.test");
  // A SIZE one byte over the advertised 52428800 is refused at MAIL. The exact limit is accepted.
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@sender.test> SIZE=52428801"),
            "552 5.3.4 Max message size exceeded");
  EXPECT_THAT(c->Cmd("MAIL FROM:<a@sender.test> SIZE=52428800"), StartsWith("250"));
  c->Cmd("RCPT TO:<bob@local.test>");
  // One byte over the limit, announced honestly in one chunk.
  const size_t size = kMaxMessageBytes + 1;
  std::string chunk = fmt::format("BDAT {} LAST\r\n", size);
  chunk.append(size, 'x');
  c->Send(chunk);
  // The oversize chunk fails the transaction, but the session itself continues.
  EXPECT_EQ(c->Read().Line(),
            "554 5.0.0 Error: transaction failed: read data: SMTP error 552: Maximum message size "
            "exceeded");
  // Back in step with the client.
  EXPECT_THAT(c->Cmd("MAIL FROM:<a@sender.test>"), StartsWith("250"));
  EXPECT_THAT(c->Cmd("RCPT TO:<bob@local.test>"), StartsWith("250"));
  EXPECT_EQ(c->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  c->Send("Subject: small\r\n\r\nok\r\n.\r\n");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  const auto inbox = BobInbox();
  ASSERT_THAT(inbox, SizeIs(1));
  EXPECT_THAT(inbox[0], EndsWith("Subject: small\r\n\r\nok\r\n"));
  // Both refusals are counted as too large, the announced one and the sent one.
  EXPECT_EQ(refusedForSize(), before + 2);
}

TEST_F(MXServerTest, LineLimits) {
  Start();
  auto c = Connect();
  c->Cmd("EHLO client.test");
  c->Cmd("MAIL FROM:<a@sender.test>");
  c->Cmd("RCPT TO:<bob@local.test>");
  c->Cmd("DATA");
  // A line of exactly 2000 bytes is fine, one of 2001 ends the transfer.
  c->Send("Subject: long\r\n\r\n" + std::string(2000, 'a') + "\r\n" + std::string(2001, 'b') +
          "\r\nmore\r\n.\r\n");
  EXPECT_EQ(
      c->Read().Line(),
      "554 5.0.0 Error: transaction failed: read data: smtp: too long a line in input stream");
  EXPECT_THAT(BobInbox(), IsEmpty());
  // The session survives the refused data line, and a message with only the 2000 byte line is
  // stored.
  c->Cmd("MAIL FROM:<a@sender.test>");
  c->Cmd("RCPT TO:<bob@local.test>");
  c->Cmd("DATA");
  c->Send("Subject: long\r\n\r\n" + std::string(2000, 'a') + "\r\n.\r\n");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  EXPECT_THAT(BobInbox(), SizeIs(1));

  // A command line over the limit closes the connection.
  c->Send("NOOP " + std::string(2000, 'x') + "\r\n");
  EXPECT_EQ(c->Read().Line(), "500 5.4.0 Too long line, closing connection");
  EXPECT_TRUE(c->Closed());
}

TEST_F(MXServerTest, GarbageGetsRepliesAndTheServerCarriesOn) {
  Start();
  auto c = Connect();
  // sizeof counts the literal's closing NUL, so one byte is dropped. The NUL inside is kept
  // because the length is explicit.
  const char junk[] = "\x00\xff\xfe\x01 junk\r\n";
  c->Send(std::string(junk, sizeof junk - 1));
  EXPECT_EQ(c->Read().Line(), "500 5.5.2 Syntax error, command unrecognized");
  EXPECT_THAT(c->Cmd("EHLO client.test"), StartsWith("250"));
  // A megabyte without a line end is never held whole: once the line passes
  // its limit the server answers and hangs up, usually while the client is
  // still sending, so the write may fail and the reset may swallow the reply.
  (void)c->conn().Write(std::string(1 << 20, '\x80'));
  if (auto reply = c->conn().ReadLine(4096); reply) {
    EXPECT_EQ(reply->text, "500 5.4.0 Too long line, closing connection");
  }
  // Whether or not the reply arrived, the next read must fail.
  EXPECT_FALSE(c->conn().ReadLine(4096)) << "the server hangs up";
  // A client that goes away in the middle of a message leaves nothing behind.
  auto d = Connect();
  d->Cmd("EHLO client.test");
  d->Cmd("MAIL FROM:<a@sender.test>");
  d->Cmd("RCPT TO:<bob@local.test>");
  d->Cmd("DATA");
  d->Send("Subject: cut off\r\n\r\nhalf a messa");
  // Dropping the client closes its socket in the middle of DATA.
  d.reset();
  // A fresh connection still works, so the server kept running after the broken one.
  EXPECT_THAT(Connect()->Cmd("EHLO client.test"), StartsWith("250"));
  EXPECT_THAT(BobInbox(), IsEmpty());
}

class MXTimeoutTest : public MXServerTest {
 protected:
  void SetUp() override {
    MXServerTest::SetUp();
    // Both time-outs become 300 ms so the idle and slow-client tests finish quickly. The option is
    // queued before Start reads extra_options_.
    extra_options_.push_back(WithTimeouts(milliseconds(300), milliseconds(300)));
  }
};

TEST_F(MXTimeoutTest, IdleClientIsDisconnected) {
  Start();
  auto c = Connect();
  EXPECT_THAT(c->Cmd("EHLO client.test"), StartsWith("250"));
  // No further command is sent, so the next reply is the idle notice, sent once the 300 ms read
  // time-out passes.
  EXPECT_EQ(c->Read().Line(), "421 4.4.2 Idle timeout, bye bye");
  EXPECT_TRUE(c->Closed());
}

TEST_F(MXTimeoutTest, TrickledMessageRunsOutOfTime) {
  // A raw Option lambda, because no With function sets the transfer limit. It runs after
  // WithTimeouts.
  extra_options_.push_back(
      [](smtpd::Options& options) { options.max_transfer_time = milliseconds(1500); });
  Start();
  auto c = Connect();
  c->Cmd("EHLO client.test");
  c->Cmd("MAIL FROM:<a@sender.test>");
  c->Cmd("RCPT TO:<bob@local.test>");
  EXPECT_EQ(c->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  // Every line comes well within the read time-out, but the whole message
  // must arrive within the transfer limit, counted from the DATA command.
  std::atomic<bool> stop = false;
  // Writes a line every 30 ms, well within the 300 ms read time-out, until told to stop or until a
  // write fails.
  std::thread trickle([&] {
    while (!stop && c->conn().Write("slow line\r\n")) std::this_thread::sleep_for(milliseconds(30));
  });
  smtpd::Reply reply = c->Read();
  // Stop and join before checking, so the thread no longer touches the connection.
  stop = true;
  trickle.join();
  EXPECT_THAT(reply.Line(), StartsWith("554 5.0.0 Error: transaction failed: read data: "));
  EXPECT_TRUE(c->Closed());
  EXPECT_THAT(BobInbox(), IsEmpty());
}

// What a sender sees when the disk fails under a delivery: a temporary
// refusal, so it tries again, and no trace of the message in the mailbox.
// The same session then delivers the message once the disk is well again.
TEST_F(MXServerTest, AFailingDiskIsRefusedForNowAndLeavesNothingBehind) {
  using maildir::testing::FileFault;
  Start();
  auto c = Connect();
  c->Cmd("EHLO client.test");
  // Bob's maildir. After each fault, its tmp, new and cur directories must all be empty.
  const std::string box = mail_->Root() + "/local.test/Bob/Maildir";
  const struct {
    FileFault::Call call;
    int err;
  } faults[] = {
      {FileFault::Call::kSyncFile, EIO},
      {FileFault::Call::kSyncDir, EIO},
      {FileFault::Call::kRename, EIO},
      {FileFault::Call::kWrite, ENOSPC},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(FileFault::Name(fault.call));
    ASSERT_THAT(c->Cmd("MAIL FROM:<a@sender.test>"), StartsWith("250"));
    ASSERT_THAT(c->Cmd("RCPT TO:<bob@local.test>"), StartsWith("250"));
    ASSERT_EQ(c->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    {
      // The fault lasts only for this block, so the checks and the next transaction run without
      // it.
      FileFault failing(fault.call, fault.err);
      c->Send("Subject: disk trouble\r\n\r\nbody\r\n.\r\n");
      const std::string reply = c->Read().Line();
      EXPECT_THAT(reply, StartsWith("451 4.3.0 delivery failed: bob@local.test: "
                                    "mailbox could not be written ("));
      // The reply must not reveal a server path such as the maildir location.
      EXPECT_THAT(reply, Not(HasSubstr(" /"))) << "a path on the server";
    }
    EXPECT_THAT(BobInbox(), IsEmpty());
    // The partial file in tmp must be gone too, not just kept out of new and cur.
    for (const char* dir : {"/tmp", "/new", "/cur"}) {
      EXPECT_TRUE(std::filesystem::is_empty(box + dir)) << dir;
    }
    EXPECT_THAT(db_->Records(), IsEmpty());
  }

  // With no fault active, the same session now delivers normally.
  ASSERT_THAT(c->Cmd("MAIL FROM:<a@sender.test>"), StartsWith("250"));
  ASSERT_THAT(c->Cmd("RCPT TO:<bob@local.test>"), StartsWith("250"));
  ASSERT_EQ(c->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  c->Send("Subject: disk trouble\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  ASSERT_THAT(BobInbox(), SizeIs(1));
  EXPECT_THAT(BobInbox()[0], EndsWith("\r\nSubject: disk trouble\r\n\r\nbody\r\n"));
  EXPECT_TRUE(std::filesystem::is_empty(box + "/tmp"));
}

// A mailbox whose directory is missing does not exist: that refusal is
// permanent, unlike a disk fault.
TEST_F(MXServerTest, MailboxWithoutADirectoryIsRefusedForGood) {
  // A user the back end knows, but whose maildir was never created.
  backend_->AddLocalUser("gone@local.test");
  Start();
  auto c = Connect();
  c->Cmd("EHLO client.test");
  c->Cmd("MAIL FROM:<a@sender.test>");
  c->Cmd("RCPT TO:<gone@local.test>");
  ASSERT_EQ(c->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  c->Send("Subject: s\r\n\r\nb\r\n.\r\n");
  // 554 is permanent, unlike the 451 given for a disk fault.
  EXPECT_EQ(c->Read().Line(),
            "554 5.0.0 Error: transaction failed: delivery failed: gone@local.test: "
            "mailbox does not exist");
}

TEST(MXNewServerTest, CertificateFilesMustLoad) {
  // A back end over a maildir root that does not exist: enough to build a server, never used to
  // deliver.
  auto backend = NewBackend(nullptr, std::make_shared<maildir::Maildir>("/nonexistent"));
  // Missing certificate files make NewServer fail with the "load TLS" prefix.
  auto server = NewServer("127.0.0.1:0", *backend, "/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_FALSE(server);
  EXPECT_THAT(server.error().Message(), StartsWith("load TLS: "));
  // Without files there is no TLS until an option gives it.
  auto plain = NewServer("127.0.0.1:0", *backend);
  ASSERT_TRUE(plain);
  // With no files and no options, tls stays null while enable_requiretls keeps its fixed default.
  EXPECT_EQ((*plain)->options().tls, nullptr);
  EXPECT_EQ((*plain)->options().domain, "localhost");  // the back end has no host name
  EXPECT_TRUE((*plain)->options().enable_requiretls);
  // Close before Start: Start then returns at once.
  (*plain)->Close();
  EXPECT_TRUE((*plain)->Start());
}

TEST_F(MXServerTest, OneSlash64SharesTheSessionLimit) {
  // Addresses ::1 upward within one /64 each take a slot, up to kSessionsPerIP.
  for (int i = 0; i < kSessionsPerIP; ++i) {
    ASSERT_TRUE(backend_->AllowConnection(fmt::format("2001:db8:1:2::{:x}", i + 1))) << i;
  }
  // Another address in the same /64 is then refused.
  EXPECT_FALSE(backend_->AllowConnection("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  // An address in the neighbouring /64 has its own count and is allowed.
  EXPECT_TRUE(backend_->AllowConnection("2001:db8:1:3::1"));
}

}  // namespace
}  // namespace mx
