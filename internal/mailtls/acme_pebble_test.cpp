// The provider in ACME mode against pebble on loopback: pebble resolves the
// mail host names through a private nsd (all on 127.0.0.1) and fetches its
// HTTP-01 challenges from the provider's own challenge listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "internal/acme/manager.h"
#include "internal/acme/test_pebble.h"
#include "internal/base/log_for_test.h"
#include "internal/base/tempdir_for_test.h"
#include "internal/dns/test_nsd.h"
#include "internal/mailtls/mailtls.h"
#include "internal/mailtls/testing_for_test.h"
#include "internal/net/dial.h"
#include "internal/net/listener.h"

namespace mailtls {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kHost1 = "mail1.example.test";
constexpr std::string_view kHost2 = "mail2.example.test";

int freePort() {
  auto l = net::Listener::Listen("127.0.0.1:0");
  return std::stoi(l.value()->Addr().substr(l.value()->Addr().rfind(':') + 1));
}

class ACMEPebble : public ::testing::Test {
 protected:
  // Per test, not per suite: a failed start must fail the test, and ctest
  // runs every test in a process of its own anyway.
  void SetUp() override {
    auto nsd = dns::TestNsd::Start({{"example.test",
                                     "@ IN SOA ns admin 1 3600 600 86400 300\n"
                                     "@ IN NS ns\n"
                                     "ns IN A 127.0.0.1\n"
                                     "mail1 IN A 127.0.0.1\n"
                                     "mail2 IN A 127.0.0.1\n"}});
    ASSERT_TRUE(nsd) << nsd.error().Message();
    nsd_ = std::move(*nsd);
    httpPort_ = freePort();
    auto pebble = acme::TestPebble::Start({nsd_->Address(), httpPort_});
    ASSERT_TRUE(pebble) << pebble.error().Message();
    pebble_ = std::move(*pebble);
    auto root = pebble_->IssuerRootPEM();
    ASSERT_TRUE(root) << root.error().Message();
    issuerRoot_ = *root;
  }

  config::Config acmeConfig(std::string hostname) {
    config::Config cfg;
    cfg.Hostname = std::move(hostname);
    cfg.ACMEEnable = true;
    cfg.ACMEDirectory = pebble_->DirectoryURL();
    cfg.ACMECacheDir = dir_.Path() + "/acme-cache";
    cfg.ACMEEmail = "postmaster@example.test";
    cfg.BindHost = "127.0.0.1";
    cfg.ACMEHTTPPort = httpPort_;
    return cfg;
  }
  // The provider's manager trusts pebble's HTTPS and goes by a clock the
  // test can move forward.
  acme::ManagerOptions overrides() {
    acme::ManagerOptions o;
    o.RootCAsPEM = pebble_->TLSRootPEM();
    auto offset = offset_;
    o.Now = [offset] { return std::chrono::system_clock::now() + std::chrono::seconds(*offset); };
    return o;
  }

  std::unique_ptr<dns::TestNsd> nsd_;
  std::unique_ptr<acme::TestPebble> pebble_;
  int httpPort_ = 0;
  std::string issuerRoot_;
  base::testutil::TempDir dir_;
  std::shared_ptr<std::atomic<int64_t>> offset_ = std::make_shared<std::atomic<int64_t>>(0);
};

std::chrono::system_clock::time_point notAfterOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  net::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  tm t{};
  ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &t);
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

