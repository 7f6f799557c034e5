#include "internal/net/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>
#include <map>

#include "internal/net/conn.h"
#include "internal/net/dial.h"
#include "internal/net/listener.h"
#include "internal/net/testcert.h"

namespace net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;

// Each call starts its own timer, so every handshake or dial gets the full timeout from the moment
// it is called.
base::Context Within(std::chrono::milliseconds timeout) {
  return base::Context::Background().WithTimeout(timeout);
}

// One CA, a leaf for localhost/127.0.0.1 and a server that accepts one
// connection at a time and runs a handshake on it in the background.
class NetTLSTest : public testing::Test {
 protected:
  // An ASSERT that fails here stops the test before its body runs. Port 0 lets the kernel choose a
  // free port, which Addr() reports later. trusting_ trusts only the test CA, so the system's
  // trust store plays no part in these handshakes.
  void SetUp() override {
    auto ca = MakeTestCA("Test CA");
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = *ca;
    auto leaf = MakeTestLeaf(ca_, {"localhost", "127.0.0.1"});
    ASSERT_TRUE(leaf) << leaf.error().Message();
    auto cert = Certificate::FromPEM(leaf->cert_pem, leaf->key_pem);
    ASSERT_TRUE(cert) << cert.error().Message();
    localhost_ = *cert;
    auto listener = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener);
    listener_ = std::move(*listener);
    auto trusting = TLSClientConfig::New({.verify = true, .root_certificates_pem = ca_.cert_pem});
    ASSERT_TRUE(trusting) << trusting.error().Message();
    trusting_ = *trusting;
  }

  // Each call builds a new server configuration with its own SSL_CTX, and so with new ticket keys.
  // The resumption test relies on this. On failure the EXPECT records the error and null is
  // returned.
  std::shared_ptr<const TLSServerConfig> FixedConfig() {
    auto config = TLSServerConfig::New(localhost_);
    EXPECT_TRUE(config) << config.error().Message();
    return config.value_or(nullptr);
  }

  // Accepts one client and runs the server handshake; the future holds the
  // server's error text, empty on success.
  std::future<std::string> ServeOnce(std::shared_ptr<const TLSServerConfig> config) {
    // The lambda captures config by value, so the configuration stays alive for the whole
    // handshake. An empty string means the accept, the handshake, the read and the echo all
    // succeeded. The echo "echo " + line answers Exchange's "ping".
    return std::async(std::launch::async, [this, config] {
      auto conn = listener_->Accept();
      if (!conn) return conn.error().Message();
      auto done = (*conn)->StartTLSServer(config, Within(seconds(10)));
      if (!done) return done.error().Message();
      (*conn)->SetDeadline(std::chrono::steady_clock::now() + seconds(10));
      auto line = (*conn)->ReadLine(100);
      if (!line) return line.error().Message();
      if (!(*conn)->Write("echo " + line->text + "\r\n")) return std::string("write failed");
      return std::string();
    });
  }

  base::Result<std::unique_ptr<Conn>> DialClient(std::shared_ptr<const TLSClientConfig> config,
                                                 std::string_view name) {
    // The connection always goes to the listener's loopback address. The name only decides the SNI
    // and what the certificate is checked against.
    return DialTLS(Within(seconds(10)), listener_->Addr(), std::move(config), name);
  }

  // Sends a line and expects the echo.
  static void Exchange(Conn& conn) {
    // The deadline makes a silent server fail the read instead of hanging the test.
    conn.SetDeadline(std::chrono::steady_clock::now() + seconds(10));
    ASSERT_TRUE(conn.Write("ping\r\n"));
    auto line = conn.ReadLine(100);
    ASSERT_TRUE(line) << line.error().Message();
    EXPECT_EQ(line->text, "echo ping");
  }

  TestCertificate ca_;
  std::shared_ptr<const Certificate> localhost_;
  std::unique_ptr<Listener> listener_;
  std::shared_ptr<const TLSClientConfig> trusting_;
};

TEST_F(NetTLSTest, VerifiedHandshakeByNameAndAddress) {
  // The leaf lists both names, so both the DNS-name check and the IP-address check must pass. Each
  // pass needs a new ServeOnce because it accepts only one connection. NewContext sets only a
  // floor, so both sides settle on TLSv1.3.
  for (std::string name : {"localhost", "127.0.0.1"}) {
    auto server = ServeOnce(FixedConfig());
    auto conn = DialClient(trusting_, name);
    ASSERT_TRUE(conn) << name << ": " << conn.error().Message();
    ASSERT_TRUE((*conn)->IsTLS());
    const TLSState& state = *(*conn)->TLS();
    EXPECT_EQ(state.version, "TLSv1.3");
    ASSERT_FALSE(state.peer_certificates.empty());
    EXPECT_EQ(state.peer_certificates.front(), localhost_->ChainDER().front());
    Exchange(**conn);
    EXPECT_EQ(server.get(), "") << name;
  }
}

