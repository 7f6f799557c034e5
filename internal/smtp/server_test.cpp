/*
 * Tests the submission servers end to end through the ServerTest fixture. The cases cover login
 * before and after STARTTLS, the SASL exchanges and their error replies, delivery to local
 * mailboxes and to the queue fake, author and hop checks, session limits, oversize messages, the
 * implicit TLS port and set-up errors. Each test speaks raw SMTP over a real socket and checks
 * replies word for word. It then inspects inbox contents, queue calls, log lines or metric
 * samples.
 */
#include "internal/smtp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/base/log_for_test.h"
#include "internal/metrics/sample_for_test.h"
#include "internal/smtp/server_fixture_for_test.h"

namespace smtp {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using testing::ServerTest;
using ::testing::SizeIs;
using ::testing::StartsWith;

std::string Base64(std::string_view text) { return base::Base64Encode(text); }

// The PLAIN payload is an empty authorization identity, a NUL, the user name, a NUL and the
// password: 1 + 16 + 1 + 6 = 24 bytes. The explicit length keeps the embedded NULs, where a C
// string would stop at the first one.
const std::string kAlicePlain = Base64(std::string("\0alice@local.test\0secret", 24));

TEST_F(ServerTest, LoginOnlyAfterSTARTTLS) {
  auto c = Connect();
  c->Send("EHLO client.test\r\n");
  // Before TLS the capability list offers STARTTLS and no AUTH, because login without TLS is
  // turned off.
  EXPECT_THAT(c->Read().lines, ElementsAre("mail.local.test Hello client.test", "PIPELINING",
                                           "8BITMIME", "ENHANCEDSTATUSCODES", "CHUNKING",
                                           "STARTTLS", "SIZE 26214400", "LIMITS RCPTMAX=50"));
  // AUTH before TLS gets 523, while MAIL without a login gets 530, so the two refusals can be told
  // apart.
  EXPECT_EQ(c->Cmd("AUTH PLAIN " + kAlicePlain), "523 5.7.10 TLS is required");
  EXPECT_EQ(c->Cmd("MAIL FROM:<alice@local.test>"), "530 5.7.0 authentication required");
  ASSERT_TRUE(c->StartTLS(client_tls_));
  c->Send("EHLO client.test\r\n");
  // After STARTTLS the list drops STARTTLS and offers AUTH PLAIN LOGIN in its place; the other
  // entries are unchanged.
  EXPECT_THAT(c->Read().lines,
              ElementsAre("mail.local.test Hello client.test", "PIPELINING", "8BITMIME",
                          "ENHANCEDSTATUSCODES", "CHUNKING", "AUTH PLAIN LOGIN", "SIZE 26214400",
                          "LIMITS RCPTMAX=50"));
  // Upgrading to TLS does not by itself log the client in.
  EXPECT_EQ(c->Cmd("MAIL FROM:<alice@local.test>"), "530 5.7.0 authentication required");
  EXPECT_EQ(c->Cmd("AUTH PLAIN " + kAlicePlain), "235 2.0.0 Authentication succeeded");
  // A second AUTH on an authenticated session is refused with 503.
  EXPECT_EQ(c->Cmd("AUTH PLAIN " + kAlicePlain), "503 5.5.1 Already authenticated");
  // The envelope sender is not compared with the login; only the From and Sender fields of the
  // message are.
  EXPECT_EQ(c->Cmd("MAIL FROM:<anyone@anywhere.test>"),
            "250 2.0.0 Roger, accepting mail from <anyone@anywhere.test>");
}

TEST_F(ServerTest, LoginExchangesAndBadInput) {
  const std::string ok = "235 2.0.0 Authentication succeeded";
  // Each case runs on a fresh TLS session as a list of client lines, each with the exact reply
  // expected. The mixed-case name in the step-by-step LOGIN case succeeds because the session
  // lowers names before looking them up.
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> steps;  // client line, server reply
  } cases[] = {
      {"plain up front", {{"AUTH PLAIN " + kAlicePlain, ok}}},
      {"plain after an empty challenge", {{"AUTH PLAIN", "334 "}, {kAlicePlain, ok}}},
      {"login step by step",
       {{"AUTH LOGIN", "334 " + Base64("Username:")},
        {Base64("Alice@Local.Test"), "334 " + Base64("Password:")},
        {Base64("secret"), ok}}},
      {"login with the name up front",
       {{"AUTH LOGIN " + Base64("alice@local.test"), "334 " + Base64("Password:")},
        {Base64("secret"), ok}}},
      {"wrong password",
       {{"AUTH LOGIN " + Base64("alice@local.test"), "334 " + Base64("Password:")},
        {Base64("guess"), "535 5.7.8 invalid credentials"}}},
      {"unknown user",
       {{"AUTH PLAIN " + Base64(std::string("\0who@local.test\0secret", 22)),
         "535 5.7.8 invalid credentials"}}},
      {"broken base64 up front", {{"AUTH PLAIN abc$", "454 4.7.0 Invalid base64 data"}}},
      {"broken base64 in the exchange",
       {{"AUTH LOGIN", "334 " + Base64("Username:")}, {"%%%", "454 4.7.0 Invalid base64 data"}}},
      {"NUL-laden payload",
       {{"AUTH PLAIN " + Base64(std::string("\0alice@local.test\0sec\0ret\0", 26)),
         "454 4.7.0 sasl: invalid response"}}},
      {"cancelled",
       {{"AUTH LOGIN", "334 " + Base64("Username:")}, {"*", "501 5.0.0 Negotiation cancelled"}}},
      {"no mechanism", {{"AUTH", "502 5.5.4 Missing parameter"}}},
      {"unknown mechanism", {{"AUTH XOAUTH2", "454 4.7.0 unsupported mechanism: XOAUTH2"}}},
  };
  // Logging is recorded from here on, so the checks below cover every exchange in the table.
  base::testutil::RecordingLogSink logs;
  for (const auto& item : cases) {
    auto c = ConnectTLS();
    ASSERT_NE(c, nullptr);
    // Replies are compared whole, and a mismatch reports the case's label.
    for (const auto& [line, reply] : item.steps) EXPECT_EQ(c->Cmd(line), reply) << item.label;
    // The connection goes on either way.
    EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 OK") << item.label;
  }

