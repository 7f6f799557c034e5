// The probes over fake lookups, and the port and certificate probes over
// real stand-in listeners on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/net/testcert.h"
#include "internal/onboard/onboard.h"
#include "internal/onboard/standin_for_test.h"

namespace onboard {
namespace {

using Texts = std::vector<std::string>;
using Answer = base::Result<Texts>;

// A failure of kind kNotFound, which the cases expect to read as "pending" like an empty answer;
// the kindless serverFailure below reads as "fail", with its message after "lookup: ".
base::Result<Texts> notFound() { return base::Fail("no such host", base::ErrorKind::kNotFound); }
base::Result<Texts> serverFailure() { return base::Fail("server failure"); }

// A prober whose lookups all give the one answer.
Prober answering(Answer answer, Texts localIPs = {"192.0.2.1", "2001:db8::1"}) {
  Prober p;
  // Every lookup is this one lambda holding its own copy of the answer, so each call returns it
  // again whatever is asked; LocalIPs gives the addresses CheckAHere treats as this host, one IPv4
  // and one IPv6 by default.
  auto lookup = [answer](const base::Context&, std::string_view) { return answer; };
  p.LookupMX = p.LookupHost = p.LookupTXT = p.LookupPTR = lookup;
  p.LocalIPs = [localIPs] { return localIPs; };
  return p;
}

// One table row: the answer every lookup gives, and the status and detail the probe must report;
// what labels failed expectations.
struct Case {
  const char* what;
  Answer answer;
  std::string status, detail;
};

void expectCheck(const Check& got, const std::string& name, const Case& c) {
  EXPECT_EQ(got.Name, name) << c.what;
  EXPECT_EQ(got.Status, c.status) << c.what;
  EXPECT_EQ(got.Detail, c.detail) << c.what;
}

// The cases expect a match regardless of letter case or a trailing dot, targets listed as given
// and joined by ", ", and "pending" rather than "fail" when only other hosts are named.
TEST(ProbesTest, CheckMX) {
  const Case cases[] = {
      {"not found", notFound(), "pending", "no MX visible yet"},
      {"no targets", Texts{}, "pending", "no MX visible yet"},
      {"failure", serverFailure(), "fail", "lookup: server failure"},
      {"ours among others", Texts{"backup.other.test", "MX.Example.test."}, "ok",
       "MX: backup.other.test, MX.Example.test."},
      {"elsewhere only", Texts{"mx.other.test"}, "pending", "MX: mx.other.test"},
  };
  for (const Case& c : cases) {
    expectCheck(answering(c.answer).CheckMX("example.test", "mx.example.test"),
                "MX points to mx.example.test", c);
  }
}

// A padded entry still matches and a longer IPv6 spelling equals the local address, so the cases
// expect addresses trimmed and compared as parsed values; an unparsable entry only joins the list
// in the failure detail.
TEST(ProbesTest, CheckAHere) {
  const Case cases[] = {
      {"not found", notFound(), "pending", "no A record visible yet"},
      {"no addresses", Texts{}, "pending", "no A record visible yet"},
      {"failure", serverFailure(), "fail", "lookup: server failure"},
      {"second address is ours", Texts{"198.51.100.7", " 192.0.2.1 "}, "ok",
       "mx.example.test -> 192.0.2.1"},
      {"IPv6 in another spelling", Texts{"2001:0db8:0:0::1"}, "ok",
       "mx.example.test -> 2001:0db8:0:0::1"},
      {"behind address translation", Texts{"203.0.113.5", "garbage"}, "fail",
       "mx.example.test -> 203.0.113.5, garbage (not this host)"},
  };
  for (const Case& c : cases) {
    expectCheck(answering(c.answer).CheckAHere("mx.example.test"),
                "A mx.example.test resolves here", c);
  }
}

// The marker counts in any record and any case; records without it fail, no records stays pending,
// and the ok detail is just the name asked.
TEST(ProbesTest, CheckTXT) {
  const Case cases[] = {
      {"not found", notFound(), "pending", "example.test not visible yet"},
      {"no strings", Texts{}, "pending", "example.test not visible yet"},
      {"failure", serverFailure(), "fail", "lookup: server failure"},
      {"marker in any case among records", Texts{"google-site=x", "V=SPF1 mx -all"}, "ok",
       "example.test"},
      {"marker missing", Texts{"mx -all"}, "fail", "example.test present but wrong content"},
  };
  for (const Case& c : cases) {
    expectCheck(answering(c.answer).CheckTXT("SPF TXT", "example.test", "v=spf1"), "SPF TXT", c);
  }
  // Without an expected text any record will do.
  EXPECT_EQ(answering(Texts{"anything"}).CheckTXT("n", "x.test", "").Status, "ok");
}

// As with MX, case, a trailing dot and other names don't prevent a match; a failure names the host
// that was wanted.
TEST(ProbesTest, CheckPTR) {
  const Case cases[] = {
      {"not found", notFound(), "pending", "no PTR visible yet"},
      {"no names", Texts{}, "pending", "no PTR visible yet"},
      {"failure", serverFailure(), "fail", "lookup: server failure"},
      {"ours in another case", Texts{"MX.Example.test."}, "ok", "PTR: MX.Example.test."},
      {"ours among others", Texts{"host-7.isp.test", "mx.example.test"}, "ok",
       "PTR: host-7.isp.test, mx.example.test"},
      {"the provider's name", Texts{"192-0-2-1.isp.test"}, "fail",
       "PTR: 192-0-2-1.isp.test (not mx.example.test)"},
  };
  for (const Case& c : cases) {
    expectCheck(answering(c.answer).CheckPTR("192.0.2.1", "mx.example.test"),
                "PTR 192.0.2.1 -> mx.example.test", c);
  }
  // The lookup is asked about the address itself.
  Prober p = answering(Texts{});
  std::string asked;
  // Captures what the lookup receives: the probe must pass the address text unchanged, not a
  // reverse-lookup name.
  p.LookupPTR = [&asked](const base::Context&, std::string_view ip) -> Answer {
    asked = ip;
    return Texts{"mx.example.test"};
  };
  EXPECT_EQ(p.CheckPTR("2001:db8::25", "mx.example.test").Status, "ok");
  EXPECT_EQ(asked, "2001:db8::25");
}

TEST(ProbesTest, EachProbeEndsAtItsLimit) {
  Prober p = answering(Texts{});
  // Each lookup's Remaining() is collected here, so the expired limit and the fresh ones can be
  // checked afterwards.
  std::vector<base::Context::Clock::duration> given;
  p.LookupTXT = [&given](const base::Context& ctx, std::string_view) -> Answer {
    given.push_back(ctx.Remaining());
    // A server that never answers: the lookup ends with the context.
    std::this_thread::sleep_until(ctx.Deadline());
    return base::Fail(*ctx.Err());
  };
  // 20 ms keeps the never-answering lookup short; the probe must end with the context and report
  // it as a failure.
  p.Timeout = std::chrono::milliseconds(20);
  const Check check = p.CheckTXT("DMARC TXT", "_dmarc.example.test", "v=DMARC1");
  EXPECT_EQ(check.Status, "fail");
  EXPECT_EQ(check.Detail, "lookup: context deadline exceeded");

  // Zero means the default of 8 seconds, each probe with a fresh limit.
  p.Timeout = std::chrono::milliseconds(0);
  p.LookupTXT = [&given](const base::Context& ctx, std::string_view) -> Answer {
    given.push_back(ctx.Remaining());
    return Texts{"v=DMARC1"};
  };
  for (int i = 0; i < 2; ++i) (void)p.CheckTXT("DMARC TXT", "_dmarc.example.test", "v=DMARC1");
  // One entry from the 20 ms probe and one from each of the two runs; index 0 is skipped below.
  ASSERT_EQ(given.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    // More than 7 s left shows each lookup began with nearly the full default.
    EXPECT_GT(given[i], std::chrono::seconds(7));
    EXPECT_LE(given[i], std::chrono::seconds(8));
  }
}

TEST(ProbesTest, RunProbesRunsSideBySideAndKeepsTheOrder) {
  // Every probe waits until all of them have started: run one after another,
  // the first would wait out its limit and report that it ran alone.
  constexpr int kProbes = 12;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::vector<std::function<Check()>> probes;
  for (int i = 0; i < kProbes; ++i) {
    // i is copied into each probe, which names its check by index, so the result order can be
    // checked against the probe order.
    probes.emplace_back([&, i] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      // With a predicate, wait_for returns its value, so together is false only after 10 s without
      // all started; the lock is released while waiting, letting the others count themselves in.
      const bool together =
          cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == kProbes; });
      return Check{std::to_string(i), together ? "ok" : "fail", ""};
    });
  }
  const std::vector<Check> checks = RunProbes(probes);
  ASSERT_EQ(checks.size(), static_cast<size_t>(kProbes));
  for (int i = 0; i < kProbes; ++i) {
    EXPECT_EQ(checks[i].Name, std::to_string(i));
    EXPECT_EQ(checks[i].Status, "ok") << "probe " << i << " did not run beside the others";
  }
}

