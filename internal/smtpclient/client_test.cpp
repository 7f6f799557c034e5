/*
 * Tests the SMTP client over real loopback sockets. It covers DataEncoder's dot-stuffing and line
 * endings, ReadReply's parsing and limits, Expect's code matching, and whole dialogues with a
 * scripted fake server. Each ClientTest case starts a fake::Server from a Script that sets its
 * replies, TLS, login or a step to stall at, connects through Connect, and then inspects what the
 * server recorded through OnlySession or Sessions. Two separate test authorities give one client
 * configuration that trusts the server certificate and one that doesn't. The time-out and stop
 * tests bound their waits, so a hang fails the test instead of blocking it.
 */
#include "internal/smtpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "internal/net/dial.h"
#include "internal/net/listener.h"
#include "internal/smtpclient/data_encoder.h"
#include "internal/smtpclient/reply.h"
#include "internal/smtpclient/send_mail.h"
#include "internal/smtpclient/test_smtp_server.h"

namespace smtpclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Every network step in these tests runs under a finite context, so a broken server fails a test
// rather than hanging it.
base::Context Within(std::chrono::steady_clock::duration timeout) {
  return base::Context::Background().WithTimeout(timeout);
}

// Trace of the case {"a\r", "\n.b"}: the first chunk ends in a pending CR, and the LF in the next
// chunk completes that CRLF. ".b" then starts a line, so it is stuffed to "..b", and Finish ends
// the line and adds ".\r\n". With no chunks at all, Finish still writes "\r\n.\r\n".
TEST(DataEncoderTest, LineEndsAndDots) {
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {{"a\r\nb\r\n"}, "a\r\nb\r\n.\r\n"},
      {{"a\nb"}, "a\r\nb\r\n.\r\n"},  // bare LF gets its CR, last line ended
      {{".hidden\r\n..two\r\n"}, "..hidden\r\n...two\r\n.\r\n"},
      {{"x\r\n.\r\n"}, "x\r\n..\r\n.\r\n"},    // a lone dot line is not the end
      {{"a\r", "\n.b"}, "a\r\n..b\r\n.\r\n"},  // state carries across chunks
      {{"a\r"}, "a\r\n.\r\n"},
      {{"mid.dot\n"}, "mid.dot\r\n.\r\n"},
      // A bare CR ends its line too, so no peer can read an end of data
      // and a second transaction out of the message.
      {{"a\r.\rMAIL FROM:<x@y>\r"}, "a\r\n..\r\nMAIL FROM:<x@y>\r\n.\r\n"},
      {{"a\n.\nb"}, "a\r\n..\r\nb\r\n.\r\n"},
      {{"a\r\r\nb"}, "a\r\n\r\nb\r\n.\r\n"},
      {{"a\r", ".b"}, "a\r\n..b\r\n.\r\n"},
      {{}, "\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    DataEncoder encoder;
    std::string out;
    for (const auto& chunk : c.chunks) encoder.Encode(chunk, out);
    encoder.Finish(out);
    EXPECT_EQ(out, c.want) << testing::PrintToString(c.chunks);
  }
}

// Replies written raw by a peer, read by ReadReply.
TEST(ReplyTest, ParsesAndRejects) {
  struct Case {
    std::string raw;
    bool ok;
    int code;
    std::string text;  // the text, or a piece of the error
  } cases[] = {
      {"250 ok\r\n", true, 250, "ok"},
      {"250-first\r\n250-second\r\n250 last\r\n", true, 250, "first\nsecond\nlast"},
      {"354\r\n", true, 354, ""},
      {"221 bye\n", true, 221, "bye"},
      {"25 short\r\n", false, 0, "malformed reply line"},
      {"abc hello\r\n", false, 0, "malformed reply line"},
      {"250x\r\n", false, 0, "malformed reply line"},
      {"650 six\r\n", false, 0, "malformed reply line"},
      {"250-one\r\n550 two\r\n", false, 0, "code 550 in a reply of code 250"},
      {"250 " + std::string(kMaxReplyLine + 10, 'x') + "\r\n", false, 0, "too long"},
      {[] {
         std::string many;
         for (size_t i = 0; i < kMaxReplyLines + 1; ++i) many += "250-x\r\n";
         return many + "250 end\r\n";
       }(),
       false, 0, "too many lines"},
      {"250-cut", false, 0, ""},
  };
  // Each case gets a fresh socket pair. The peer writes the raw bytes and closes, so a reply cut
  // short, as in "250-cut", ends in EOF and fails. An empty expected text matches any error
  // message.
  for (const auto& c : cases) {
    auto listener = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener);
    auto client = net::Dial(Within(seconds(5)), (*listener)->Addr());
    ASSERT_TRUE(client);
    auto server = (*listener)->Accept();
    ASSERT_TRUE(server);
    ASSERT_TRUE((*server)->Write(c.raw));
    (*server)->Close();
    // A good multi-line reply keeps one code and joins its texts with "\n". A later line with
    // another code, a first digit of 6, a line over kMaxReplyLine or more than kMaxReplyLines
    // lines is rejected.
    auto got = ReadReply(**client, std::chrono::steady_clock::now() + seconds(5));
    ASSERT_EQ(got.has_value(), c.ok) << c.raw.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(got->Code, c.code);
      EXPECT_EQ(got->Text, c.text);
    } else {
      EXPECT_THAT(got.error().Message(), HasSubstr(c.text));
    }
  }
}

