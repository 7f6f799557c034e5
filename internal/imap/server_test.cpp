// The listener: connection limits before the greeting, time limits on the
// TLS handshake and on silent clients, plain text without TLS, and the
// errors of NewServer and Serve.
#include "internal/imap/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/imap/fixture_for_test.h"
#include "internal/net/hostile_for_test.h"

namespace imap {
namespace {

using ::testing::HasSubstr;
using testing::IMAPTest;
using ::testing::StartsWith;

std::unique_ptr<net::Conn> DialPlain(const std::string& addr) {
  auto conn = net::Dial(base::Context::Background().WithTimeout(std::chrono::seconds(10)), addr);
  EXPECT_TRUE(conn) << conn.error().Message();
  if (!conn) return nullptr;
  (*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  return std::move(*conn);
}

// What the server sent before it closed the connection.
std::string ReadToEnd(net::Conn& conn) {
  std::string all;
  char buffer[4096];
  for (;;) {
    auto n = conn.Read(std::span<char>(buffer, sizeof buffer));
    if (!n) return net::IsEOF(n.error()) ? all : all + "<" + n.error().Message() + ">";
    all.append(buffer, *n);
  }
}

class ServerTest : public IMAPTest {};

TEST_F(ServerTest, TheThirtyFirstConnectionFromOneAddressGetsNothing) {
  Start();
  std::vector<std::unique_ptr<net::Conn>> open;
  for (int i = 0; i < kConnectionsPerIP; ++i) open.push_back(DialPlain(addr_));
  auto refused = DialPlain(addr_);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(ReadToEnd(*refused), "");
}

TEST_F(ServerTest, ConnectionsOverTheLimitAreToldByeOverTLS) {
  Start(FastIdle(), {WithMaxConnections(2)});
  // One stalls in its handshake, holding a slot but not the accept loop.
  auto stalled = DialPlain(addr_);
  const std::string hello = net::ClientHello();
  ASSERT_TRUE(stalled->Write(std::string_view(hello).substr(0, hello.size() / 2)));
  auto served = Connect();
  ASSERT_NE(served, nullptr);

  auto refused = net::DialTLS(base::Context::Background().WithTimeout(std::chrono::seconds(10)),
                              addr_, tls_.Client, "localhost");
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(ReadToEnd(**refused), "* BYE Too many connections, try again later\r\n");
  // The served client goes on as usual.
  EXPECT_EQ(served->Cmd("NOOP").tagged, "OK NOOP completed");
}

TEST_F(ServerTest, LoginMustComeInTime) {
  Timeouts t = FastIdle();
  t.login = std::chrono::milliseconds(300);
  Start(t);
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  // Commands do not buy a client that never logs in more time; it is let go
  // like a silent one, well before the command time-out of minutes.
  net::Conn& conn = client->Conn();
  for (int i = 0;; ++i) {
    // Once the server has gone, the write or the read fails, never by time-out.
    auto written = conn.Write(fmt::format("n{} NOOP\r\n", i));
    base::Result<net::Line> line = base::Fail(written ? "" : written.error().Message());
    if (written) line = conn.ReadLine(1024);
    if (!line) {
      EXPECT_FALSE(line.error().Is(base::ErrorKind::kTimeout)) << line.error().Message();
      break;
    }
    ASSERT_EQ(line->text, fmt::format("n{} OK NOOP completed", i));
  }
}

TEST_F(ServerTest, TimeLimits) {
  Timeouts t;
  t.handshake = std::chrono::seconds(1);
  t.command = std::chrono::milliseconds(200);
  Start(t);
  // A handshake that never starts, and one that stops half-way.
  auto silent = DialPlain(addr_);
  EXPECT_EQ(ReadToEnd(*silent), "");
  auto half = DialPlain(addr_);
  ASSERT_TRUE(half->Write(std::string_view("\x16\x03\x01\x02\x00\x01", 6)));
  EXPECT_EQ(ReadToEnd(*half), "");
  // A logged-in client that says nothing is let go without a BYE.
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(ReadToEnd(client->Conn()), "");
}

TEST_F(ServerTest, PlainTextWithoutTLS) {
  auto server = NewServer("127.0.0.1:0", *backend_, {WithTLSConfig(nullptr)});
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Listen());
  std::stop_source stop;
  base::Result<void> served;
  std::thread serving([&] {
    served = (*server)->Serve(base::Context::Background().WithStopToken(stop.get_token()));
  });
  auto conn = DialPlain((*server)->Addr());
  testing::Client client(std::move(conn));
  EXPECT_EQ(client.ReadLine(), "* OK IMAP4rev1 ready");
  EXPECT_EQ(client.Cmd("LOGOUT").lines, std::vector<std::string>{"* BYE Logging out"});
  EXPECT_TRUE(client.Closed());
  // Serve returns once its context stops.
  stop.request_stop();
  serving.join();
  EXPECT_TRUE(served) << served.error().Message();
  EXPECT_TRUE((*server)->Close());
}

TEST_F(ServerTest, SetUpErrors) {
  const std::string cert = tree_.path() + "/cert.pem";
  std::ofstream(cert) << "not a certificate";
  auto bad = NewServer("127.0.0.1:0", *backend_, cert, cert);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("invalid TLS certificate: "));