// Each test gets a fresh CA, whose name reappears as the issuer in the expected details, and the
// default prober.
class NetworkProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = net::MakeTestCA("Probe Test CA");
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = *ca;
    // The real dialers; only the addresses are the stand-ins' own.
    p_ = DefaultProber();
  }

  // A TLS stand-in on loopback serving a leaf for the names.
  std::unique_ptr<testing::StandIn> ServeLeaf(const std::vector<std::string>& names,
                                              std::chrono::seconds validFor) {
    auto leaf = net::MakeTestLeaf(ca_, names, validFor);
    EXPECT_TRUE(leaf) << leaf.error().Message();
    auto cert = net::Certificate::FromPEM(leaf->cert_pem, leaf->key_pem);
    EXPECT_TRUE(cert) << cert.error().Message();
    auto config = net::TLSServerConfig::New(*cert);
    EXPECT_TRUE(config) << config.error().Message();
    auto standIn = testing::StandIn::Start("127.0.0.1:0", *config);
    EXPECT_TRUE(standIn) << standIn.error().Message();
    // The failures are EXPECTs because gtest's ASSERT cannot be used in a function returning a
    // value; a null result makes the caller's ASSERT_TRUE stop.
    return standIn ? std::move(*standIn) : nullptr;
  }

  net::TestCertificate ca_;
  Prober p_;
};