TEST(ReplyTest, ExpectMatchesCodePrefixes) {
  // Expect compares by decimal prefix, and a failure's message is the code, a space and the text,
  // with line breaks kept.
  EXPECT_TRUE(Expect(Reply{251, "forwarded"}, 25));
  EXPECT_TRUE(Expect(Reply{250, "ok"}, 250));
  EXPECT_FALSE(Expect(Reply{251, "forwarded"}, 250));
  auto refused = Expect(Reply{550, "5.1.1 no such user\nreally"}, 25);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "550 5.1.1 no such user\nreally");
}

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    auto tls = fake::MakeTestTLS();
    ASSERT_TRUE(tls) << tls.error().Message();
    server_tls_ = tls->Server;
    trusting_ = tls->Client;
    // Another authority's trust only: the system's store would take long to
    // load and make the test depend on the machine.
    auto other = fake::MakeTestTLS();
    ASSERT_TRUE(other);
    untrusting_ = other->Client;
  }

  void Serve(fake::Script script) {
    auto server = fake::Server::Start(std::move(script));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  // The default name "mx.test" must be the one the test certificate names for StartTLS to succeed.
  // The 10 s context bounds every step, including the greeting read in Client::New.
  base::Result<std::unique_ptr<Client>> Connect(std::string server_name = "mx.test",
                                                const base::Context& ctx = Within(seconds(10)),
                                                const Timeouts& timeouts = {}) {
    auto conn = net::Dial(ctx, server_->Addr());
    if (!conn) return base::Fail(conn.error());
    return Client::New(std::move(*conn), std::move(server_name), ctx, timeouts);
  }

  // The one session the server saw, once it has ended.
  fake::Session OnlySession() {
    // Waits up to 10 s so that the server has finished recording the session before it is read.
    EXPECT_TRUE(server_->AwaitSessions(1, milliseconds(10000)));
    auto sessions = server_->Sessions();
    EXPECT_EQ(sessions.size(), 1u);
    return sessions.empty() ? fake::Session{} : sessions.front();
  }

  std::shared_ptr<const net::TLSServerConfig> server_tls_;
  std::shared_ptr<const net::TLSClientConfig> trusting_, untrusting_;
  std::unique_ptr<fake::Server> server_;
};