  // Neither passwords nor what the exchanges carried reach the log.
  const std::string log = logs.Text();
  // Three forms of the secret are checked: the clear password, the whole PLAIN payload and the
  // base64 password as the LOGIN cases send it.
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("secret")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(kAlicePlain)));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(Base64("secret"))));

  // An AUTH line over 2000 bytes ends the connection.
  auto c = ConnectTLS();
  // The command plus 3000 bytes is longer than the 2000-byte line limit. The server answers 500
  // and closes the connection instead of reading the line as AUTH.
  EXPECT_EQ(c->Cmd("AUTH PLAIN " + std::string(3000, 'A')),
            "500 5.4.0 Too long line, closing connection");
  EXPECT_TRUE(c->Closed());
  EXPECT_THAT(Inbox("Local.test", "Alice"), IsEmpty());
}

TEST_F(ServerTest, OneLocalAndOneRemoteRecipient) {
  using metrics::testing::Sample;
  // These counters are process-wide and other tests also move them. Each is sampled first and
  // later compared by difference.
  const double accepted = Sample(R"(lumend_messages_accepted_total{listener="submission"})");
  const double timed = Sample(R"(lumend_data_reply_seconds_count{listener="submission"})");
  const double connections = Sample(R"(lumend_connections_total{listener="submission"})");
  base::testutil::RecordingLogSink logs;
  auto c = ConnectTLS();
  ASSERT_EQ(c->Cmd("AUTH PLAIN " + kAlicePlain), "235 2.0.0 Authentication succeeded");
  EXPECT_EQ(c->Cmd("MAIL FROM:<boss@elsewhere.test>"),
            "250 2.0.0 Roger, accepting mail from <boss@elsewhere.test>");
  EXPECT_EQ(c->Cmd("RCPT TO:<bob@local.test>"),
            "250 2.0.0 I'll make sure <bob@local.test> gets this");
  EXPECT_EQ(c->Cmd("RCPT TO:<carol@remote.test>"),
            "250 2.0.0 I'll make sure <carol@remote.test> gets this");
  EXPECT_EQ(c->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  const std::string message =
      "Date: Sun, 13 Dec 2026 02:16:11 +0000\r\nmessage-id: <fixed@client.test>\r\n"
      "Subject: hello\r\n\r\n..dot\r\nbody\r\n";
  // The sent body has a line starting with three dots. The server removes one dot-stuffing dot, so
  // the stored copy holds "..dot", as in the expected message above.
  c->Send(
      "Date: Sun, 13 Dec 2026 02:16:11 +0000\r\nmessage-id: <fixed@client.test>\r\n"
      "Subject: hello\r\n\r\n...dot\r\nbody\r\n.\r\n");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  // Unchanged under the Received field, which names no recipient of two.
  const std::string trace =
      "Received: from client.test ([127.0.0.1])\r\n\tby mail.local.test with ESMTPSA; ";
  // With two recipients the Received field has no "for" clause, so it ends with "; " and the date.
  auto inbox = Inbox("local.test", "bob");
  ASSERT_THAT(inbox, SizeIs(1));
  EXPECT_THAT(inbox[0], StartsWith(trace));
  // The client already gave Date and Message-ID fields, so nothing is inserted between the
  // Received field's date line and the message.
  EXPECT_THAT(inbox[0], EndsWith(" +0000\r\n" + message));
  auto calls = queue_->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].from, "alice@local.test");
  EXPECT_THAT(calls[0].to, ElementsAre("carol@remote.test"));
  // The queue and the mailbox get the same bytes, Received field included. The logged size is that
  // of the message as read, before the Received field is added.
  EXPECT_EQ(calls[0].message, inbox[0]);

  // One line for the operator, with the queue row's id and the local copy.
  EXPECT_THAT(logs.Lines(),
              ::testing::Contains(fmt::format(
                  "[smtp] submitted by \"alice@local.test\" from 127.0.0.1 recipients=2 size={} "
                  "queued=[fake-id] local=[bob@local.test]",
                  message.size())));
  // Each counter rises by exactly one: one accepted message, one timed DATA reply and the one
  // connection made by ConnectTLS.
  EXPECT_EQ(Sample(R"(lumend_messages_accepted_total{listener="submission"})"), accepted + 1);
  EXPECT_EQ(Sample(R"(lumend_data_reply_seconds_count{listener="submission"})"), timed + 1);
  EXPECT_EQ(Sample(R"(lumend_connections_total{listener="submission"})"), connections + 1);
}

