// MTA-STS end to end in private namespaces: nsd on 127.0.0.1:53 serves the
// recipient domains' MX, "_mta-sts" and "mta-sts" records, an HTTPS server
// on 127.0.0.1:443 with a certificate from a test CA serves their
// policies, and scripted mail exchangers on 127.0.0.1 and 127.0.0.2 take
// the mail. The deliverer finds the policy as any sender would: DNS, then
// HTTPS with the certificate verified, then the database cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/log_for_test.h"
#include "internal/dns/system_resolver.h"
#include "internal/dns/test_nsd.h"
#include "internal/http/server.h"
#include "internal/mtasts/resolver.h"
#include "internal/net/listener.h"
#include "internal/outbound/network_test_util.h"

namespace outbound {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

const auto kBackground = base::Context::Background();
constexpr std::string_view kMessage = "From: a@one.test\r\nSubject: hi\r\n\r\nHello\r\n";

std::string zone(const std::string& records) {
  return "@ IN SOA ns hostmaster 1 3600 600 86400 300\n@ IN NS ns\nns IN A 127.0.0.1\n"
         "mta-sts IN A 127.0.0.1\n" +
         records;
}

class MTASTSNetworkTest : public PrivateNetworkTest {
 protected:
  void SetUp() override {
    PrivateNetworkTest::SetUp();
    if (HasFatalFailure()) return;
    // One CA for the policy host and the mail exchangers alike.
    auto ca = net::MakeTestCA("MTA-STS test CA");
    ASSERT_TRUE(ca);
    ca_ = *ca;
    auto trusting =
        net::TLSClientConfig::New({.verify = true, .root_certificates_pem = ca_.cert_pem});
    ASSERT_TRUE(trusting);
    trusting_ = *trusting;

    // far.test: mx2 is preferred but outside the policy; strict.test's only
    // exchanger shows a certificate of another CA; open.test publishes no
    // policy; broken.test's policy host has no certificate for its name.
    auto nsd = dns::TestNsd::StartOnPort(
        {{"far.test", zone("@ IN MX 10 mx2\n@ IN MX 20 mx1\nmx1 IN A 127.0.0.1\n"
                           "mx2 IN A 127.0.0.2\n_mta-sts IN TXT \"v=STSv1; id=20300601\"\n")},
         {"strict.test", zone("@ IN MX 10 mx\nmx IN A 127.0.0.1\n"
                              "_mta-sts IN TXT \"v=STSv1; id=1\"\n")},
         {"open.test", zone("@ IN MX 10 mx\nmx IN A 127.0.0.1\n")},
         {"broken.test", zone("@ IN MX 10 mx\nmx IN A 127.0.0.1\n"
                              "_mta-sts IN TXT \"v=STSv1; id=1\"\n")}},
        53);
    ASSERT_TRUE(nsd) << nsd.error().Message();
    nsd_ = std::move(*nsd);

    auto leaf = net::MakeTestLeaf(ca_, {"mta-sts.far.test", "mta-sts.strict.test"});
    ASSERT_TRUE(leaf);
    auto cert = net::Certificate::FromPEM(leaf->cert_pem, leaf->key_pem);
    ASSERT_TRUE(cert);
    auto https_tls = net::TLSServerConfig::New(*cert);
    ASSERT_TRUE(https_tls);
    http::Router router;
    router.Handle("GET", "/.well-known/mta-sts.txt", [this](const http::ServerRequest& req) {
      ++policy_requests_;
      const std::string host = req.Host.substr(0, req.Host.find(':'));
      const std::string mx = host == "mta-sts.far.test" ? "mx1.far.test" : "mx.strict.test";
      return http::ServerResponse{
          .Status = 200,
          .ContentType = "text/plain",
          .Body = "version: STSv1\r\nmode: enforce\r\nmx: " + mx + "\r\nmax_age: 86400\r\n"};
    });
    auto listener = net::Listener::Listen("127.0.0.1:443");
    ASSERT_TRUE(listener) << listener.error().Message();
    auto https = http::Server::Start(std::move(*listener), std::move(router),
                                     {.Limits = {}, .TLS = *https_tls, .Name = "[test-https]"});
    ASSERT_TRUE(https) << https.error().Message();
    https_ = *https;
  }

  void TearDown() override {
    if (https_) https_->Shutdown(std::chrono::seconds(1));
    PrivateNetworkTest::TearDown();
  }

  // A mail exchanger on address:port with a certificate for name, from
  // the test CA or, when foreign, from a CA nobody trusts.
  std::unique_ptr<smtpclient::fake::Server> Exchanger(const std::string& listen,
                                                      const std::string& name, bool foreign) {
    std::shared_ptr<const net::TLSServerConfig> tls;
    if (foreign) {
      auto other = net::MakeTestTLS({name});
      EXPECT_TRUE(other);
      tls = other->Server;
    } else {
      auto leaf = net::MakeTestLeaf(ca_, {name});
      EXPECT_TRUE(leaf);
      auto cert = net::Certificate::FromPEM(leaf->cert_pem, leaf->key_pem);
      EXPECT_TRUE(cert);
      tls = *net::TLSServerConfig::New(*cert);
    }
    auto server = smtpclient::fake::Server::Start({.TLS = tls}, listen);
    EXPECT_TRUE(server) << server.error().Message();
    return server ? std::move(*server) : nullptr;
  }

