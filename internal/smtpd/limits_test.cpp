// The server under abuse: connection limits, the shared budget of message
// bytes, the time a client has to get anywhere, and TLS clients that never
// finish their handshake.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/encoding.h"
#include "internal/net/hostile_for_test.h"
#include "internal/smtpd/dialogue.h"
#include "internal/smtpd/harness_for_test.h"

namespace smtpd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kTooMany = "421 4.7.0 Too many connections, try again later";
constexpr std::string_view kOverBudget = "452 4.3.1 Too much mail in transit, try again later";

class SmtpdLimitsTest : public SmtpdServerTest {
 protected:
  // A client from source_ip and the first reply it reads.
  std::pair<std::unique_ptr<TestClient>, std::string> ConnectFrom(std::string_view source_ip) {
    auto conn = net::DialFrom(source_ip, addr_);
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return {nullptr, ""};
    auto client = std::make_unique<TestClient>(std::move(*conn));
    std::string first = client->Read().Line();
    return {std::move(client), first};
  }

  // Connects from source_ip until the server greets: a slot freed by a
  // client that left is given back once its connection thread is done.
  std::unique_ptr<TestClient> ConnectWhenFree(std::string_view source_ip) {
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto [client, greeting] = ConnectFrom(source_ip);
      if (greeting == "220 mx.test ESMTP Service Ready") return std::move(client);
      EXPECT_EQ(greeting, kTooMany);
    }
    ADD_FAILURE() << "no free slot for " << source_ip;
    return nullptr;
  }
};

TEST_F(SmtpdLimitsTest, ConnectionsOverTheLimitsAreToldAndClosed) {
  Options options = DefaultOptions();
  options.connection_limits = {.total = 3, .per_ip = 2};
  Start(std::move(options));

  auto [a1, g1] = ConnectFrom("127.0.0.1");
  auto [a2, g2] = ConnectFrom("127.0.0.1");
  EXPECT_EQ(g1, "220 mx.test ESMTP Service Ready");
  EXPECT_EQ(g2, "220 mx.test ESMTP Service Ready");
  // A third from the same address is over its own limit, not the total.
  auto [a3, g3] = ConnectFrom("127.0.0.1");
  EXPECT_EQ(g3, kTooMany);
  EXPECT_TRUE(a3->Closed());
  auto [b1, h1] = ConnectFrom("127.0.0.2");
  EXPECT_EQ(h1, "220 mx.test ESMTP Service Ready");
  // Now the listener is full for everyone.
  auto [c1, i1] = ConnectFrom("127.0.0.3");
  EXPECT_EQ(i1, kTooMany);
  EXPECT_TRUE(c1->Closed());

  // The admitted ones are served as usual, and a slot comes back when one leaves.
  EXPECT_EQ(a1->Cmd("EHLO client.test").substr(0, 3), "250");
  EXPECT_EQ(a1->Cmd("QUIT"), "221 2.0.0 Bye");
  auto again = ConnectWhenFree("127.0.0.3");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Cmd("NOOP"), "250 2.0.0 OK");
}

TEST_F(SmtpdLimitsTest, ImplicitTLSRefusalIsSentOverTLS) {
  Options options = DefaultOptions();
  options.connection_limits = {.total = 1};
  Start(std::move(options), /*implicit_tls=*/true);
  auto ctx = [] { return base::Context::Background().WithTimeout(seconds(10)); };

  auto first = net::DialTLS(ctx(), addr_, client_tls_, "localhost");
  ASSERT_TRUE(first) << first.error().Message();
  TestClient served(std::move(*first));
  EXPECT_EQ(served.Read().Line(), "220 mx.test ESMTP Service Ready");

  auto second = net::DialTLS(ctx(), addr_, client_tls_, "localhost");
  ASSERT_TRUE(second) << second.error().Message();
  TestClient refused(std::move(*second));
  EXPECT_EQ(refused.Read().Line(), kTooMany);
  EXPECT_TRUE(refused.Closed());
}