// What a logged-in user may send: local recipients that exist, authors
// that are the user, and no message that has gone round a loop. Refusals
// come with their own codes; what is accepted carries a Received field.
TEST_F(ServerTest, RecipientsAuthorsAndHops) {
  lookup_->groups["team@local.test"] = {"alice@local.test", "bob@local.test"};
  auto refused = [](std::string_view reason) {
    return metrics::testing::Sample(fmt::format(
        R"(lumend_messages_refused_total{{listener="submission",reason="{}"}})", reason));
  };
  // Baselines for the three refusal reasons; the end of the test compares against them by
  // difference.
  const double unknown = refused("unknown_recipient"), sender = refused("sender"),
               hopsRefused = refused("hops");
  auto c = ConnectTLS();
  ASSERT_EQ(c->Cmd("AUTH PLAIN " + kAlicePlain), "235 2.0.0 Authentication succeeded");
  // Every transaction also tries an unknown local recipient, so the unknown_recipient counter
  // grows once per call: four calls make +4.
  auto transaction = [&](const std::string& message) {
    EXPECT_EQ(c->Cmd("MAIL FROM:<alice@local.test>").substr(0, 3), "250");
    EXPECT_EQ(c->Cmd("RCPT TO:<nobody@local.test>"),
              "550 5.1.1 unknown recipient nobody@local.test");
    // The mixed-case address is accepted and keeps its spelling in the reply and later in the
    // Received field.
    EXPECT_EQ(c->Cmd("RCPT TO:<Bob@Local.Test>"),
              "250 2.0.0 I'll make sure <Bob@Local.Test> gets this");
    EXPECT_EQ(c->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    c->Send(message + ".\r\n");
    return c->Read().Line();
  };
  std::string hops;
  // 101 Received fields are more than the hop check allows, so that message is refused even though
  // its From is alice.
  for (int i = 0; i < 101; ++i) hops += "Received: from a ([192.0.2.1]) by b; date\r\n";
  const std::string body = "Subject: hi\r\n\r\nbody\r\n";

  // A From address that is neither the user nor a group she belongs to is refused with 550.
  EXPECT_EQ(transaction("From: Boss <ceo@example.test>\r\n" + body),
            "550 5.7.1 alice@local.test may not send as ceo@example.test");
  // A Sender field is checked just as From is, so a matching From does not let a foreign Sender
  // through.
  EXPECT_EQ(transaction("From: Alice <alice@local.test>\r\nSender: bob@local.test\r\n" + body),
            "550 5.7.1 alice@local.test may not send as bob@local.test");
  EXPECT_EQ(transaction(hops + "From: alice@local.test\r\n" + body), "554 5.4.6 too many hops");
  // None of the three refused messages reached bob.
  EXPECT_THAT(Inbox("local.test", "bob"), IsEmpty());

  EXPECT_EQ(transaction("From: The team <Team@local.test>\r\n" + body), "250 2.0.0 OK: queued");
  auto inbox = Inbox("local.test", "bob");
  ASSERT_THAT(inbox, SizeIs(1));
  // With a single recipient the Received field gains a "for" clause, spelled as the client gave it
  // in RCPT.
  EXPECT_THAT(inbox[0], StartsWith("Received: from client.test ([127.0.0.1])\r\n"
                                   "\tby mail.local.test with ESMTPSA\r\n"
                                   "\tfor <Bob@Local.Test>; "));
  // Bob is local, so nothing reaches the queue.
  EXPECT_THAT(queue_->Calls(), IsEmpty());
  EXPECT_EQ(refused("unknown_recipient"), unknown + 4);
  // Only the first two transactions fail the author check. The hop case is refused before the
  // author check runs.
  EXPECT_EQ(refused("sender"), sender + 2);
  EXPECT_EQ(refused("hops"), hopsRefused + 1);
}

// With the client hidden, submitted mail names neither its address nor its
// HELO name.
class HiddenClientTest : public ServerTest {
 protected:
  // Builds the fixture's back end with hideClientIP turned on; every other option is kept.
  BackendOptions Options() override {
    BackendOptions options = ServerTest::Options();
    options.hideClientIP = true;
    return options;
  }
};

TEST_F(HiddenClientTest, ReceivedFieldNamesNoClient) {
  auto c = ConnectTLS();
  ASSERT_EQ(c->Cmd("AUTH PLAIN " + kAlicePlain), "235 2.0.0 Authentication succeeded");
  EXPECT_EQ(c->Cmd("MAIL FROM:<alice@local.test>").substr(0, 3), "250");
  EXPECT_EQ(c->Cmd("RCPT TO:<bob@local.test>").substr(0, 3), "250");
  EXPECT_EQ(c->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  c->Send("From: alice@local.test\r\nSubject: hi\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  auto inbox = Inbox("local.test", "bob");
  ASSERT_THAT(inbox, SizeIs(1));
  // With the client hidden, the Received field has no "from" clause and begins with "by".
  EXPECT_THAT(inbox[0], StartsWith("Received: by mail.local.test with ESMTPSA\r\n"
                                   "\tfor <bob@local.test>; "));
  EXPECT_THAT(inbox[0], ::testing::Not(::testing::HasSubstr("127.0.0.1")));
  EXPECT_THAT(inbox[0], ::testing::Not(::testing::HasSubstr("client.test")));
}

TEST_F(ServerTest, LimitsAndBadRecipients) {
  auto c = ConnectTLS();
  ASSERT_EQ(c->Cmd("AUTH PLAIN " + kAlicePlain), "235 2.0.0 Authentication succeeded");
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@b.test>").substr(0, 3), "250");
  // An address without '@', or with nothing after it, is refused with 451 before any lookup.
  EXPECT_EQ(c->Cmd("RCPT TO:<bob>"), "451 4.0.0 invalid recipient: bob");
  EXPECT_EQ(c->Cmd("RCPT TO:<bob@>"), "451 4.0.0 invalid recipient domain");
  // Fifty remote recipients fill the limit, so the 51st gets 452.
  for (int i = 1; i <= 50; ++i) {
    ASSERT_EQ(c->Cmd(fmt::format("RCPT TO:<r{}@remote.test>", i)).substr(0, 3), "250") << i;
  }
  EXPECT_EQ(c->Cmd("RCPT TO:<r51@remote.test>"),
            "452 4.5.3 Maximum limit of 50 recipients reached");
  EXPECT_EQ(c->Cmd("RSET"), "250 2.0.0 Session reset");
  // 59 more MAILs make 60 in this minute; the 61st is refused.
  for (int i = 0; i < 59; ++i) {
    ASSERT_EQ(c->Cmd("MAIL FROM:<a@b.test>").substr(0, 3), "250") << i;
    ASSERT_EQ(c->Cmd("RSET"), "250 2.0.0 Session reset");
  }
  // The back end keeps the per-user count across RSET, so resetting between transactions does not
  // avoid it.
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@b.test>"), "451 4.0.0 rate limit exceeded (60 msg/min per user)");
  EXPECT_THAT(queue_->Calls(), IsEmpty());
  // No message was ever sent, so there is no queue call and no mailbox directory for b.test.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/mail/b.test"));
}

TEST_F(ServerTest, OversizeMessageIsRefusedAndTheSessionGoesOn) {
  auto c = ConnectTLS();
  ASSERT_EQ(c->Cmd("AUTH PLAIN " + kAlicePlain), "235 2.0.0 Authentication succeeded");
  c->Cmd("MAIL FROM:<a@b.test>");
  c->Cmd("RCPT TO:<bob@local.test>");
  EXPECT_EQ(c->Cmd("DATA").substr(0, 3), "354");
  // One byte over the limit, in lines of 1000 bytes with their CR LF.
  const std::string line = std::string(998, 'x') + "\r\n";
  std::string chunk;
  for (int i = 0; i < 1000; ++i) chunk += line;
  // Worked through from 26214401 bytes: 26 chunks of 1,000,000 bytes leave 214401, and 214 lines
  // of 1000 bytes leave 401. The last line is 399 y's plus CR LF, so the body is exactly one byte
  // over the limit.
  size_t left = static_cast<size_t>(kMaxMessageBytes) + 1;
  for (; left >= chunk.size(); left -= chunk.size()) c->Send(chunk);
  for (; left >= line.size(); left -= line.size()) c->Send(line);
  c->Send(std::string(left - 2, 'y') + "\r\n.\r\n");
  // Data wraps the reader's 552 as "read data", and the whole text goes back to the client as a
  // 554 reply.
  EXPECT_EQ(c->Read().Line(),
            "554 5.0.0 Error: transaction failed: read data: SMTP error 552: Maximum message size "
            "exceeded");
  EXPECT_THAT(Inbox("local.test", "bob"), IsEmpty());
  // The session stays usable: a new transaction with a small message is accepted and delivered.
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@b.test>").substr(0, 3), "250");
  c->Cmd("RCPT TO:<bob@local.test>");
  c->Cmd("DATA");
  c->Send("Subject: small\r\n\r\nfits\r\n.\r\n");
  EXPECT_EQ(c->Read().Line(), "250 2.0.0 OK: queued");
  EXPECT_THAT(Inbox("local.test", "bob"), SizeIs(1));
}

TEST_F(ServerTest, ImplicitTLSListener) {
  // Dials the implicit TLS port with TLS from the first byte and names localhost for the
  // certificate check.
  auto conn = net::DialTLS(base::Context::Background().WithTimeout(std::chrono::seconds(10)),
                           implicit_addr_, client_tls_, "localhost");
  ASSERT_TRUE(conn) << conn.error().Message();
  smtpd::TestClient c(std::move(*conn));
  EXPECT_EQ(c.Read().Line(), "220 mail.local.test ESMTP Service Ready");
  c.Send("EHLO client.test\r\n");
  // On this port AUTH is offered at once, with no STARTTLS step.
  EXPECT_THAT(c.Read().lines, ::testing::Contains("AUTH PLAIN LOGIN"));
  EXPECT_EQ(c.Cmd("AUTH PLAIN " + kAlicePlain), "235 2.0.0 Authentication succeeded");
}

TEST(SubmissionServer, SetUpFailures) {
  testing::TempDir dir;
  // A back end is built directly, outside the fixture, because these cases need no running
  // servers.
  auto guard = std::make_shared<shared::AuthGuard>(10, std::chrono::minutes(5), 100,
                                                   std::chrono::minutes(1));
  auto backend = NewBackend(std::make_shared<maildir::Maildir>(dir.Path()), guard);
  // Paths that do not exist make the certificate load fail, and NewServer returns the wrapped
  // error.
  auto missing = NewServer("127.0.0.1:0", *backend, dir.Path() + "/no.pem", dir.Path() + "/no.key");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("failed to load TLS cert/key: "));

  base::testutil::RecordingLogSink logs;
  // With neither certificate files nor a TLS option, the server is still made, and a warning is
  // logged.
  auto plain = NewServer("127.0.0.1:0", *backend);
  EXPECT_THAT(logs.Text(),
              ::testing::HasSubstr(
                  "[smtp] WARNING: TLS not configured - server will run without encryption\n"));
  ASSERT_TRUE(plain);
  // Implicit TLS needs a TLS config, so starting it fails at once.
  auto implicit = (*plain)->StartImplicitTLS();
  ASSERT_FALSE(implicit);
  EXPECT_EQ(implicit.error().Message(), "implicit TLS requires a TLS config (WithTLSConfig)");

  auto tls = net::MakeTestTLS({"localhost"});
  ASSERT_TRUE(tls);
  auto taken = NewServer("127.0.0.1:0", *backend, {WithTLSConfig(tls->Server)});
  ASSERT_TRUE(taken && (*taken)->Listen());
  // A second server on the first one's bound address is created without error. The clash shows
  // only when it tries to listen.
  auto clash = NewServer((*taken)->Addr(), *backend, {WithTLSConfig(tls->Server)});
  ASSERT_TRUE(clash);
  auto listen = (*clash)->StartImplicitTLS();
  ASSERT_FALSE(listen);
  EXPECT_THAT(listen.error().Message(), ::testing::StartsWith("implicit TLS listen: "));
}

}  // namespace
}  // namespace smtp