TEST_F(ClientTest, FullDialogueWithStartTLS) {
  Serve({.TLS = server_tls_});
  auto c = Connect();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Hello("out.example"));
  // Looked up in lower case on purpose, to show that extension lookup ignores case.
  EXPECT_TRUE((*c)->Extension("starttls"));
  ASSERT_TRUE((*c)->StartTLS(trusting_));
  EXPECT_TRUE((*c)->IsTLS());
  EXPECT_FALSE((*c)->Extension("STARTTLS"));  // the list after TLS replaces the first
  ASSERT_TRUE((*c)->Mail("a@out.example"));
  ASSERT_TRUE((*c)->Rcpt("b@mx.test"));
  ASSERT_TRUE((*c)->Data());
  // A line starting with a dot and a bare LF go in. The server's copy below shows the dot
  // unstuffed again, every line ending in CRLF, and the unterminated last line ended.
  ASSERT_TRUE((*c)->WriteData("Subject: x\r\n\r\n.dot\nline"));
  ASSERT_TRUE((*c)->CloseData());
  ASSERT_TRUE((*c)->Quit());

  fake::Session s = OnlySession();
  EXPECT_EQ(s.Helo, "EHLO out.example");
  // Both parameters appear because the fake server's default script offers both extensions.
  EXPECT_EQ(s.MailFrom, "<a@out.example> BODY=8BITMIME SMTPUTF8");
  EXPECT_THAT(s.RcptTo, ElementsAre("b@mx.test"));
  EXPECT_EQ(s.Data, "Subject: x\r\n\r\n.dot\r\nline\r\n");
  EXPECT_TRUE(s.TLS);
  EXPECT_TRUE(s.Quit);
  // STARTTLS is followed by a second EHLO with the same name, which is what replaces the extension
  // list.
  EXPECT_THAT(s.Commands, ElementsAre("EHLO out.example", "STARTTLS", "EHLO out.example",
                                      StartsWith("MAIL"), StartsWith("RCPT"), "DATA", "QUIT"));
}

TEST_F(ClientTest, HeloFallbackAndPlainMailParameters) {
  // With EHLO refused, Hello falls back to HELO. With no extensions, Mail adds no parameters, and
  // the empty sender becomes "<>".
  Serve({.Extensions = {}, .RefuseEhlo = true});
  auto c = Connect();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Hello("out.example"));
  EXPECT_FALSE((*c)->Extension("8BITMIME"));
  ASSERT_TRUE((*c)->Mail(""));
  (*c)->Close();
  fake::Session s = OnlySession();
  EXPECT_EQ(s.Helo, "HELO out.example");
  EXPECT_EQ(s.MailFrom, "<>");
}

// Each refusal reads as the server's code and text; only a 5yz reply
// within the transaction (MAIL, RCPT, DATA, the end of the data) is final.
TEST_F(ClientTest, NegativeRepliesReadAsCodeAndText) {
  struct Case {
    fake::Script script;
    std::string want;
    bool permanent;
  } cases[] = {
      {{.Greeting = "554 5.3.2 go away"}, "554 5.3.2 go away", false},
      {{.TLS = server_tls_, .StartTLSReply = "554 5.7.0 not now"}, "554 5.7.0 not now", false},
      {{.MailReply = "451 4.3.0 try later"}, "451 4.3.0 try later", false},
      {{.MailReply = "553 5.1.8 bad sender"}, "553 5.1.8 bad sender", true},
      {{.RcptReply = "550-5.1.1 no such user\r\n550 5.1.1 really"},
       "550 5.1.1 no such user\n5.1.1 really",
       true},
      {{.RcptReply = "452 4.5.3 too many"}, "452 4.5.3 too many", false},
      {{.DataReply = "503 5.5.1 no"}, "503 5.5.1 no", true},
      {{.DataReply = "451 4.3.0 later"}, "451 4.3.0 later", false},
      {{.DataEndReply = "552 5.3.4 too big"}, "552 5.3.4 too big", true},
      {{.DataEndReply = "451 4.7.1 greylisted"}, "451 4.7.1 greylisted", false},
      {{.QuitReply = "500 what"}, "500 what", false},
      // A reply that is no refusal at all is not final either.
      {{.RcptReply = "354 go on"}, "354 go on", false},
  };
  // Each case runs the dialogue until its first failure, using StartTLS only when the server
  // offers it. The greeting, STARTTLS and QUIT refusals are not permanent because they lie outside
  // the transaction, whatever their first digit.
  for (auto& c : cases) {
    Serve(c.script);
    std::optional<base::Error> got;
    [&] {
      auto client = Connect();
      if (!client) return void(got = client.error());
      Client& cl = **client;
      for (auto step : std::vector<std::function<base::Result<void>()>>{
               [&] { return cl.Hello("h"); },
               [&] {
                 return cl.Extension("STARTTLS") ? cl.StartTLS(trusting_) : base::Result<void>{};
               },
               [&] { return cl.Mail("a@b"); }, [&] { return cl.Rcpt("c@d"); },
               [&] { return cl.Data(); }, [&] { return cl.WriteData("x"); },
               [&] { return cl.CloseData(); }, [&] { return cl.Quit(); }}) {
        // The first failing step's error is kept, so `want` is the refusal the script placed at
        // that step.
        if (auto ok = step(); !ok) return void(got = ok.error());
      }
    }();
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(got->Message(), c.want);
    EXPECT_EQ(IsPermanent(*got), c.permanent) << c.want;
  }
}