  // The pair was fine when checked and is gone when serving starts.
  const std::string chain = tree_.path() + "/chain.pem";
  const std::string key = tree_.path() + "/key.pem";
  auto ca = net::MakeTestCA("test ca");
  auto leaf = net::MakeTestLeaf(*ca, {"localhost"});
  std::ofstream(chain) << leaf->cert_pem;
  std::ofstream(key) << leaf->key_pem;
  auto good = NewServer("127.0.0.1:0", *backend_, chain, key);
  ASSERT_TRUE(good) << good.error().Message();
  std::filesystem::remove(key);
  auto served = (*good)->Serve(base::Context::Background());
  ASSERT_FALSE(served);
  EXPECT_THAT(served.error().Message(), StartsWith("load TLS cert: "));

  Start();
  auto busy = NewServer(addr_, *backend_);
  ASSERT_TRUE(busy);
  auto listened = (*busy)->Serve(base::Context::Background());
  ASSERT_FALSE(listened);
  EXPECT_THAT(listened.error().Message(), StartsWith("listen: "));
}

// A drain says goodbye to every session waiting for its client, in IDLE or
// between commands, at once; a command under way (an APPEND whose literal
// is still arriving) finishes and is answered first.
TEST_F(ServerTest, DrainEndsWaitingSessionsAndLetsCommandsFinish) {
  Start();
  auto between = LoggedIn();
  auto idling = LoggedIn();
  auto appending = LoggedIn();
  auto unauthenticated = Connect();
  ASSERT_TRUE(between && idling && appending && unauthenticated);
  ASSERT_EQ(idling->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  idling->Write("i IDLE\r\n");
  ASSERT_EQ(idling->ReadLine(), "+ idling");
  const std::string message = "Subject: late\r\n\r\nbody\r\n";
  appending->Write(fmt::format("a APPEND Sent {{{}}}\r\n", message.size()));
  ASSERT_EQ(appending->ReadLine(), "+ Ready for literal data");
  appending->Write(message.substr(0, 10));

  server_->Drain();
  for (testing::Client* client : {between.get(), idling.get(), unauthenticated.get()}) {
    EXPECT_EQ(client->ReadLine(), "* BYE Server shutting down");
    EXPECT_TRUE(client->Closed());
  }
  appending->Write(message.substr(10) + "\r\n");
  EXPECT_THAT(appending->ReadLine(),
              ::testing::MatchesRegex("a OK \\[APPENDUID [0-9]+ 1\\] APPEND completed"));
  EXPECT_EQ(appending->ReadLine(), "* BYE Server shutting down");
  EXPECT_TRUE(appending->Closed());
  EXPECT_EQ(maildir::testing::TempTree::Names(root_ + "/example.test/alice/Maildir/Sent").size(),
            1u);
  EXPECT_TRUE(server_->Close(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

}  // namespace
}  // namespace imap
