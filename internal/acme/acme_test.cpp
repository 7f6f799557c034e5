/*
 * Tests for the ACME pieces: Retry-After parsing, the directory cache's file rules, account key
 * PEM round trips, and the certificate manager. The manager is exercised three ways: offline
 * against an address nothing listens on, against small httplib servers that answer as a broken CA
 * would, and against pebble with names resolved by nsd. OfflineManager writes a cached leaf into
 * the cache directory before building a manager, so what it serves must come from the cache or the
 * host policy. PebbleManager starts nsd and a local HTTP server, then pebble, and routes every
 * HTTP request pebble makes to the challenge handler of the latest manager built.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/acme/cache.h"
#include "internal/acme/client.h"
#include "internal/acme/jws.h"
#include "internal/acme/manager.h"
#include "internal/acme/test_pebble.h"
#include "internal/base/files.h"
#include "internal/base/log_for_test.h"
#include "internal/base/tempdir_for_test.h"
#include "internal/dns/test_nsd.h"
#include "internal/net/testcert.h"

namespace acme {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using base::testutil::TempDir;

// The default cap is 60 seconds, as the "3600" case shows; " 3 " is trimmed first, "soon" is
// neither digits nor a date so the fallback wins, and a date in the past gives a negative delta
// that is clamped to 0.
TEST(RetryAfter, SecondsDatesAndFallback) {
  using std::chrono::seconds;
  EXPECT_EQ(RetryAfter("", seconds(1)), seconds(1));
  EXPECT_EQ(RetryAfter(" 3 ", seconds(1)), seconds(3));
  EXPECT_EQ(RetryAfter("3600", seconds(1)), seconds(60));  // never more than the cap
  EXPECT_EQ(RetryAfter("soon", seconds(2)), seconds(2));
  EXPECT_EQ(RetryAfter("Wed, 21 Oct 2015 07:28:00 GMT", seconds(2)), seconds(0));  // past
}

TEST(DirCache, AtomicPrivateFiles) {
  TempDir dir;
  std::string root = dir.Path() + "/a/b/cache";
  ASSERT_TRUE(base::MakeDirs(root, 0700));
  // MakeDirs succeeds when the directory already exists.
  ASSERT_TRUE(base::MakeDirs(root, 0700));  // again: already there
  DirCache cache(root);
  auto missing = cache.Get("host.example.test.crt");
  ASSERT_FALSE(missing);
  // kNotFound lets callers tell an absent file from a broken one.
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));

  ASSERT_TRUE(cache.Put("host.example.test.crt", "one"));
  // A second Put replaces the file rather than failing.
  ASSERT_TRUE(cache.Put("host.example.test.crt", "two"));
  EXPECT_EQ(cache.Get("host.example.test.crt").value_or(""), "two");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/host.example.test.crt").c_str(), &st), 0);
  // The file is 0600 and the directory 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    (void)entry;
    ++files;
  }
  // Put renames its temporary file into place, so after two writes only the final name remains.
  EXPECT_EQ(files, 1);  // no temporary file left behind

  // "../x" and ".hidden" fail on the leading dot, "a/b" on the slash, and "" on emptiness; Get
  // applies the same check as Put.
  for (std::string bad : {"", "../x", ".hidden", "a/b"}) {
    EXPECT_FALSE(cache.Put(bad, "x")) << bad;
    EXPECT_FALSE(cache.Get(bad)) << bad;
  }
}

TEST(AccountKey, RoundTripsThroughPEM) {
  auto key = AccountKey::Generate();
  ASSERT_TRUE(key);
  EXPECT_THAT(key->JWK(), StartsWith(R"({"crv":"P-256","kty":"EC","x":")"));
  auto pem = key->PEM();
  ASSERT_TRUE(pem);
  auto again = AccountKey::FromPEM(*pem);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Thumbprint(), key->Thumbprint());
  // 32 bytes are 256 bits, which base64url without padding writes as ceil(256/6) = 43 characters.
  EXPECT_EQ(again->Thumbprint().size(), 43u);  // 32 bytes, unpadded

  // A well-formed PEM holding an RSA key is refused, as is text that is not PEM at all.
  net::EvpPkeyPtr rsa(EVP_RSA_gen(2048));
  auto rsaPEM = PrivateKeyPEM(rsa.get());
  ASSERT_TRUE(rsaPEM);
  EXPECT_FALSE(AccountKey::FromPEM(*rsaPEM));
  EXPECT_FALSE(AccountKey::FromPEM("not a key"));
}

// A manager whose CA is unreachable: whatever it answers comes from the
// host policy or the cache.
class OfflineManager : public ::testing::Test {
 protected:
  // Port 1 on loopback has no CA, so any attempt to issue or renew fails. The policy name is mixed
  // case, and the tests ask for other casings of it.
  std::shared_ptr<Manager> manager(
      std::function<std::chrono::system_clock::time_point()> now = {}) {
    ManagerOptions o;
    o.DirectoryURL = "https://127.0.0.1:1/dir";
    o.CacheDir = dir_.Path() + "/cache";
    o.Hosts = {"Mail.Example.test"};
    o.Now = std::move(now);
    o.IssueTimeout = std::chrono::seconds(10);
    return Manager::New(o).value();
  }
  // Stores the key and the leaf followed by its CA under "<host>.key" and "<host>.crt", so a
  // served chain has two certificates.
  void cacheLeaf(std::chrono::seconds validFor) {
    auto ca = net::MakeTestCA("Offline CA");
    auto leaf = net::MakeTestLeaf(*ca, {"mail.example.test"}, validFor);
    ASSERT_TRUE(base::MakeDirs(dir_.Path() + "/cache", 0700));
    DirCache cache(dir_.Path() + "/cache");
    ASSERT_TRUE(cache.Put("mail.example.test.key", leaf->key_pem));
    ASSERT_TRUE(cache.Put("mail.example.test.crt", leaf->cert_pem + ca->cert_pem));
  }
  TempDir dir_;
};

// An empty name and a name outside the host policy both fail before the cache or the CA is
// consulted.
TEST_F(OfflineManager, OnlyPolicyNames) {
  auto m = manager();
  auto none = m->GetCertificate(base::Context::Background(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "acme: missing server name");
  auto other = m->GetCertificate(base::Context::Background(), "other.example.test");
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Message(), HasSubstr("not configured in the host policy"));
}

// Sixty days of validity needs no renewal, so the CA is never contacted.
TEST_F(OfflineManager, CachedCertificateFarFromExpiryIsServedWithoutTheCA) {
  cacheLeaf(std::chrono::hours(24 * 60));
  auto cert = manager()->GetCertificate(base::Context::Background(), "MAIL.example.test");
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ((*cert)->ChainDER().size(), 2u);
}

// Ten days of validity makes renewal due; it fails against the unreachable CA and is logged, yet
// the cached certificate is still returned.
TEST_F(OfflineManager, FailedRenewalKeepsAValidCertificate) {
  cacheLeaf(std::chrono::hours(24 * 10));
  base::testutil::RecordingLogSink logs;
  auto cert = manager()->GetCertificate(base::Context::Background(), "mail.example.test");
  std::string log = logs.Text();
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_THAT(log, HasSubstr("[acme] renewing the certificate for mail.example.test failed ("));
}

// The fake CA blocks the renewing caller inside its /dir handler, and a second caller must get an
// answer while that renewal is still in flight.
TEST_F(OfflineManager, HandshakesDoNotWaitForARenewal) {
  cacheLeaf(std::chrono::hours(24 * 10));  // due for renewal, still valid
  // A CA that holds the renewing caller until the test lets it go.
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  httplib::Server ca;
  ca.Get("/dir", [&](const httplib::Request&, httplib::Response& res) {
    arrived.set_value();
    released.wait();
    res.status = 503;
  });
  int port = ca.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serve([&] { ca.listen_after_bind(); });

  ManagerOptions o;
  o.DirectoryURL = fmt::format("http://127.0.0.1:{}/dir", port);
  o.CacheDir = dir_.Path() + "/cache";
  o.Hosts = {"mail.example.test"};
  auto m = Manager::New(o).value();
  // The first caller reads the cache; the certificate is then in memory.
  base::testutil::RecordingLogSink logs;
  std::thread renewing([&] {
    auto cert = m->GetCertificate(base::Context::Background(), "mail.example.test");
    EXPECT_TRUE(cert);  // the renewal fails; the valid certificate stays
  });
  // Waiting here guarantees the second call starts only after the renewal has reached the CA.
  arrived.get_future().wait();
  auto meanwhile = std::async(std::launch::async, [&] {
    return m->GetCertificate(base::Context::Background(), "mail.example.test").has_value();
  });
  // Answered while the renewal still waits; the bound only keeps a broken
  // build from hanging the suite.
  bool answered = meanwhile.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered);
  // Releasing lets the handler answer 503, so the renewal fails and the renewing thread can
  // finish.
  release.set_value();
  EXPECT_TRUE(meanwhile.get());
  renewing.join();
  ca.stop();
  serve.join();
}

// The clock runs 11 days ahead, past the 10-day validity. The expired certificate is refused, and
// the error names the unreachable CA address, which shows an issuance was attempted.
TEST_F(OfflineManager, ExpiredCertificateIsNotServed) {
  cacheLeaf(std::chrono::hours(24 * 10));
  auto later = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 11); };
  auto cert = manager(later)->GetCertificate(base::Context::Background(), "mail.example.test");
  ASSERT_FALSE(cert);
  EXPECT_THAT(cert.error().Message(), HasSubstr("127.0.0.1:1"));
}

// Paths outside the challenge prefix go to the fallback, recognised by its unusual 299 status; an
// unknown token under the prefix gets 404.
TEST_F(OfflineManager, HandlerAnswersOnlyChallengePaths) {
  auto handler = manager()->Handler([](const HTTPRequest& req) {
    return HTTPResponse{299, "text/plain", "fallback " + req.Path};
  });
  EXPECT_EQ(handler({"GET", "/other", "x"}).Status, 299);
  auto unknown = handler({"GET", "/.well-known/acme-challenge/abc", "x"});
  EXPECT_EQ(unknown.Status, 404);
}

// A server that is no ACME server: every answer is an error, none a crash.
TEST(BrokenCA, DirectoryAnswersAreChecked) {
  // Each case expects its exact message. A non-object body, including a JSON array, fails parsing;
  // a non-string field counts as missing; a problem document supplies type and detail; any other
  // body is quoted with control bytes escaped.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {200, "not json", "acme: directory: response is not a JSON object"},
      {200, "[1,2]", "acme: directory: response is not a JSON object"},
      {200, R"({"newNonce":"x"})", "acme: directory lacks newNonce, newAccount or newOrder"},
      {200, R"({"newNonce":5,"newAccount":[],"newOrder":{}})",
       "acme: directory lacks newNonce, newAccount or newOrder"},
      {503, R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"down"})",
       "acme: directory: acme: 503 urn:ietf:params:acme:error:serverInternal: down"},
      {404, "<html>\x01</html>", "acme: directory: acme: HTTP 404: \"<html>\\x01</html>\""},
  };
  // Each case gets a fresh server, port and cache, so no directory is reused between cases.
  for (const auto& c : cases) {
    httplib::Server http;
    http.Get("/dir", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    int port = http.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serve([&] { http.listen_after_bind(); });
    TempDir dir;
    ManagerOptions o;
    o.DirectoryURL = fmt::format("http://127.0.0.1:{}/dir", port);
    o.CacheDir = dir.Path() + "/cache";
    o.Hosts = {"mail.example.test"};
    auto cert =
        Manager::New(o).value()->GetCertificate(base::Context::Background(), "mail.example.test");
    while (!http.is_running()) std::this_thread::yield();
    http.stop();
    serve.join();
    ASSERT_FALSE(cert) << c.body;
    EXPECT_EQ(cert.error().Message(), c.error) << c.body;
  }
}

// Against pebble: the challenge handler is served on the port pebble
// checks, the names resolve through nsd to 127.0.0.1.
class PebbleManager : public ::testing::Test {
 protected:
  void SetUp() override {
    auto nsd = dns::TestNsd::Start({{"example.test",
                                     "@ IN SOA ns admin 1 3600 600 86400 300\n"
                                     "@ IN NS ns\n"
                                     "ns IN A 127.0.0.1\n"
                                     "mail IN A 127.0.0.1\n"}});
    ASSERT_TRUE(nsd) << nsd.error().Message();
    nsd_ = std::move(*nsd);
    int port = http_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // The pre-routing handler answers every request itself, passing method, path and Host to
    // whichever handler is current.
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      HTTPResponse out = handler()({req.method, req.path, req.get_header_value("Host")});
      res.status = out.Status;
      res.set_content(out.Body, out.ContentType.c_str());
      return httplib::Server::HandlerResponse::Handled;
    });
    serve_ = std::thread([this] { http_.listen_after_bind(); });
    httpPort_ = port;
  }
  // Uses the same wait-until-running rule before stopping as the BrokenCA loop.
  void TearDown() override {
    while (serve_.joinable() && !http_.is_running()) std::this_thread::yield();
    http_.stop();
    if (serve_.joinable()) serve_.join();
  }
  // The argument sets how pebble rejects nonces; BadNonceIsRetriedOnce passes 100 to have every
  // nonce refused.
  void startPebble(int nonceReject) {
    auto pebble = TestPebble::Start({nsd_->Address(), httpPort_, nonceReject});
    ASSERT_TRUE(pebble) << pebble.error().Message();
    pebble_ = std::move(*pebble);
  }
  // Builds a manager that trusts pebble's TLS root and allows 60 seconds per issuance, then
  // installs its challenge handler (with a 404 fallback) as the one the server uses.
  std::shared_ptr<Manager> manager() {
    ManagerOptions o;
    o.DirectoryURL = pebble_->DirectoryURL();
    o.RootCAsPEM = pebble_->TLSRootPEM();
    o.CacheDir = dir_.Path() + "/cache";
    o.Hosts = {"mail.example.test"};
    o.IssueTimeout = std::chrono::seconds(60);
    auto m = Manager::New(o).value();
    auto served = m->Handler([](const HTTPRequest&) {
      return HTTPResponse{404, "text/plain", ""};
    });
    std::lock_guard lock(handler_mu_);
    handler_ = std::move(served);
    return m;
  }
  // The server's threads take the handler under a lock: a test sets it
  // before pebble can send a request, but that order runs through pebble,
  // where the thread sanitizer cannot see it.
  HTTPHandler handler() {
    std::lock_guard lock(handler_mu_);
    return handler_;
  }

  TempDir dir_;
  std::unique_ptr<dns::TestNsd> nsd_;
  std::unique_ptr<TestPebble> pebble_;
  httplib::Server http_;
  std::thread serve_;
  int httpPort_ = 0;
  std::mutex handler_mu_;
  // Answers 404 until a test builds a manager.
  HTTPHandler handler_ = [](const HTTPRequest&) { return HTTPResponse{404, "text/plain", ""}; };
};

// Four simultaneous callers must cause exactly one new-order request and all receive the same
// leaf.
TEST_F(PebbleManager, ConcurrentCallersShareOneIssuance) {
  startPebble(0);
  auto m = manager();
  std::vector<std::thread> callers;
  std::vector<std::string> leaves(4);
  for (size_t i = 0; i < leaves.size(); ++i) {
    callers.emplace_back([&, i] {
      auto cert = m->GetCertificate(base::Context::Background(), "mail.example.test");
      if (cert) leaves[i] = (*cert)->ChainDER().front();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(pebble_->Requests("POST /order-plz"), 1);
  for (const auto& leaf : leaves) {
    EXPECT_FALSE(leaf.empty());
    EXPECT_EQ(leaf, leaves.front());
  }
}

// TransportOptions("") loads roots only from the environment, so the request fails until
// SSL_CERT_FILE names a file with pebble's root. The variable is unset afterwards so later tests
// are not affected.
TEST_F(PebbleManager, TrustsTheFileSSLCertFileNames) {
  startPebble(0);
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = http::Client(TransportOptions("")).Do(ctx, {.URL = pebble_->DirectoryURL()});
  EXPECT_FALSE(untrusted);  // the system's store does not know the test CA
  std::string file = dir_.Path() + "/roots.pem";
  std::ofstream(file) << pebble_->TLSRootPEM();
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  auto trusted = http::Client(TransportOptions("")).Do(ctx, {.URL = pebble_->DirectoryURL()});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->Status, 200);
  EXPECT_THAT(trusted->Body, HasSubstr("newOrder"));
}

// post retries a badNonce answer only once, so account creation is sent twice and the second
// badNonce becomes the error.
TEST_F(PebbleManager, BadNonceIsRetriedOnce) {
  startPebble(100);  // every nonce refused
  auto cert = manager()->GetCertificate(base::Context::Background(), "mail.example.test");
  ASSERT_FALSE(cert);
  EXPECT_THAT(cert.error().Message(), HasSubstr("badNonce"));
  EXPECT_EQ(pebble_->Requests("POST /sign-me-up"), 2);
}

}  // namespace
}  // namespace acme
