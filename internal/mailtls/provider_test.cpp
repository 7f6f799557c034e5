/*
 * Tests for the mail TLS provider in each of its modes. Static mode loads a certificate and key
 * pair from two files, logs what it serves, warns as expiry nears, reloads the files and keeps the
 * last good pair when a reload fails. ACME mode is checked only for the errors it returns before
 * it could issue: placeholder host names, a challenge port already taken, and a cache directory
 * that cannot be made. The StaticMode fixture writes the files that Resolve reads, and
 * HandshakeServer does real handshakes to show which leaf is served.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/base/log_for_test.h"
#include "internal/base/tempdir_for_test.h"
#include "internal/mailtls/mailtls.h"
#include "internal/mailtls/testing_for_test.h"
#include "internal/metrics/lumend.h"
#include "internal/net/listener.h"
#include "internal/net/testcert.h"

namespace mailtls {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The configured name is kept exactly as given and always comes first. Extras are trimmed and
// lowercased, and blank ones are dropped. An extra equal to the configured name or to an earlier
// extra, ignoring case, is also dropped. So " mail.example.TEST " disappears, and the two MX2
// spellings collapse into one lowercase entry.
TEST(HostList, ConfiguredNameFirstThenDistinctExtras) {
  EXPECT_EQ(hostList("Mail.Example.test",
                     {" mail.example.TEST ", "", "MX2.other.test", "mx2.other.test", "  "}),
            (std::vector<std::string>{"Mail.Example.test", "mx2.other.test"}));
}

// The check is case-sensitive: "Localhost" passes as a real name here, unlike the lowercased
// extras in the ACME test below.
TEST(Placeholder, TheThreeNamesExactly) {
  EXPECT_TRUE(isPlaceholderHost(""));
  EXPECT_TRUE(isPlaceholderHost("localhost"));
  EXPECT_TRUE(isPlaceholderHost(config::kDefaultHostname));
  EXPECT_FALSE(isPlaceholderHost("Localhost"));
  EXPECT_FALSE(isPlaceholderHost("mail.example.test"));
}

// SetUp only makes the CA and points both config paths into the temp dir. No file exists until
// writeLeaf runs, which lets tests start from missing files.
class StaticMode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = net::MakeTestCA("Static Test CA");
    ASSERT_TRUE(ca);
    ca_ = *ca;
    cfg_.Hostname = "mail.example.test";
    cfg_.TLSCertFile = dir_.Path() + "/cert.pem";
    cfg_.TLSKeyFile = dir_.Path() + "/key.pem";
  }
  // Overwrites both files on each call. The cert file holds the leaf followed by the CA, so the
  // served chain includes its issuer.
  void writeLeaf(std::chrono::seconds validFor,
                 std::vector<std::string> names = {"mail.example.test", "mx.example.test"}) {
    auto leaf = net::MakeTestLeaf(ca_, names, validFor);
    ASSERT_TRUE(leaf);
    testing::WriteText(cfg_.TLSCertFile, leaf->cert_pem + ca_.cert_pem);
    testing::WriteText(cfg_.TLSKeyFile, leaf->key_pem);
  }

  base::testutil::TempDir dir_;
  net::TestCertificate ca_;
  config::Config cfg_;
};

TEST_F(StaticMode, NeedsBothFiles) {
  // Each pass clears one of the two paths. Either gap must give the same message before any file
  // is read.
  for (bool cert : {false, true}) {
    config::Config cfg = cfg_;
    (cert ? cfg.TLSKeyFile : cfg.TLSCertFile).clear();
    auto p = Resolve(cfg, {}, {});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(),
              "static TLS needs TOLVEN_MAIL_TLS_CERT and TOLVEN_MAIL_TLS_KEY (or enable "
              "TOLVEN_MAIL_ACME_ENABLE)");
  }
}

TEST_F(StaticMode, UnreadableOrMismatchedFiles) {
  // The second half keeps the cert file from a valid pair but replaces the key with that of
  // another leaf, so loading fails on the mismatch rather than on a missing file.
  auto p = Resolve(cfg_, {}, {});  // neither file exists
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), StartsWith("static TLS: load cert/key: "));

  writeLeaf(std::chrono::hours(24 * 90));
  auto other = net::MakeTestLeaf(ca_, {"mail.example.test"});
  ASSERT_TRUE(other);
  testing::WriteText(cfg_.TLSKeyFile, other->key_pem);
  p = Resolve(cfg_, {}, {});
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), StartsWith("static TLS: load cert/key: "));
  EXPECT_THAT(p.error().Message(), HasSubstr("does not match"));
}

TEST_F(StaticMode, ServesTheFileAndWarnsBeforeExpiry) {
  // With 15 days of validity the leaf is inside the warning window, while the 60 days in
  // NoWarningWithTimeToSpare are not. The regexes accept 14 or 15 because the whole-day count can
  // round down as time passes.
  writeLeaf(std::chrono::hours(24 * 15));
  base::testutil::RecordingLogSink logs;
  auto p = Resolve(cfg_, {"mx.example.test"}, {});
  std::string startLog = logs.Text();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Mode(), "static");
  EXPECT_TRUE((*p)->Config());
  EXPECT_EQ((*p)->challengeAddr(), "");  // static mode serves no HTTP
  EXPECT_THAT(
      startLog,
      ContainsRegex(
          R"(\[mailtls\] static serving: sans=\[mail.example.test mx.example.test\] )"
          R"(issuer="Static Test CA" expires=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z )"
          R"(\(1[45] days\))"));

  // Calls check twice to show that the warning repeats on every check instead of being logged
  // once.
  for (int day = 0; day < 2; ++day) {
    logs.Clear();
    (*p)->check();
    std::string log = logs.Text();
    EXPECT_THAT(
        log,
        ContainsRegex(R"(\[mailtls\] static leaf: issuer="Static Test CA" expires in 1[45] days)"));
    EXPECT_THAT(log, ContainsRegex(R"(\[mailtls\] WARNING: static certificate expires in 1[45] )"
                                   R"(days and NOTHING renews it — switch to ACME or replace )"
                                   R"(the files)"));
  }
}

TEST_F(StaticMode, NoWarningWithTimeToSpare) {
  writeLeaf(std::chrono::hours(24 * 60));
  auto p = Resolve(cfg_, {}, {});
  ASSERT_TRUE(p);
  base::testutil::RecordingLogSink logs;
  (*p)->check();
  std::string log = logs.Text();
  EXPECT_THAT(log, ContainsRegex("expires in (59|60) days"));
  EXPECT_THAT(log, Not(HasSubstr("WARNING")));
}

TEST_F(StaticMode, MonitorStopsWithItsContext) {
  writeLeaf(std::chrono::hours(24 * 60));
  auto p = Resolve(cfg_, {}, {});
  ASSERT_TRUE(p);
  // The stop may be requested before or after Monitor starts waiting, and either way Monitor must
  // return.
  std::stop_source stop;
  std::thread monitor([&] {
    (*p)->Monitor(base::Context::Background().WithStopToken(stop.get_token()),
                  std::chrono::hours(24));
  });
  stop.request_stop();
  monitor.join();  // hangs here if Monitor ignored the stop
}

// The expiry series of the metrics text, name by name.
std::vector<std::string> expirySeries() {
  std::vector<std::string> names;
  const std::string text = metrics::Default().Render();
  const std::string_view prefix = "lumend_certificate_expiry_seconds{name=\"";
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t start = at + prefix.size();
    names.push_back(text.substr(start, text.find('"', start) - start));
  }
  return names;
}

TEST_F(StaticMode, ReloadServesReplacedFilesAndKeepsServingThroughABrokenPair) {
  writeLeaf(std::chrono::hours(24 * 60));
  auto p = Resolve(cfg_, {}, {});
  ASSERT_TRUE(p) << p.error().Message();
  testing::HandshakeServer tls((*p)->Config());
  auto first = tls.Leaf("mail.example.test", ca_.cert_pem, true);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_THAT(expirySeries(), ::testing::ElementsAre("mail.example.test", "mx.example.test"));

  // Each step changes the files, then reloads. The step checks what was logged and whether the
  // served leaf changed. A repeated reload of an unchanged broken pair expects an empty log, while
  // the empty cert file after it is logged again.
  struct Step {
    std::string what;
    std::function<void()> change;
    std::string logged;  // empty: nothing logged
    bool servesNew;      // the leaf served after the reload differs from the one before
  } steps[] = {
      {"files untouched", [] {}, "", false},
      {"a new pair", [&] { writeLeaf(std::chrono::hours(24 * 80), {"new.example.test"}); },
       "[mailtls] static serving: sans=[new.example.test] issuer=\"Static Test CA\"", true},
      {"a key of another certificate",
       [&] {
         auto other = net::MakeTestLeaf(ca_, {"other.example.test"});
         ASSERT_TRUE(other);
         testing::WriteText(cfg_.TLSKeyFile, other->key_pem);
       },
       "[mailtls] reload: " + cfg_.TLSCertFile + " and " + cfg_.TLSKeyFile +
           " not loaded, still serving the certificate loaded before: ",
       false},
      {"the same broken pair again", [] {}, "", false},
      {"an empty certificate file", [&] { testing::WriteText(cfg_.TLSCertFile, ""); },
       "not loaded, still serving the certificate loaded before", false},
      {"a good pair after the broken ones",
       [&] { writeLeaf(std::chrono::hours(24 * 90), {"mail.example.test"}); },
       "[mailtls] static serving: sans=[mail.example.test]", true},
  };
  // Holds the DER of the leaf served after the previous step, so each step is judged only against
  // the one before it.
  std::string before = *first;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    base::testutil::RecordingLogSink logs;
    (*p)->Reload({}, {});
    if (step.logged.empty()) {
      EXPECT_EQ(logs.Text(), "");
    } else {
      EXPECT_THAT(logs.Text(), HasSubstr(step.logged));
    }
    // No verification here: only the served DER is compared, and the later leaves carry names that
    // the requested SNI need not match.
    auto served = tls.Leaf("mail.example.test", "", false);
    ASSERT_TRUE(served) << served.error().Message();
    EXPECT_EQ(*served != before, step.servesNew);
    before = *served;
  }
  // The metrics name what is served now, and only that.
  EXPECT_THAT(expirySeries(), ::testing::ElementsAre("mail.example.test"));
}

// The threadsafe style runs the child as a fresh process instead of a plain fork, which gtest
// advises when threads may exist. The config has no hostname, and static Resolve still succeeds
// with it.
TEST(DescribeLeafDeathTest, BadChainEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ca = net::MakeTestCA("CA");
  ASSERT_TRUE(ca);
  auto leaf = net::MakeTestLeaf(*ca, {"mail.example.test"});
  ASSERT_TRUE(leaf);
  base::testutil::TempDir dir;
  testing::WriteText(dir.Path() + "/c.pem", leaf->cert_pem);
  testing::WriteText(dir.Path() + "/k.pem", leaf->key_pem);
  config::Config cfg;
  cfg.TLSCertFile = dir.Path() + "/c.pem";
  cfg.TLSKeyFile = dir.Path() + "/k.pem";
  auto p = Resolve(cfg, {}, {});
  ASSERT_TRUE(p);
  // An empty chain and a chain whose only entry is not a certificate must each end the process
  // with code 1 and the matching log line.
  EXPECT_EXIT((*p)->describeLeaf({}), ::testing::ExitedWithCode(1),
              R"(\[mailtls\] static: empty certificate chain)");
  EXPECT_EXIT((*p)->describeLeaf({"not a certificate"}), ::testing::ExitedWithCode(1),
              R"(\[mailtls\] static: parse served leaf: )");
}

TEST(ACMEMode, PlaceholderHostsAreRefusedBeforeListening) {
  // The challenge port is taken: a provider that listened before checking
  // the names would fail with the listen error instead.
  auto busy = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  base::testutil::TempDir dir;
  struct Case {
    std::string hostname;
    std::vector<std::string> extra;
    std::string quoted;
  } cases[] = {
      {"", {}, "\"\""},
      {"localhost", {}, "\"localhost\""},
      {std::string(config::kDefaultHostname), {}, "\"mail.lumend.local\""},
      {"mail.example.test", {"LOCALHOST"}, "\"localhost\""},
  };
  // Every case uses the busy port, so the expected message proves the names were checked before
  // any listen was tried. The extra "LOCALHOST" is reported as "localhost", so extras are
  // lowercased before the check.
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Hostname = c.hostname;
    cfg.ACMEEnable = true;
    cfg.BindHost = "127.0.0.1";
    // Takes the port from the text after the last colon of the listener's address. The kernel
    // chose it because the listener bound port 0.
    cfg.ACMEHTTPPort = std::stoi((*busy)->Addr().substr((*busy)->Addr().rfind(':') + 1));
    cfg.ACMECacheDir = dir.Path() + "/cache";
    auto p = Resolve(cfg, c.extra, {});
    ASSERT_FALSE(p) << c.hostname;
    EXPECT_EQ(p.error().Message(),
              "acme: refusing to issue for placeholder hostname " + c.quoted +
                  " — set TOLVEN_MAIL_HOSTNAME to the public mail name (PTR + MX must match)");
  }
}

TEST(ACMEMode, ChallengePortInUse) {
  auto busy = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  base::testutil::TempDir dir;
  config::Config cfg;
  cfg.Hostname = "mail.example.test";
  cfg.ACMEEnable = true;
  cfg.BindHost = "127.0.0.1";
  std::string port = (*busy)->Addr().substr((*busy)->Addr().rfind(':') + 1);
  cfg.ACMEHTTPPort = std::stoi(port);
  // A nested cache path that does not exist yet.
  cfg.ACMECacheDir = dir.Path() + "/a/b/cache";
  auto p = Resolve(cfg, {}, {});
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(),
              StartsWith("acme: listen 127.0.0.1:" + port + " for HTTP-01 challenges: "));
  EXPECT_THAT(p.error().Message(), HasSubstr("(port 80 must be reachable from the internet)"));
  // The listen fails, yet the cache dir already exists with mode 0700. So the directory is
  // created, parents included, before the challenge port is opened.
  struct stat st {};
  ASSERT_EQ(::stat(cfg.ACMECacheDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ACMEMode, CacheDirThatCannotBeMade) {
  base::testutil::TempDir dir;
  // A regular file where a parent directory should be makes creating the cache dir fail.
  testing::WriteText(dir.Path() + "/file", "x");
  config::Config cfg;
  cfg.Hostname = "mail.example.test";
  cfg.ACMEEnable = true;
  cfg.ACMECacheDir = dir.Path() + "/file/cache";
  auto p = Resolve(cfg, {}, {});
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), StartsWith("acme: create cache dir " + cfg.ACMECacheDir + ": "));
}

}  // namespace
}  // namespace mailtls