TEST_F(ClientTest, RefusesLineBreaksInArguments) {
  Serve({});
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->Hello("h\r\nRSET"));
  ASSERT_TRUE((*c)->Hello("h"));
  auto mail = (*c)->Mail("a@b>\r\nRCPT TO:<victim@x");
  ASSERT_FALSE(mail);
  EXPECT_THAT(mail.error().Message(), HasSubstr("CR or LF"));
  EXPECT_FALSE((*c)->Rcpt("x\n@y"));
  (*c)->Close();
  // Only the one good EHLO reached the server: each refused argument failed before anything was
  // written, and so did the first Hello's name.
  EXPECT_THAT(OnlySession().Commands, ElementsAre("EHLO h"));
}

TEST_F(ClientTest, StartTLSWithUntrustedCertificateFails) {
  Serve({.TLS = server_tls_});
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Hello("h"));
  auto tls = (*c)->StartTLS(untrusting_);
  ASSERT_FALSE(tls);
  // The handshake itself fails, with an error mentioning the certificate, when the client's
  // authority did not sign the server's certificate.
  EXPECT_THAT(tls.error().Message(), HasSubstr("certificate"));
}

TEST_F(ClientTest, StartTLSVerifiesTheServerName) {
  Serve({.TLS = server_tls_});
  auto c = Connect("other.test");
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Hello("h"));
  // The certificate is trusted, but it does not name "other.test", the name the client checks
  // against.
  EXPECT_FALSE((*c)->StartTLS(trusting_));
}

TEST_F(ClientTest, PasswordNeedsTLSUnlessServerIsLocal) {
  Serve({.TLS = server_tls_, .AuthUser = "relay-user", .AuthPassword = "s3cret"});
  {
    auto c = Connect("relay.test");
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Hello("h"));
    auto auth = (*c)->AuthPlain("", "relay-user", "s3cret");
    ASSERT_FALSE(auth);
    EXPECT_THAT(auth.error().Message(), HasSubstr("without TLS"));
    (*c)->Close();
  }
  {
    auto c = Connect("127.0.0.1");
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Hello("h"));
    EXPECT_TRUE((*c)->AuthPlain("", "relay-user", "s3cret"));
    (*c)->Close();
  }
  {
    auto c = Connect("mx.test");
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Hello("h"));
    ASSERT_TRUE((*c)->StartTLS(trusting_));
    auto wrong = (*c)->AuthPlain("", "relay-user", "nope");
    ASSERT_FALSE(wrong);
    // The server's refusal comes back as its code and text, and the same connection then accepts a
    // correct retry.
    EXPECT_EQ(wrong.error().Message(), "535 5.7.8 bad credentials");
    EXPECT_TRUE((*c)->AuthPlain("", "relay-user", "s3cret"));
    (*c)->Close();
  }
  ASSERT_TRUE(server_->AwaitSessions(3, milliseconds(10000)));
  auto sessions = server_->Sessions();
  EXPECT_EQ(sessions[0].AuthUser, "");  // nothing was sent in the clear
  EXPECT_EQ(sessions[1].AuthUser, "relay-user");
  EXPECT_EQ(sessions[2].AuthPassword, "s3cret");
}