// A handshake with a server name the configuration met before resumes the
// session that server handed out, and still knows the server's certificate.
// A server reached by address, another configuration (with a cache of its
// own) or a server that no longer knows the session starts afresh.
TEST_F(NetTLSTest, ClientResumesSessionsByServerName) {
  // other is a second configuration with its own, empty session map.
  auto other = TLSClientConfig::New({.verify = true, .root_certificates_pem = ca_.cert_pem});
  ASSERT_TRUE(other) << other.error().Message();
  const auto server = FixedConfig();
  struct Step {
    std::shared_ptr<const TLSServerConfig> server;
    std::shared_ptr<const TLSClientConfig> client;
    std::string name;
    bool resumed;
  };
  // Trace of the steps. Step 0 has nothing to resume, and OnNewSession stores the session under
  // "localhost". Steps 1 and 2 resume it, and each new session replaces the old one. Step 3 sends
  // no SNI for an address, so no session is found. Step 4's configuration has its own, empty
  // cache. Step 5's server cannot read a ticket sealed with another context's keys.
  const Step steps[] = {
      {server, trusting_, "localhost", false},
      {server, trusting_, "localhost", true},
      {server, trusting_, "localhost", true},
      {server, trusting_, "127.0.0.1", false},
      {server, *other, "localhost", false},
      {FixedConfig(), trusting_, "localhost", false},  // its tickets' keys are new
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    auto served = ServeOnce(step.server);
    auto conn = DialClient(step.client, step.name);
    ASSERT_TRUE(conn) << i << ": " << conn.error().Message();
    const TLSState& state = *(*conn)->TLS();
    EXPECT_EQ(state.resumed, step.resumed) << i;
    // Even on a resumed handshake the peer's leaf is reported, because it is kept in the session.
    ASSERT_FALSE(state.peer_certificates.empty()) << i;
    EXPECT_EQ(state.peer_certificates.front(), localhost_->ChainDER().front()) << i;
    // The client reads the server's tickets, which follow the handshake.
    Exchange(**conn);
    // get() waits for the server task, so the next ServeOnce never overlaps this one.
    EXPECT_EQ(served.get(), "") << i;
  }
}