// Handshakes run on the connections' own threads under the read time-out,
// so clients that stall or send garbage never hold up the accept loop.
TEST_F(SmtpdLimitsTest, BrokenTLSClientsNeverBlockAccepting) {
  Options options = DefaultOptions();
  options.read_timeout = seconds(60);  // longer than the test may take
  Start(std::move(options), /*implicit_tls=*/true);
  const std::string hello = net::ClientHello();
  ASSERT_GT(hello.size(), 100u);

  std::vector<std::unique_ptr<net::Conn>> hostile;
  for (std::string_view bytes :
       {std::string_view(), std::string_view(hello).substr(0, hello.size() / 2),
        std::string_view(hello)}) {
    auto conn = net::Dial(base::Context::Background().WithTimeout(seconds(10)), addr_);
    ASSERT_TRUE(conn) << conn.error().Message();
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + seconds(10));
    if (!bytes.empty()) {
      ASSERT_TRUE((*conn)->Write(bytes));
    }
    hostile.push_back(std::move(*conn));
  }
  // Random bytes are no handshake: the server gives up on them at once.
  auto garbage = net::Dial(base::Context::Background().WithTimeout(seconds(10)), addr_);
  ASSERT_TRUE(garbage);
  (*garbage)->SetDeadline(std::chrono::steady_clock::now() + seconds(10));
  std::string noise(517, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 131 + 7);
  ASSERT_TRUE((*garbage)->Write(noise));

  // The stalled ones (including a whole hello with no answer read) are all
  // still waiting, while a real client is served.
  for (int i = 0; i < 3; ++i) {
    auto ok = net::DialTLS(base::Context::Background().WithTimeout(seconds(10)), addr_, client_tls_,
                           "localhost");
    ASSERT_TRUE(ok) << ok.error().Message();
    TestClient client(std::move(*ok));
    EXPECT_EQ(client.Read().Line(), "220 mx.test ESMTP Service Ready");
    EXPECT_EQ(client.Cmd("QUIT"), "221 2.0.0 Bye");
  }
  char byte;
  auto read = (*garbage)->Read(std::span<char>(&byte, 1));
  while (read) read = (*garbage)->Read(std::span<char>(&byte, 1));  // an alert, then the end
  EXPECT_FALSE(read.error().Is(base::ErrorKind::kTimeout)) << read.error().Message();
}

TEST_F(SmtpdLimitsTest, TransfersShareOneBudgetOfBytes) {
  auto budget = std::make_shared<MessageBudget>(1000);
  Options options = DefaultOptions();
  options.budget = budget;
  Start(std::move(options));
  auto c = Connect();
  c->Cmd("EHLO client.test");
  std::string body;  // 300 bytes in lines within the limit
  for (int i = 0; i < 3; ++i) body += std::string(98, 'x') + "\r\n";
  auto send_data = [&] {
    EXPECT_EQ(c->Cmd("MAIL FROM:<a@b.test>").substr(0, 3), "250");
    EXPECT_EQ(c->Cmd("RCPT TO:<x@local.test>").substr(0, 3), "250");
    c->Send("DATA\r\n");
    Reply go = c->Read();
    if (go.code != 354) return go.Line();
    c->Send("Subject: s\r\n\r\n" + body + ".\r\n");
    return c->Read().Line();
  };

  // Other transfers hold most of it: the message does not fit, is read to
  // its end all the same, and is refused for now.
  ASSERT_TRUE(budget->Reserve(800));
  EXPECT_EQ(send_data(), kOverBudget);
  // A declared size that does not fit is refused at once.
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@b.test> SIZE=300"), kOverBudget);
  // So is DATA when nothing at all is left.
  ASSERT_TRUE(budget->Reserve(200));
  EXPECT_EQ(send_data(), kOverBudget);
  EXPECT_EQ(c->Cmd("RSET"), "250 2.0.0 Session reset");
  // BDAT likewise, its chunk read and dropped.
  budget->Release(200);
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@b.test>").substr(0, 3), "250");
  EXPECT_EQ(c->Cmd("RCPT TO:<x@local.test>").substr(0, 3), "250");
  c->Send(fmt::format("BDAT {} LAST\r\n{}", body.size(), body));
  EXPECT_EQ(c->Read().Line(), kOverBudget);
  EXPECT_EQ(budget->Used(), 800u);

  // Once the others are done it fits, and every byte is given back after.
  budget->Release(800);
  EXPECT_EQ(send_data(), "250 2.0.0 OK: queued");
  EXPECT_EQ(budget->Used(), 0u);
  EXPECT_EQ(backend_.log.Messages().size(), 1u);
}

TEST_F(SmtpdLimitsTest, ClientMustGetSomewhereInTime) {
  Options options = DefaultOptions();
  options.read_timeout = seconds(60);  // longer than the client waits
  options.progress_timeout = milliseconds(300);
  Start(std::move(options));
  auto c = Connect();
  EXPECT_EQ(c->Cmd("EHLO client.test").substr(0, 3), "250");
  // Commands that lead nowhere do not buy time.
  for (;;) {
    std::string reply = c->Cmd("NOOP");
    if (reply != "250 2.0.0 OK") {
      EXPECT_EQ(reply, "421 4.4.2 Idle timeout, bye bye");
      break;
    }
  }
  EXPECT_TRUE(c->Closed());
}

TEST_F(SmtpdLimitsTest, RepeatedFailedLoginsEndTheConnection) {
  backend_.mechanisms = {"PLAIN"};
  Options options = DefaultOptions();
  options.allow_insecure_auth = true;
  Start(std::move(options));
  auto c = Connect();
  c->Cmd("EHLO client.test");
  const std::string wrong = base::Base64Encode(std::string("\0alice\0wrong", 12));
  for (int i = 1; i < kMaxProtocolErrors; ++i) {
    EXPECT_EQ(c->Cmd("AUTH PLAIN " + wrong), "454 4.7.0 invalid credentials") << i;
  }
  EXPECT_EQ(c->Cmd("AUTH PLAIN " + wrong), "454 4.7.0 invalid credentials");
  EXPECT_EQ(c->Read().Line(), "421 4.7.0 Too many errors, closing connection");
  EXPECT_TRUE(c->Closed());
}

}  // namespace
}  // namespace smtpd