TEST_F(ClientTest, ServerThatStopsAnsweringTimesOut) {
  // With per-step time-outs of 300 ms and a 30 s context, a failure in under 10 s shows that the
  // step time-out, not the context deadline, ended the wait. A stall at the greeting surfaces from
  // Client::New.
  const Timeouts quick{.Greeting = milliseconds(300),
                       .Command = milliseconds(300),
                       .DataStart = milliseconds(300),
                       .DataBlock = milliseconds(300),
                       .DataEnd = milliseconds(300)};
  for (fake::Step step :
       {fake::Step::kGreeting, fake::Step::kEhlo, fake::Step::kRcpt, fake::Step::kDataEnd}) {
    Serve({.StallAt = step});
    const auto started = std::chrono::steady_clock::now();
    base::Result<void> result = [&]() -> base::Result<void> {
      auto c = Connect("mx.test", Within(seconds(30)), quick);
      if (!c) return base::Fail(c.error());
      Client& cl = **c;
      for (auto step : std::vector<std::function<base::Result<void>()>>{
               [&] { return cl.Hello("h"); }, [&] { return cl.Mail("a@b"); },
               [&] { return cl.Rcpt("c@d"); }, [&] { return cl.Data(); },
               [&] { return cl.WriteData("x\r\n"); }, [&] { return cl.CloseData(); }}) {
        if (auto r = step(); !r) return r;
      }
      return {};
    }();
    ASSERT_FALSE(result) << static_cast<int>(step);
    // Every stall point must report kTimeout, not an end-of-file or some other error.
    EXPECT_TRUE(result.error().Is(base::ErrorKind::kTimeout)) << result.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
  }
}

// The context allows 60 s and the default time-outs are minutes long, so only the stop request can
// end the stalled RCPT within the 10 s wait.
TEST_F(ClientTest, StopTokenInterruptsABlockedRead) {
  Serve({.StallAt = fake::Step::kRcpt});
  std::stop_source stop;
  auto ctx = Within(seconds(60)).WithStopToken(stop.get_token());
  auto c = Connect("mx.test", ctx);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Hello("h"));
  ASSERT_TRUE((*c)->Mail("a@b"));
  // RCPT runs on another thread so that this thread can request the stop while the read is
  // blocked.
  auto rcpt = std::async(std::launch::async, [&] { return (*c)->Rcpt("c@d"); });
  // The RCPT is either blocked in its read or has not begun; both must end.
  ASSERT_TRUE(server_ != nullptr);
  stop.request_stop();
  ASSERT_EQ(rcpt.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(rcpt.get());
}

TEST_F(ClientTest, SendMailAuthenticatesAfterStartTLS) {
  Serve({.TLS = server_tls_, .AuthUser = "relay-user", .AuthPassword = "s3cret"});
  // One call takes the whole path: STARTTLS with the trusting configuration, AUTH PLAIN, one MAIL,
  // two RCPTs and the data.
  SendOptions options{.Auth = PlainAuth{"", "relay-user", "s3cret"}, .TLS = trusting_};
  // The server name comes from the address: 127.0.0.1, which the leaf names.
  auto sent = SendMail(Within(seconds(10)), server_->Addr(), "a@out.example",
                       {"x@far.test", "y@far.test"}, "Subject: s\r\n\r\nbody\r\n", options);
  ASSERT_TRUE(sent) << sent.error().Message();
  fake::Session s = OnlySession();
  EXPECT_EQ(s.Helo, "EHLO localhost");
  EXPECT_EQ(s.AuthUser, "relay-user");
  EXPECT_TRUE(s.TLS);
  EXPECT_THAT(s.RcptTo, ElementsAre("x@far.test", "y@far.test"));
  EXPECT_EQ(s.Data, "Subject: s\r\n\r\nbody\r\n");
  EXPECT_THAT(s.Commands, testing::Contains("STARTTLS"));
}

TEST_F(ClientTest, SendMailFailures) {
  Serve({});
  // Asking for a login from a server that offers no AUTH fails with a fixed message.
  auto no_auth = SendMail(Within(seconds(10)), server_->Addr(), "a@b", {"c@d"}, "x",
                          {.Auth = PlainAuth{"", "u", "p"}});
  ASSERT_FALSE(no_auth);
  EXPECT_EQ(no_auth.error().Message(), "smtp: server doesn't support AUTH");

  Serve({.TLS = server_tls_});
  auto untrusted =
      SendMail(Within(seconds(10)), server_->Addr(), "a@b", {"c@d"}, "x", {.TLS = untrusting_});
  EXPECT_FALSE(untrusted);  // never falls back to plain text

  // A 550 refusal at RCPT ends the send as a permanent error carrying the server's code and text.
  Serve({.RcptReply = "550 5.1.1 unknown"});
  auto refused = SendMail(Within(seconds(10)), server_->Addr(), "a@b", {"c@d"}, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "550 5.1.1 unknown");
  EXPECT_TRUE(IsPermanent(refused.error()));
}

}  // namespace
}  // namespace smtpclient