TEST_F(NetTLSTest, VerificationFailures) {
  // System() trusts the system store, which does not hold the test CA. That is why "unknown CA"
  // fails even though the name matches.
  auto system = TLSClientConfig::System();
  ASSERT_TRUE(system) << system.error().Message();
  struct Case {
    std::string label;
    std::shared_ptr<const TLSClientConfig> config;
    std::string name;
    std::string want;
  } cases[] = {
      {"wrong name", trusting_, "other.example", "certificate verify failed"},
      {"unknown CA", *system, "localhost", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    auto server = ServeOnce(FixedConfig());
    auto conn = DialClient(c.config, c.name);
    ASSERT_FALSE(conn) << c.label;
    EXPECT_THAT(conn.error().Message(), HasSubstr(c.want)) << c.label;
    EXPECT_NE(server.get(), "") << c.label;  // the server sees the refusal too
  }
  // Verifying needs a name to verify against.
  auto plain = Dial(Within(seconds(10)), listener_->Addr());
  ASSERT_TRUE(plain);
  auto nameless = (*plain)->StartTLSClient(trusting_, "", Within(seconds(10)));
  ASSERT_FALSE(nameless);
  EXPECT_THAT(nameless.error().Message(), HasSubstr("server name is needed"));
}

// A check that does not enforce lets any certificate through and says
// whether it verified for the name. Only verified sessions are kept, so an
// unverified one never stands in for a check that must pass.
TEST_F(NetTLSTest, UnenforcedCheckReportsTheOutcome) {
  struct Step {
    std::string name;
    bool enforce;
    bool ok, verified, resumed;
    std::string error;  // of the verification, or of the handshake when !ok
  };
  const auto server = FixedConfig();
  // Steps 0 and 1 succeed without verifying. Step 1 still does not resume, because OnNewSession
  // drops any session whose verify result is not X509_V_OK. Step 2 enforces and fails for the same
  // name. Step 3 verifies, so its session is kept. Step 4 resumes that session while enforcing.
  const Step steps[] = {
      {"other.example", false, true, false, false, "hostname mismatch"},
      {"other.example", false, true, false, false, "hostname mismatch"},
      {"other.example", true, false, false, false, "certificate verify failed"},
      {"localhost", false, true, true, false, ""},
      {"localhost", true, true, true, true, ""},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(i);
    auto served = ServeOnce(server);
    auto conn = Dial(Within(seconds(10)), listener_->Addr());
    ASSERT_TRUE(conn);
    auto done = (*conn)->StartTLSClient(trusting_, step.name, Within(seconds(10)),
                                        {.enforce = step.enforce});
    ASSERT_EQ(done.has_value(), step.ok) << (done ? "" : done.error().Message());
    if (!step.ok) {
      EXPECT_THAT(done.error().Message(), HasSubstr(step.error));
      EXPECT_FALSE((*conn)->IsTLS());
      (*conn)->Close();
      served.wait();
      continue;
    }
    const TLSState& state = *(*conn)->TLS();
    EXPECT_EQ(state.verified, step.verified);
    EXPECT_EQ(state.resumed, step.resumed);
    if (step.error.empty()) {
      EXPECT_EQ(state.verify_error, "");
    } else {
      EXPECT_THAT(state.verify_error, HasSubstr(step.error));
    }
    Exchange(**conn);
    EXPECT_EQ(served.get(), "");
  }
}

TEST_F(NetTLSTest, InsecureClientAcceptsAnyCertificate) {
  // Insecure sets SSL_VERIFY_NONE, so a name absent from the certificate still passes. It is a
  // static shared across tests.
  auto insecure = TLSClientConfig::Insecure();
  ASSERT_TRUE(insecure);
  auto server = ServeOnce(FixedConfig());
  auto conn = DialClient(*insecure, "other.example");
  ASSERT_TRUE(conn) << conn.error().Message();
  Exchange(**conn);
  EXPECT_EQ(server.get(), "");
}

TEST_F(NetTLSTest, CertificateCallbackChoosesByServerName) {
  std::map<std::string, std::shared_ptr<const Certificate>> by_name;
  for (std::string name : {"a.example", "b.example"}) {
    auto leaf = MakeTestLeaf(ca_, {name});
    ASSERT_TRUE(leaf);
    by_name[name] = *Certificate::FromPEM(leaf->cert_pem, leaf->key_pem);
  }
  // The callback runs on the server connection's thread while the test reads asked, hence the
  // lock.
  std::mutex mu;
  std::vector<std::string> asked;
  auto config = TLSServerConfig::New(
      [&](const ClientHello& hello) -> base::Result<std::shared_ptr<const Certificate>> {
        std::lock_guard lock(mu);
        asked.push_back(hello.server_name);
        // No SNI at all gets the localhost leaf, which also covers 127.0.0.1.
        if (hello.server_name.empty()) return localhost_;
        auto it = by_name.find(hello.server_name);
        // A failure makes OnCertificateNeeded return 0 after storing this text as the refusal
        // reason. The server's error then carries it, as the c.example block checks.
        if (it == by_name.end()) return base::Fail("no certificate for " + hello.server_name);
        return it->second;
      });
  ASSERT_TRUE(config);

  for (const auto& [name, cert] : by_name) {
    auto server = ServeOnce(*config);
    auto conn = DialClient(trusting_, name);
    ASSERT_TRUE(conn) << name << ": " << conn.error().Message();
    EXPECT_EQ((*conn)->TLS()->peer_certificates.front(), cert->ChainDER().front());
    // server_name on the client side is the name it sent as SNI.
    EXPECT_EQ((*conn)->TLS()->server_name, name);
    Exchange(**conn);
    EXPECT_EQ(server.get(), "");
  }
  // An IP address is never sent as SNI: the callback sees no name.
  {
    auto server = ServeOnce(*config);
    auto conn = DialClient(trusting_, "127.0.0.1");
    ASSERT_TRUE(conn) << conn.error().Message();
    Exchange(**conn);
    EXPECT_EQ(server.get(), "");
  }
  // A refusal by the callback fails the handshake on both sides.
  {
    auto server = ServeOnce(*config);
    auto conn = DialClient(trusting_, "c.example");
    ASSERT_FALSE(conn);
    EXPECT_THAT(server.get(), HasSubstr("no certificate for c.example"));
  }
  std::lock_guard lock(mu);
  // The order is left unchecked because the callback records one entry per handshake across
  // separate server tasks.
  EXPECT_THAT(asked, testing::UnorderedElementsAre("a.example", "b.example", "", "c.example"));
}

TEST_F(NetTLSTest, StartTLSInPlaceDropsEarlierPlaintext) {
  // The server reads only the STARTTLS line. If "INJECTED" stayed buffered when TLS started, the
  // next ReadLine would return it instead of "over tls".
  auto server = std::async(std::launch::async, [this] {
    auto conn = listener_->Accept();
    if (!conn) return conn.error().Message();
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + seconds(10));
    auto line = (*conn)->ReadLine(100);
    if (!line || line->text != "STARTTLS") return std::string("no STARTTLS");
    if (!(*conn)->Write("go ahead\r\n")) return std::string("write failed");
    auto done = (*conn)->StartTLSServer(FixedConfig(), Within(seconds(10)));
    if (!done) return done.error().Message();
    auto secret = (*conn)->ReadLine(100);
    if (!secret) return secret.error().Message();
    return secret->text;
  });
  auto conn = Dial(Within(seconds(10)), listener_->Addr());
  ASSERT_TRUE(conn);
  (*conn)->SetDeadline(std::chrono::steady_clock::now() + seconds(10));
  // A line smuggled behind the command must not reach the TLS stream.
  ASSERT_TRUE((*conn)->Write("STARTTLS\r\nINJECTED\r\n"));
  auto ok = (*conn)->ReadLine(100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "go ahead");
  ASSERT_TRUE((*conn)->StartTLSClient(trusting_, "localhost", Within(seconds(10))));
  ASSERT_TRUE((*conn)->Write("over tls\r\n"));
  EXPECT_EQ(server.get(), "over tls");
}

