// `lumend domain onboard` and `lumend domain verify`, run as the built
// executable inside private mount and network namespaces: nsd answers on
// 127.0.0.1:53 for the test zone, the mail host's address sits on the
// loopback interface and stand-ins listen on the five mail ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "cmd/lumend/lumend_runner_for_test.h"
#include "internal/base/text.h"
#include "internal/dns/test_nsd.h"
#include "internal/dns/test_private_network.h"
#include "internal/net/testcert.h"
#include "internal/onboard/standin_for_test.h"
#include "internal/store/store.h"

namespace {

using lumendtest::Outcome;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kHostIP = "10.53.0.1";

// The test zone by record name, so a test can drop or change one.
std::map<std::string, std::string> fullZone() {
  // Each entry holds complete zone-file lines, so a test can erase or replace one key to break one
  // probe; the soa entry also heads the reverse zone.
  return {
      {"soa", "@ IN SOA ns hostmaster 1 3600 600 86400 300\n@ IN NS ns\nns IN A 127.0.0.1\n"},
      {"mx", "@ IN MX 10 mx.example.test.\n"},
      {"a", std::string("mx IN A ") + kHostIP + "\n"},
      {"spf", "@ IN TXT \"v=spf1 mx -all\"\n"},
      {"dkim", "mail._domainkey IN TXT \"v=DKIM1; k=rsa; p=AAAA\"\n"},
      {"dmarc", "_dmarc IN TXT \"v=DMARC1; p=quarantine\"\n"},
      {"sts", "_mta-sts.mx IN TXT \"v=STSv1; id=20261214\"\n"},
  };
}

class Onboarding : public testing::Test {
 protected:
  // The namespaces are entered once for the suite. A failure is kept as text, so each test then
  // stops in SetUp with that message.
  static void SetUpTestSuite() {
    auto entered = dns::EnterPrivateNetwork({kHostIP});
    if (!entered) entered_ = entered.error().Message();
  }

  void SetUp() override { ASSERT_EQ(entered_, "") << "private network namespace"; }

  // The reverse zone of the mail host's address comes along, with the PTR
  // record ptr when it is not empty.
  void ServeZone(const std::map<std::string, std::string>& records,
                 const std::string& ptr = "1 IN PTR mx.example.test.\n") {
    std::string text;
    for (const auto& [name, lines] : records) text += lines;
    // records.at throws when soa is missing, so a test may drop any record but that one.
    const std::string reverse = records.at("soa") + ptr;
    // The old server must release port 53 before the new one binds it.
    nsd_.reset();  // one server on port 53 at a time
    auto nsd = dns::TestNsd::StartOnPort(
        {{"example.test", text}, {"0.53.10.in-addr.arpa", reverse}}, 53);
    ASSERT_TRUE(nsd) << nsd.error().Message();
    nsd_ = std::move(*nsd);
  }

  // The five mail ports on the mail host's address; IMAPS serves a leaf for
  // the names.
  void ServePorts(const std::vector<std::string>& certNames) {
    auto ca = net::MakeTestCA("Onboarding Test CA");
    ASSERT_TRUE(ca) << ca.error().Message();
    // Half an hour past whole days, so the days left never depend on the second.
    auto leaf =
        net::MakeTestLeaf(*ca, certNames, std::chrono::hours(24 * 60) + std::chrono::minutes(30));
    ASSERT_TRUE(leaf) << leaf.error().Message();
    auto cert = net::Certificate::FromPEM(leaf->cert_pem, leaf->key_pem);
    ASSERT_TRUE(cert) << cert.error().Message();
    auto tls = net::TLSServerConfig::New(*cert);
    ASSERT_TRUE(tls) << tls.error().Message();
    // These are the five ports behind verify's reachability lines. Only 993 speaks TLS, and its
    // leaf is the certificate that the TLS line inspects.
    for (const int port : {25, 587, 465, 993, 80}) {
      auto standIn = onboard::testing::StandIn::Start(fmt::format("{}:{}", kHostIP, port),
                                                      port == 993 ? *tls : nullptr);
      ASSERT_TRUE(standIn) << port << ": " << standIn.error().Message();
      standIns_.push_back(std::move(*standIn));
    }
  }

  Outcome Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    return runner_.Run(args, std::move(env));
  }