  // A deliverer that finds everything through the namespace's DNS and the
  // policy host, with the given port for the mail exchangers.
  std::shared_ptr<Deliverer> NetworkDeliverer(const std::string& port) {
    auto d = MakeDeliverer();
    auto resolver = dns::SystemResolver::FromSystemConfig();
    EXPECT_TRUE(resolver);
    d->LookupMX = LookupMXWith(*resolver);
    d->Port = port;
    d->TLS = trusting_;
    auto client = std::make_shared<http::Client>(http::ClientOptions{.RootsPEM = ca_.cert_pem});
    auto sts = std::make_shared<mtasts::Resolver>(
        [r = *resolver](const base::Context& ctx, std::string_view name) {
          return r->LookupTXT(ctx, name);
        },
        [client](const base::Context& ctx, std::string_view domain) {
          return mtasts::FetchPolicy(ctx, *client, domain);
        },
        std::make_shared<mtasts::Cache>(st_->Handle()));
    d->MTASTS = [sts](const base::Context& ctx, std::string_view domain) {
      return sts->ForDomain(ctx, domain);
    };
    return d;
  }

  net::TestCertificate ca_;
  std::unique_ptr<dns::TestNsd> nsd_;
  std::shared_ptr<http::Server> https_;
  std::atomic<int> policy_requests_{0};
};

TEST_F(MTASTSNetworkTest, EnforcedPolicyPicksItsHostAndIsCached) {
  auto mx1 = Exchanger("127.0.0.1:0", "mx1.far.test", false);
  ASSERT_TRUE(mx1);
  auto mx2 = Exchanger("127.0.0.2:" + mx1->Port(), "mx2.far.test", false);
  ASSERT_TRUE(mx2);
  auto d = NetworkDeliverer(mx1->Port());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    const std::string log = logs.Text();
    EXPECT_EQ(Column(id, "status"), "delivered") << log;
    EXPECT_THAT(log, HasSubstr("[outbound] bob@far.test via mx2.far.test:" + mx1->Port() +
                               " skipped: MX host mx2.far.test is not in the MTA-STS policy of "
                               "far.test\n"));
    EXPECT_THAT(log, HasSubstr("[outbound] bob@far.test delivered via mx1.far.test:" + mx1->Port() +
                               " (policy mta-sts; TLSv1.3, certificate verified)"));
    ASSERT_TRUE(mx1->AwaitSessions(round + 1, milliseconds(10000)));
    EXPECT_TRUE(mx1->Sessions().back().TLS);
    EXPECT_TRUE(mx2->Sessions().empty());
  }
  // Fetched once, then read from the cache.
  EXPECT_EQ(policy_requests_, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mta_sts_policies WHERE domain = 'far.test' AND "
                  "policy_id = '20300601' AND mode = 'enforce' AND mx = 'mx1.far.test' AND "
                  "max_age = 86400"),
            1);
}

TEST_F(MTASTSNetworkTest, EnforcedPolicyRefusesAnUnverifiedCertificate) {
  auto mx = Exchanger("127.0.0.1:0", "mx.strict.test", true);
  ASSERT_TRUE(mx);
  auto d = NetworkDeliverer(mx->Port());
  const std::string id = Enqueue("alice@one.test", "bob@strict.test", kMessage);
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(id));
  EXPECT_EQ(Column(id, "status"), "deferred") << logs.Text();
  EXPECT_THAT(Column(id, "last_error"),
              StartsWith("STARTTLS: tls: certificate verify failed: unable to get local issuer "
                         "certificate (policy mta-sts)"));
  ASSERT_TRUE(mx->AwaitSessions(1, milliseconds(10000)));
  EXPECT_EQ(mx->Sessions().size(), 1u);  // no second try in plain text
  EXPECT_EQ(mx->Sessions()[0].MailFrom, "");
}

// Without a usable policy (none published, or a policy host whose
// certificate does not verify) the mail goes out opportunistically, even
// to an exchanger whose certificate nobody trusts.
TEST_F(MTASTSNetworkTest, WithoutAUsablePolicyDeliveryIsOpportunistic) {
  for (std::string domain : {"open.test", "broken.test"}) {
    SCOPED_TRACE(domain);
    auto mx = Exchanger("127.0.0.1:0", "mx." + domain, true);
    ASSERT_TRUE(mx);
    auto d = NetworkDeliverer(mx->Port());
    const std::string id = Enqueue("alice@one.test", "bob@" + domain, kMessage);
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    const std::string log = logs.Text();
    EXPECT_EQ(Column(id, "status"), "delivered") << log;
    EXPECT_THAT(log, HasSubstr("(policy opportunistic; TLSv1.3, certificate not verified: "));
    if (domain == "broken.test") {
      EXPECT_THAT(log, HasSubstr("[outbound] MTA-STS: policy of broken.test: "));
    } else {
      EXPECT_THAT(log, testing::Not(HasSubstr("MTA-STS")));
    }
    Exec("DELETE FROM outbound_queue");
  }
  EXPECT_EQ(policy_requests_, 0);
}

}  // namespace
}  // namespace outbound