TEST_F(NetTLSTest, RefusesVersionsBelowTLS12) {
  auto server = ServeOnce(FixedConfig());
  auto plain = Dial(Within(seconds(10)), listener_->Addr());
  ASSERT_TRUE(plain);
  // A client that offers at most TLS 1.1, built directly on OpenSSL.
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // Security level 0 lets OpenSSL offer TLS 1.0 and 1.1 at all. Calling the constructor directly
  // bypasses NewContext and its TLS 1.2 floor. The server keeps that floor, so the handshake must
  // fail on both sides.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_1_VERSION);
  auto old = std::make_shared<TLSClientConfig>(std::move(ctx), false);
  auto handshake = (*plain)->StartTLSClient(old, "localhost", Within(seconds(10)));
  EXPECT_FALSE(handshake);
  EXPECT_THAT(server.get(), HasSubstr("tls handshake"));
}

TEST_F(NetTLSTest, HandshakeDeadline) {
  auto conn = Dial(Within(seconds(10)), listener_->Addr());
  ASSERT_TRUE(conn);
  // Accepting directly, with no server task, leaves the server alone on the handshake while the
  // client stays silent.
  auto peer = listener_->Accept();
  ASSERT_TRUE(peer);
  // The client never says hello.
  auto done = (*peer)->StartTLSServer(FixedConfig(), Within(milliseconds(100)));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(base::ErrorKind::kTimeout)) << done.error().Message();
}

TEST_F(NetTLSTest, DialTLSDeadlineCoversTheHandshake) {
  // The kernel completes the TCP handshake from the backlog; nobody ever
  // answers the ClientHello.
  auto start = std::chrono::steady_clock::now();
  // Nobody accepts this connection, so the ClientHello goes unanswered until the 200 ms deadline.
  // The 5 s bound leaves slack for a slow machine.
  auto conn = DialTLS(Within(milliseconds(200)), listener_->Addr(), trusting_, "localhost");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::ErrorKind::kTimeout)) << conn.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));

  std::stop_source stop;
  // This context has no deadline, only a stop token. An empty optional would mean the dial
  // unexpectedly succeeded.
  auto canceled = std::async(std::launch::async, [&] {
    auto c = DialTLS(base::Context::Background().WithStopToken(stop.get_token()), listener_->Addr(),
                     trusting_, "localhost");
    return c ? std::optional<base::ErrorKind>() : c.error().Kind();
  });
  // Still blocked after 50 ms shows the dial is really waiting, not failing early, before the stop
  // is requested.
  EXPECT_EQ(canceled.wait_for(milliseconds(50)), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(canceled.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(canceled.get(), base::ErrorKind::kCanceled);
}

TEST(NetCertificateTest, LoadErrors) {
  auto ca = MakeTestCA("CA");
  ASSERT_TRUE(ca);
  auto leaf = MakeTestLeaf(*ca, {"x.example"});
  ASSERT_TRUE(leaf);
  // The CA appended after the leaf becomes the single intermediate, so the chain is two
  // certificates long.
  EXPECT_TRUE(Certificate::FromPEM(leaf->cert_pem + ca->cert_pem, leaf->key_pem));
  EXPECT_EQ(
      Certificate::FromPEM(leaf->cert_pem + ca->cert_pem, leaf->key_pem).value()->ChainDER().size(),
      2u);
  // The CA's key cannot match the leaf, so X509_check_private_key fails.
  auto mismatch = Certificate::FromPEM(leaf->cert_pem, ca->key_pem);
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().Message(), HasSubstr("does not match"));
  // Text without a PEM start line ends the read cleanly, which is then reported as "no certificate
  // found".
  EXPECT_FALSE(Certificate::FromPEM("garbage", leaf->key_pem));
  EXPECT_FALSE(Certificate::FromPEM(leaf->cert_pem, "garbage"));
  // The chain file is read first, so its path is the one in the error.
  auto missing = Certificate::LoadFiles("/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("/nonexistent/cert.pem"));
}

}  // namespace
}  // namespace net