TEST_F(ACMEPebble, ObtainsServesReusesAndRenews) {
  config::Config cfg = acmeConfig(std::string(kHost1));
  cfg.TLSCertFile = "/nonexistent/cert.pem";  // ignored in ACME mode, with a log line
  std::vector<std::string> extra = {"MAIL2.example.test", std::string(kHost1)};
  std::map<std::string, std::string> hostMap = {{"example.test", std::string(kHost1)},
                                                {"other.test", std::string(kHost2)}};
  int ordersBefore = pebble_->Requests("POST /order-plz");

  base::testutil::RecordingLogSink logs;
  auto opts = overrides();
  auto provider = resolveWith(cfg, extra, hostMap, &opts);
  std::string log = logs.Text();
  ASSERT_TRUE(provider) << provider.error().Message() << "\n" << pebble_->Log();
  Provider& p = **provider;
  EXPECT_EQ(p.Mode(), "acme");
  EXPECT_EQ(pebble_->Requests("POST /order-plz"), ordersBefore + 2);
  EXPECT_THAT(log, HasSubstr("[mailtls] acme is authoritative; static TOLVEN_MAIL_TLS_CERT/KEY "
                             "files are ignored"));
  EXPECT_THAT(log, HasSubstr("[mailtls] acme serving: sans=[mail1.example.test] issuer=\"Pebble "
                             "Intermediate CA"));
  EXPECT_THAT(log, HasSubstr(fmt::format("[mailtls] acme ready: hosts=[mail1.example.test "
                                         "mail2.example.test] directory={} cache={} "
                                         "challenge=127.0.0.1:{}",
                                         cfg.ACMEDirectory, cfg.ACMECacheDir, httpPort_)));

  // The cache holds the account key and each host's key and chain, private.
  for (std::string name :
       {"", "/acme_account.key", "/mail1.example.test.key", "/mail1.example.test.crt",
        "/mail2.example.test.key", "/mail2.example.test.crt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((cfg.ACMECacheDir + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, name.empty() ? 0700u : 0600u) << name;
  }

  // Each name as SNI gets its own certificate, valid under pebble's root.
  testing::HandshakeServer tls(p.Config());
  auto leaf1 = tls.Leaf(kHost1, issuerRoot_, true);
  ASSERT_TRUE(leaf1) << leaf1.error().Message();
  logs.Clear();
  auto leaf2 = tls.Leaf(kHost2, issuerRoot_, true);
  log = logs.Text();
  ASSERT_TRUE(leaf2) << leaf2.error().Message();
  EXPECT_NE(*leaf1, *leaf2);
  EXPECT_THAT(log, HasSubstr("[mailtls] acme serving: sans=[mail2.example.test]"));

  // A name outside the list gets the default leaf: the last one served.
  logs.Clear();
  auto other = tls.Leaf("other.example.test", "", false);
  log = logs.Text();
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(*other, *leaf2);
  EXPECT_THAT(log, HasSubstr("[mailtls] GetCertificate for SNI \"other.example.test\" failed ("));
  EXPECT_THAT(log, HasSubstr("); serving default leaf"));
  // So does a client that names no server (an IP address is never sent).
  logs.Clear();
  auto noName = tls.Leaf("127.0.0.1", "", false);
  log = logs.Text();
  ASSERT_TRUE(noName) << noName.error().Message();
  EXPECT_EQ(*noName, *leaf2);
  EXPECT_THAT(log, HasSubstr("[mailtls] GetCertificate for SNI \"\" failed (acme: missing server "
                             "name); serving default leaf"));

  // The challenge listener serves the well-known documents too.
  std::string policy =
      testing::RawHTTP(httpPort_,
                       "GET /.well-known/mta-sts.txt HTTP/1.1\r\nHost: mta-sts.other.test\r\n"
                       "Connection: close\r\n\r\n");
  EXPECT_THAT(policy, HasSubstr("mx: mail1.example.test\nmx: mail2.example.test\nmax_age"));
  std::string autoconfig =
      testing::RawHTTP(httpPort_,
                       "GET /.well-known/autoconfig/mail/config-v1.1.xml HTTP/1.1\r\n"
                       "Host: autoconfig.other.test\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(autoconfig, HasSubstr("<hostname>mail2.example.test</hostname>"));

  // A second start over the same cache asks the CA for nothing.
  p.Close();
  provider->reset();
  int orders = pebble_->Requests("POST /order-plz");
  int accounts = pebble_->Requests("POST /sign-me-up");
  auto again = resolveWith(cfg, extra, hostMap, &opts);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(pebble_->Requests("POST /order-plz"), orders);
  EXPECT_EQ(pebble_->Requests("POST /sign-me-up"), accounts);
  testing::HandshakeServer tls2((*again)->Config());
  auto cached = tls2.Leaf(kHost1, issuerRoot_, true);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *leaf1);

  // With less than 30 days left, the daily check renews.
  auto due = notAfterOf(*leaf1) - std::chrono::hours(24 * 29);
  offset_->store(
      std::chrono::duration_cast<std::chrono::seconds>(due - std::chrono::system_clock::now())
          .count());
  logs.Clear();
  (*again)->check();
  log = logs.Text();
  EXPECT_THAT(log, Not(HasSubstr("WARNING")));
  EXPECT_THAT(log, HasSubstr("[mailtls] acme leaf: issuer=\"Pebble Intermediate CA"));
  EXPECT_EQ(pebble_->Requests("POST /order-plz"), orders + 2);
  auto renewed = tls2.Leaf(kHost1, issuerRoot_, true);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_NE(*renewed, *leaf1);
}

TEST_F(ACMEPebble, ReloadAdmitsTheMailHostOfADomainAddedSinceStart) {
  config::Config cfg = acmeConfig(std::string(kHost1));
  auto opts = overrides();
  auto provider = resolveWith(cfg, {}, {{"example.test", std::string(kHost1)}}, &opts);
  ASSERT_TRUE(provider) << provider.error().Message() << "\n" << pebble_->Log();
  Provider& p = **provider;
  testing::HandshakeServer tls(p.Config());
  auto autoconfigFor = [&](std::string_view domain) {
    return testing::RawHTTP(httpPort_, fmt::format("GET /.well-known/autoconfig/mail/"
                                                   "config-v1.1.xml HTTP/1.1\r\nHost: "
                                                   "autoconfig.{}\r\nConnection: close\r\n\r\n",
                                                   domain));
  };
  // Before: the second host is outside the policy and its domain unknown.
  EXPECT_FALSE(tls.Leaf(kHost2, issuerRoot_, true));
  EXPECT_THAT(autoconfigFor("other.test"), StartsWith("HTTP/1.1 404"));

  // A reload that finds nothing new asks the CA for nothing.
  int orders = pebble_->Requests("POST /order-plz");
  base::testutil::RecordingLogSink logs;
  p.Reload({}, {{"example.test", std::string(kHost1)}});
  EXPECT_EQ(logs.Text(), "");
  EXPECT_EQ(pebble_->Requests("POST /order-plz"), orders);

  // other.test was added with its own mail host; the placeholder host of a
  // third domain gets no certificate.
  p.Reload({std::string(kHost2), "localhost"}, {{"example.test", std::string(kHost1)},
                                                {"other.test", std::string(kHost2)},
                                                {"third.test", "localhost"}});
  std::string log = logs.Text();
  EXPECT_EQ(pebble_->Requests("POST /order-plz"), orders + 1);
  EXPECT_THAT(log, HasSubstr("[mailtls] reload: no certificate for placeholder host name "
                             "\"localhost\""));
  EXPECT_THAT(log, HasSubstr("[mailtls] acme hosts now [mail1.example.test mail2.example.test]"));
  auto leaf2 = tls.Leaf(kHost2, issuerRoot_, true);
  ASSERT_TRUE(leaf2) << leaf2.error().Message();
  EXPECT_THAT(autoconfigFor("other.test"), HasSubstr("<hostname>mail2.example.test</hostname>"));
  std::string policy =
      testing::RawHTTP(httpPort_,
                       "GET /.well-known/mta-sts.txt HTTP/1.1\r\nHost: mta-sts.example.test\r\n"
                       "Connection: close\r\n\r\n");
  EXPECT_THAT(policy, HasSubstr("mx: mail1.example.test\nmx: mail2.example.test\nmax_age"));

  // A host the CA cannot reach is admitted with a warning; the others stay.
  logs.Clear();
  p.Reload({std::string(kHost2), "nowhere.example.test"},
           {{"example.test", std::string(kHost1)}, {"other.test", std::string(kHost2)},
            {"far.test", "nowhere.example.test"}});
  log = logs.Text();
  EXPECT_THAT(log, HasSubstr("[mailtls] WARNING: acme: no certificate yet for new host "
                             "nowhere.example.test: "));
  EXPECT_THAT(log, HasSubstr("[mailtls] acme hosts now [mail1.example.test mail2.example.test "
                             "nowhere.example.test]"));
  auto still = tls.Leaf(kHost2, issuerRoot_, true);
  ASSERT_TRUE(still) << still.error().Message();
  EXPECT_EQ(*still, *leaf2);
}

TEST_F(ACMEPebble, HostTheCACannotReachFailsTheStart) {
  // nowhere.example.test has no address, so pebble cannot fetch the token.
  config::Config cfg = acmeConfig("nowhere.example.test");
  auto opts = overrides();
  auto provider = resolveWith(cfg, {}, {}, &opts);
  ASSERT_FALSE(provider);
  EXPECT_THAT(provider.error().Message(),
              StartsWith("acme: obtain certificate for nowhere.example.test via " +
                         cfg.ACMEDirectory + ": "));
  EXPECT_THAT(provider.error().Message(),
              HasSubstr("(check DNS A record and that port 80 reaches this host)"));
  // The challenge listener is shut down again.
  EXPECT_EQ(testing::ConnectLoopback(httpPort_), -1);
}

}  // namespace
}  // namespace mailtls