TEST_F(NetworkProbes, CheckPort) {
  auto open = testing::StandIn::Start("127.0.0.1:0");
  ASSERT_TRUE(open);
  const int port = (*open)->Port();
  const Check ok = p_.CheckPort("127.0.0.1", port, "MX :25 reachable");
  EXPECT_EQ(ok.Name, "MX :25 reachable");
  EXPECT_EQ(ok.Status, "ok");
  EXPECT_EQ(ok.Detail, "127.0.0.1:" + std::to_string(port) + " open");

  // Destroying the StandIn closes its listener, so the same port now refuses connections.
  open->reset();  // nobody listens there any more
  const Check closed = p_.CheckPort("127.0.0.1", port, "IMAPS :993 reachable");
  EXPECT_EQ(closed.Status, "fail");
  EXPECT_TRUE(closed.Detail.starts_with("127.0.0.1:" + std::to_string(port) + ": "))
      << closed.Detail;
}

TEST_F(NetworkProbes, CheckTLSLeaf) {
  // Half an hour off the whole day, so the days come out the same
  // whatever second the leaf is made in.
  constexpr std::chrono::seconds kHalfHour(1800);
  // Worked through: 30 days and half an hour left reads as 30 days, half an hour past as 0, three
  // and a half days past as -3; other names plus the host in another case cover it, a lone
  // wildcard does not.
  const struct {
    const char* what;
    std::vector<std::string> names;
    std::chrono::seconds validFor;
    std::string status, detail;
  } cases[] = {
      {"covering",
       {"other.test", "MX.example.test"},
       std::chrono::hours(24 * 30) + kHalfHour,
       "ok",
       "issuer=Probe Test CA expires in 30 days"},
      {"wildcard only",
       {"*.example.test"},
       std::chrono::hours(24 * 30) + kHalfHour,
       "fail",
       "SAN does not cover mx.example.test (issuer=Probe Test CA expires in 30 days)"},
      {"expired within the last hour",
       {"mx.example.test"},
       -kHalfHour,
       "fail",
       "expired issuer=Probe Test CA expires in 0 days"},
      {"expired days ago",
       {"mx.example.test"},
       std::chrono::hours(-24 * 3) - kHalfHour,
       "fail",
       "expired issuer=Probe Test CA expires in -3 days"},
  };
  for (const auto& c : cases) {
    auto standIn = ServeLeaf(c.names, c.validFor);
    ASSERT_TRUE(standIn);
    // The stand-in answers on loopback; the probe sends the mail host name.
    Prober p = p_;
    const int port = standIn->Port();
    // Checks the probe dials the mail host name with the port, then connects to loopback with the
    // same server name, so the leaf is still judged against mx.example.test through p_'s real
    // dialer.
    p.TLSDial = [&](const base::Context& ctx, std::string_view address,
                    std::string_view serverName) {
      EXPECT_EQ(address, "mx.example.test:" + std::to_string(port));
      return p_.TLSDial(ctx, "127.0.0.1:" + std::to_string(port), serverName);
    };
    const Check check = p.CheckTLSLeaf("mx.example.test", port);
    EXPECT_EQ(check.Name, "TLS cert for mx.example.test") << c.what;
    EXPECT_EQ(check.Status, c.status) << c.what;
    EXPECT_EQ(check.Detail, c.detail) << c.what;
  }

  // Nothing listening: the dial error is the detail.
  auto gone = testing::StandIn::Start("127.0.0.1:0");
  ASSERT_TRUE(gone);
  const int port = (*gone)->Port();
  gone->reset();
  // The reset just freed this port, so the dial fails and its error becomes the detail.
  const Check refused = p_.CheckTLSLeaf("127.0.0.1", port);
  EXPECT_EQ(refused.Status, "fail");
  EXPECT_FALSE(refused.Detail.empty());
}

}  // namespace
}  // namespace onboard