  // The lines of the output that follow the first line starting with marker.
  static std::vector<std::string> LinesAfter(const std::string& out, const std::string& marker) {
    // The split leaves a final empty string after a trailing newline, which is why the expected
    // lists end in "".
    std::vector<std::string> lines = base::Split(out, '\n');
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(marker); });
    // A missing marker gives an empty vector, which then fails the comparison with any expected
    // list.
    if (it == lines.end()) return {};
    return std::vector<std::string>(it + 1, lines.end());
  }

  std::unique_ptr<store::Store> Open() { return runner_.OpenStore(); }
  int64_t Count(const std::string& sql) { return runner_.Count(sql); }

  // Shared by every test in the suite and written only by SetUpTestSuite.
  static inline std::string entered_;
  lumendtest::LumendRunner runner_;
  std::unique_ptr<dns::TestNsd> nsd_;
  std::vector<std::unique_ptr<onboard::testing::StandIn>> standIns_;
};

// A ready domain's verify output split into lines: five DNS probes, the MTA-STS TXT probe, five
// ports and the certificate at indices 0 to 11, then a blank line at 12, the verdict at 13 and the
// empty string left by the final newline at 14.
const std::vector<std::string> kReadyChecks = {
    "  [ok]      MX points to mx.example.test — MX: mx.example.test",
    "  [ok]      A mx.example.test resolves here — mx.example.test -> 10.53.0.1",
    "  [ok]      DKIM TXT — mail._domainkey.example.test",
    "  [ok]      SPF TXT — example.test",
    "  [ok]      DMARC TXT — _dmarc.example.test",
    "  [ok]      MTA-STS TXT — _mta-sts.mx.example.test",
    "  [ok]      MX :25 reachable — mx.example.test:25 open",
    "  [ok]      submission :587 reachable — mx.example.test:587 open",
    "  [ok]      submission :465 reachable — mx.example.test:465 open",
    "  [ok]      IMAPS :993 reachable — mx.example.test:993 open",
    "  [ok]      HTTP-01 :80 reachable — mx.example.test:80 open",
    "  [ok]      TLS cert for mx.example.test — issuer=Onboarding Test CA expires in 60 days",
    "",
    "example.test READY: DNS, ports, and TLS certificate all verify",
    "",
};

// The zone serves only mail._domainkey, so the ok DKIM line shows that verify ignored the custom
// onboarding selector.
TEST_F(Onboarding, VerifyReadyWhenEveryProbePasses) {
  ServeZone(fullZone());
  ServePorts({"mx.example.test"});
  // A custom selector at onboarding; verify still looks under the configured one.
  const Outcome onboarded =
      Run({"domain", "onboard", "example.test", "--selector", "custom", "--no-postmaster"});
  ASSERT_EQ(onboarded.code, 0) << onboarded.err;
  EXPECT_THAT(onboarded.out, HasSubstr("custom._domainkey\tTXT\tv=DKIM1; k=rsa; p="));

  // Leading and trailing spaces and capitals are normalised, so the output names example.test.
  const Outcome verified = Run({"domain", "verify", " Example.TEST "});
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
  EXPECT_EQ(base::Split(verified.out, '\n'), kReadyChecks);
}

// Mail leaves from the listen address, so verify checks that address's PTR
// (a line of its own after the twelve) and onboarding names it in the plan.
TEST_F(Onboarding, OutboundAddressAndItsPTR) {
  // Setting the listen address also sets the outbound source that gets a PTR probe and a section
  // in the plan.
  const std::vector<std::string> bound = {std::string("TOLVEN_MAIL_BIND=") + kHostIP};
  struct Case {
    const char* what;
    std::string ptr;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {"matching", "1 IN PTR mx.example.test.\n", 0,
       "  [ok]      PTR 10.53.0.1 -> mx.example.test — PTR: mx.example.test"},
      {"the provider's name", "1 IN PTR host-1.isp.test.\n", 1,
       "  [FAIL]    PTR 10.53.0.1 -> mx.example.test — PTR: host-1.isp.test (not "
       "mx.example.test)"},
      {"none", "", 1, "  [pending] PTR 10.53.0.1 -> mx.example.test — no PTR visible yet"},
  };
  ServePorts({"mx.example.test"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServeZone(fullZone(), c.ptr);
    const Outcome onboarded = Run({"domain", "onboard", "example.test", "--no-postmaster"}, bound);
    ASSERT_EQ(onboarded.code, 0) << onboarded.err;
    EXPECT_THAT(onboarded.out,
                HasSubstr("# 8. Outbound mail leaves from 10.53.0.1: its reverse DNS (PTR, set by "
                          "whoever hosts the address) must name mx.example.test\n"
                          "1.0.53.10.in-addr.arpa.\tPTR\tmx.example.test.\n"));
    EXPECT_THAT(onboarded.out, HasSubstr(c.line + "\n"));

    const Outcome verified = Run({"domain", "verify", "example.test"}, bound);
    EXPECT_EQ(verified.code, c.code) << verified.out << verified.err;
    std::vector<std::string> want = kReadyChecks;
    // The PTR line goes in at index 12, right after the twelve checks, which moves the blank line
    // and the verdict to 13 and 14; a failing case then turns the verdict at 14 into NOT READY.
    want.insert(want.begin() + 12, c.line);
    if (c.code != 0) want[14] = "example.test NOT READY: fix pending/failed items above";
    EXPECT_EQ(base::Split(verified.out, '\n'), want);
  }
  // The override names its own addresses; the kernel's choice names none.
  ServeZone(fullZone());
  const Outcome plain = Run({"domain", "verify", "example.test"});
  EXPECT_EQ(base::Split(plain.out, '\n'), kReadyChecks);
  const Outcome overridden = Run({"domain", "verify", "example.test"},
                                 {"TOLVEN_MAIL_OUTBOUND_BIND=10.53.0.9"});
  EXPECT_THAT(overridden.out, HasSubstr("PTR 10.53.0.9 -> mx.example.test — no PTR visible yet"));
  EXPECT_EQ(overridden.code, 1);
}

TEST_F(Onboarding, VerifyNotReady) {
  // drop erases a zone entry, replace and with swap one entry's text, and certNames sets the IMAPS
  // leaf's names; each case breaks exactly one probe.
  const struct {
    const char* what;
    std::string drop, replace, with;
    std::vector<std::string> certNames;
    std::string line;  // the probe line that is not ok
  } cases[] = {
      {"DMARC record missing",
       "dmarc",
       "",
       "",
       {"mx.example.test"},
       "  [pending] DMARC TXT — _dmarc.example.test not visible yet"},
      {"A record elsewhere",
       "",
       "a",
       "mx IN A 192.0.2.77\n",
       {"mx.example.test"},
       "  [FAIL]    A mx.example.test resolves here — mx.example.test -> 192.0.2.77 (not this "
       "host)"},
      {"SPF without its marker",
       "",
       "spf",
       "@ IN TXT \"mx -all\"\n",
       {"mx.example.test"},
       "  [FAIL]    SPF TXT — example.test present but wrong content"},
      {"certificate for a wildcard only",
       "",
       "",
       "",
       {"*.example.test"},
       "  [FAIL]    TLS cert for mx.example.test — SAN does not cover mx.example.test "
       "(issuer=Onboarding Test CA expires in 60 days)"},
  };
  ASSERT_EQ(Run({"domain", "add", "example.test"}).code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto zone = fullZone();
    if (!c.drop.empty()) zone.erase(c.drop);
    if (!c.replace.empty()) zone[c.replace] = c.with;
    ServeZone(zone);
    ServePorts(c.certNames);
    const Outcome run = Run({"domain", "verify", "example.test"});
    EXPECT_EQ(run.code, 1) << run.err;
    // No mail host registered: the default is announced first.
    EXPECT_TRUE(
        run.out.starts_with("note: no mail hostname registered, assuming mx.example.test\n"));
    // The bad line is matched between newlines, so it cannot pass as part of a longer line.
    EXPECT_THAT(run.out, HasSubstr("\n" + c.line + "\n"));
    EXPECT_TRUE(run.out.ends_with("\nexample.test NOT READY: fix pending/failed items above\n"))
        << run.out;
    // Stopped here because the next case's ServePorts binds the same five ports again.
    nsd_.reset();
    standIns_.clear();
  }
}

// A missing argument is a usage error (exit 2, message on stderr); an unregistered domain is a
// failure (exit 1) with nothing on stdout.
TEST_F(Onboarding, VerifyUsageAndUnknownDomain) {
  const Outcome usage = Run({"domain", "verify"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_TRUE(usage.err.ends_with("usage: lumend domain verify <domain>\n"));
  const Outcome unknown = Run({"domain", "verify", "nowhere.test"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_TRUE(unknown.err.ends_with("unknown domain (lumend domain onboard first)\n"));
  EXPECT_EQ(unknown.out, "");
}

// A DNS server that takes questions and never answers: every probe ends at
// its own limit, and the whole run stays within twelve of them.
TEST_F(Onboarding, VerifyAgainstASilentDNSServer) {
  // The mail host is registered, so verify prints no default-host note and its first line is
  // already a check.
  ASSERT_EQ(Run({"domain", "add", "example.test", "--hostname", "mx.example.test"}).code, 0);
  const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const auto start = std::chrono::steady_clock::now();
  const Outcome run = Run({"domain", "verify", "example.test"});
  const auto took = std::chrono::steady_clock::now() - start;
  close(silent);
  EXPECT_EQ(run.code, 1) << run.err;
  const std::vector<std::string> lines = base::Split(run.out, '\n');
  // Twelve failing checks, a blank line, the verdict and the trailing empty string.
  ASSERT_EQ(lines.size(), 15u) << run.out;
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_TRUE(lines[i].starts_with("  [FAIL]    ")) << lines[i];
  }
  // The MX check, first in line, shows the resolver's lookup error.
  EXPECT_THAT(lines[0], HasSubstr("— lookup: "));
  EXPECT_EQ(lines[13], "example.test NOT READY: fix pending/failed items above");
  // The probes wait side by side: about one limit of 8 seconds, not twelve.
  EXPECT_LT(took, std::chrono::seconds(2 * 8 + 15)) << run.out;
}

TEST_F(Onboarding, OnboardNewDomainThenAgain) {
  ServeZone(fullZone());
  // The leading space, the capitals, the spaces in the aliases and the empty pieces all exercise
  // normalisation: only info and support are created.
  const Outcome first = Run({"domain", "onboard", " Example.TEST", "--aliases", "info, Support,,"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::vector<std::string> lines = base::Split(first.out, '\n');
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "domain example.test registered (mx mx.example.test)");
  EXPECT_EQ(lines[1], "postmaster@example.test created (quota 1024MB)");
  const std::string head = ">>> POSTMASTER PASSWORD (shown once — store it now): ";
  ASSERT_TRUE(lines[2].starts_with(head)) << lines[2];
  const std::string password = lines[2].substr(head.size());
  // The generated password is 20 characters long.
  EXPECT_EQ(password.size(), 20u);
  EXPECT_EQ(lines[3], "alias info@example.test -> postmaster@example.test");
  EXPECT_EQ(lines[4], "alias support@example.test -> postmaster@example.test");
  EXPECT_EQ(lines[5], "");
  // The plan names this machine's one address; then the five DNS probes.
  EXPECT_THAT(first.out, HasSubstr("\n# DNS for example.test — mail via mx.example.test\n"));
  // The comment names the address that was found, while the record line keeps a placeholder for
  // the operator to fill in.
  EXPECT_THAT(first.out, HasSubstr("# 2. Mail hostname must resolve to THIS server (10.53.0.1)\n"
                                   "mx\tA\t<THIS-SERVER-IP>\n"));
  EXPECT_THAT(first.out, HasSubstr("mail._domainkey\tTXT\tv=DKIM1; k=rsa; p="));
  // With no outbound addresses, onboarding runs only the five DNS probes: no port, certificate or
  // PTR checks.
  EXPECT_EQ(LinesAfter(first.out, "--- probes (pending = DNS not visible yet, normal) ---"),
            (std::vector<std::string>{
                "  [ok]      MX points to mx.example.test — MX: mx.example.test",
                "  [ok]      A mx.example.test resolves here — mx.example.test -> 10.53.0.1",
                "  [ok]      DKIM TXT — mail._domainkey.example.test",
                "  [ok]      SPF TXT — example.test",
                "  [ok]      DMARC TXT — _dmarc.example.test",
                "",
                "next: publish the DNS above, then `systemctl restart tolven-lumend`, then "
                "`lumend domain verify example.test`",
                "",
            }));
  // The password is shown once and kept only as its hash.
  EXPECT_THAT(first.err, Not(HasSubstr(password)));
  std::ifstream db(runner_.DBPath(), std::ios::binary);
  std::stringstream bytes;
  bytes << db.rdbuf();
  EXPECT_THAT(bytes.str(), Not(HasSubstr(password)));
  // The postmaster's mailbox is laid out under the mail root as domain/local/Maildir, including
  // its new subdirectory.
  EXPECT_TRUE(
      std::filesystem::is_directory(runner_.MailDir() + "/example.test/postmaster/Maildir/new"));

  // Again, with another host name: everything is kept, nothing is made twice.
  const Outcome second = Run(
      {"domain", "onboard", "example.test", "--hostname=mail.example.test", "--aliases", "info"});
  ASSERT_EQ(second.code, 0) << second.err;
  // The blank line that ends this prefix precedes the DNS plan, so the rerun printed no created or
  // alias lines.
  EXPECT_TRUE(second.out.starts_with(
      "domain example.test already registered — continuing\n"
      "note: keeping registered mail hostname mx.example.test (flag said mail.example.test)\n"
      "postmaster@example.test already exists — keeping existing password\n"
      "alias info@example.test already exists — keeping members\n\n"))
      << second.out;
  EXPECT_THAT(second.out, Not(HasSubstr("PASSWORD")));
  // One key, one account and two groups: the rerun added nothing, and the first run's quota of
  // 1024 stands.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dkim_keys"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_accounts"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_groups"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_accounts WHERE quota_mb = 1024"), 1);
}

TEST_F(Onboarding, OnboardAliasesWithoutPostmaster) {
  ServeZone(fullZone());
  // The existing info@ account makes onboarding skip the info alias while still creating support.
  ASSERT_EQ(Run({"domain", "add", "example.test", "--hostname", "mail.other.test"}).code, 0);
  ASSERT_EQ(
      Run({"account", "add", "info@example.test"}, {"TOLVEN_MAIL_ACCOUNT_PASS=Correct-Horse-7"})
          .code,
      0);
  // --quota-mb 5 has no effect here, because --no-postmaster skips the only account that would use
  // it.
  const Outcome run = Run({"domain", "onboard", "example.test", "--no-postmaster", "--aliases",
                           "info,support", "--quota-mb", "5"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(
      run.out.starts_with("domain example.test already registered — continuing\n"
                          "alias info@example.test skipped: an account with that "
                          "address exists\n"
                          "alias support@example.test -> postmaster@example.test\n\n"))
      << run.out;
  // A mail host in another zone is written in full.
  EXPECT_THAT(run.out, HasSubstr("\nmail.other.test\tA\t<THIS-SERVER-IP>\n"));
  EXPECT_THAT(run.out, HasSubstr("\n_mta-sts.mail.other.test\tTXT\tv=STSv1; id="));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_accounts"), 1);
  auto st = Open();
  // The lookup gives a result holding an optional group; both layers must have a value before
  // Members is read.
  auto support = st->GetEmailGroup("example.test", "support");
  ASSERT_TRUE(support && support->has_value());
  EXPECT_EQ((*support)->Members, std::vector<std::string>{"postmaster@example.test"});
}

TEST_F(Onboarding, OnboardRefusesBadInputBeforeAnyWrite) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"domain", "onboard"},
       "usage: lumend domain onboard <domain> [--hostname H] [--selector S] [--quota-mb N] "
       "[--no-postmaster] [--aliases info,support]\n"},
      {{"domain", "onboard", "exa mple.test"}, "not a valid DNS domain name\n"},
      {{"domain", "onboard", "example.test", "--hostname", "mx..example.test"},
       "not a valid mail hostname\n"},
      {{"domain", "onboard", "example.test", "--aliases", "info,../etc"},
       "not a valid group address\n"},
      {{"domain", "onboard", "example.test", "--aliases", ".hidden"},
       "not a valid group address\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = Run(c.args);
    // Each case exits 2 with nothing on stdout.
    EXPECT_EQ(run.code, 2) << testing::PrintToString(c.args);
    EXPECT_TRUE(run.err.ends_with(c.err)) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // The database exists because each run opens and migrates the store before dispatch, but no
  // domain row was written, so validation came before registration.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM domains"), 0);
}

}  // namespace
