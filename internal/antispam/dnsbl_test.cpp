/*
 * Tests CheckDNSBL through FakeLookup, an in-memory HostLookup that records every queried name and
 * the time left on its context. One further test runs against a real name server started from a
 * zone text. The address ranges of RoutableForDNSBL are tested too. IP() turns address text into
 * the 4-byte, 16-byte or empty span the functions take.
 */
#include "internal/antispam/dnsbl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/dns/test_nsd.h"

namespace antispam {
namespace {

std::vector<uint8_t> IP(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not guarantee.
  const std::string owned(text);
  std::vector<uint8_t> out(16);
  if (inet_pton(AF_INET, owned.c_str(), out.data()) == 1) {
    out.resize(4);
    return out;
  }
  if (inet_pton(AF_INET6, owned.c_str(), out.data()) == 1) return out;
  return {};
}

// A lookup over fixed answers that records what it was asked and how long
// it was given.
struct FakeLookup {
  // Any name missing from this map fails with kNotFound, the usual "not listed" reply.
  std::map<std::string, base::Result<std::vector<std::string>>> answers;
  std::vector<std::string> asked;
  std::vector<base::Context::Clock::duration> budgets;

  HostLookup Func() {
    // The lambda captures this, so the FakeLookup must outlive every CheckDNSBL call that uses the
    // function.
    return [this](const base::Context& ctx, std::string_view name) {
      asked.emplace_back(name);
      // Records the budget CheckDNSBL gave this query, which the five-second test checks.
      budgets.push_back(ctx.Remaining());
      auto it = answers.find(std::string(name));
      if (it == answers.end()) {
        return base::Result<std::vector<std::string>>(
            base::Fail(fmt::format("lookup {}: no such host", name), base::ErrorKind::kNotFound));
      }
      return it->second;
    };
  }
};

TEST(CheckDNSBLTest, QueriesReversedAddressInEachNonEmptyZone) {
  FakeLookup dns;
  // Only the first zone survives trimming, and it is lower-cased both in the query name and in the
  // result. It has no stored answer, so it ends up unlisted.
  const auto got = CheckDNSBL(base::Context::Background(), dns.Func(), IP("192.0.2.1"),
                              {"  Zen.Example.ORG ", "", "  "});
  EXPECT_EQ(dns.asked, std::vector<std::string>{"1.2.0.192.zen.example.org"});
  EXPECT_EQ(got, (std::vector<DNSBLResult>{{"zen.example.org", false, ""}}));
}

TEST(CheckDNSBLTest, MappedClientCountsAsIPv4) {
  FakeLookup dns;
  CheckDNSBL(base::Context::Background(), dns.Func(), IP("::ffff:198.51.100.7"), {"bl.example"});
  EXPECT_EQ(dns.asked, std::vector<std::string>{"7.100.51.198.bl.example"});
}

TEST(CheckDNSBLTest, IPv6AndAbsentClientsAreNotQueried) {
  FakeLookup dns;
  EXPECT_TRUE(CheckDNSBL(base::Context::Background(), dns.Func(), IP("2001:db8::1"), {"bl.example"})
                  .empty());
  // An empty span is the absent client.
  EXPECT_TRUE(CheckDNSBL(base::Context::Background(), dns.Func(), {}, {"bl.example"}).empty());
  EXPECT_TRUE(dns.asked.empty());
}

TEST(CheckDNSBLTest, AnswerRules) {
  struct Case {
    std::vector<std::string> answers;
    bool listed;
    std::string code;
  };
  // Rows in order: both ignored codes give no listing; .11 is skipped and then .2 lists; a
  // non-loopback answer does not list; unparsable text is skipped and the first listing wins with
  // its spaces kept in Code; ::1 lists; mapped answers follow the IPv4 rule; an empty answer set
  // does not list.
  const std::vector<Case> cases = {
      {{"127.0.0.10", "127.0.0.11"}, false, ""},
      {{"127.0.0.11", "127.0.0.2"}, true, "127.0.0.2"},
      {{"192.0.2.7"}, false, ""},
      {{"not an address", " 127.0.0.4 ", "127.0.0.2"}, true, " 127.0.0.4 "},
      {{"::1"}, true, "::1"},
      {{"::ffff:127.0.0.3"}, true, "::ffff:127.0.0.3"},
      {{"::ffff:127.0.0.10"}, false, ""},
      {{"127.255.1.2"}, true, "127.255.1.2"},
      {{}, false, ""},
  };
  for (const Case& c : cases) {
    FakeLookup dns;
    // The client is fixed, so every row answers under the same query name.
    dns.answers["1.2.0.192.bl.example"] = c.answers;
    const auto got =
        CheckDNSBL(base::Context::Background(), dns.Func(), IP("192.0.2.1"), {"bl.example"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (DNSBLResult{"bl.example", c.listed, c.code}))
        << testing::PrintToString(c.answers);
  }
}

TEST(CheckDNSBLTest, EveryZoneAskedAndErrorsMeanNotListed) {
  FakeLookup dns;
  dns.answers["1.2.0.192.first.example"] = std::vector<std::string>{"127.0.0.2"};
  dns.answers["1.2.0.192.broken.example"] =
      base::Fail("lookup 1.2.0.192.broken.example: i/o timeout", base::ErrorKind::kTimeout);
  dns.answers["1.2.0.192.third.example"] = std::vector<std::string>{"127.0.0.4"};
  // broken.example fails with a timeout and missing.example is absent from the map. Both stay
  // unlisted, and third.example after them is still asked.
  const auto got =
      CheckDNSBL(base::Context::Background(), dns.Func(), IP("192.0.2.1"),
                 {"first.example", "broken.example", "missing.example", "third.example"});
  EXPECT_EQ(got, (std::vector<DNSBLResult>{{"first.example", true, "127.0.0.2"},
                                           {"broken.example", false, ""},
                                           {"missing.example", false, ""},
                                           {"third.example", true, "127.0.0.4"}}));
}

TEST(CheckDNSBLTest, EachQueryGetsAtMostFiveSecondsWithinTheCaller) {
  using std::chrono::seconds;
  FakeLookup dns;
  CheckDNSBL(base::Context::Background(), dns.Func(), IP("192.0.2.1"), {"a.example"});
  CheckDNSBL(base::Context::Background().WithTimeout(seconds(2)), dns.Func(), IP("192.0.2.1"),
             {"b.example"});
  ASSERT_EQ(dns.budgets.size(), 2u);
  // With no caller deadline, the budget is about five seconds; the lower bound at four seconds
  // rules out a near-zero budget.
  EXPECT_LE(dns.budgets[0], seconds(5));
  EXPECT_GT(dns.budgets[0], seconds(4));
  // The caller's two seconds cap the five-second per-query limit.
  EXPECT_LE(dns.budgets[1], seconds(2));
}

TEST(CheckDNSBLTest, AgainstRealDNS) {
  // A blocklist zone as operators publish one: listed addresses answer with
  // 127.0.0.x, everything else does not exist.
  const std::string zone =
      "@          IN SOA ns admin 1 3600 600 86400 300\n"
      "@          IN NS ns\n"
      "ns         IN A 127.0.0.1\n"
      "1.2.0.192  IN A 127.0.0.2\n"
      "1.2.0.192  IN TXT \"listed for testing\"\n"
      "2.2.0.192  IN A 127.0.0.10\n";
  auto nsd = dns::TestNsd::Start({{"bl.test", zone}});
  ASSERT_TRUE(nsd) << nsd.error().Message();
  auto system = dns::SystemResolver::ForServers({(*nsd)->Address()});
  ASSERT_TRUE(system) << system.error().Message();
  const HostLookup lookup = HostLookupOver(*system);
  const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(15));

  // The zone is written "BL.test" and comes back lower-cased.
  EXPECT_EQ(CheckDNSBL(ctx, lookup, IP("192.0.2.1"), {"BL.test"}),
            (std::vector<DNSBLResult>{{"bl.test", true, "127.0.0.2"}}));
  EXPECT_EQ(CheckDNSBL(ctx, lookup, IP("192.0.2.2"), {"bl.test"}),
            (std::vector<DNSBLResult>{{"bl.test", false, ""}}));
  EXPECT_EQ(CheckDNSBL(ctx, lookup, IP("192.0.2.3"), {"bl.test"}),
            (std::vector<DNSBLResult>{{"bl.test", false, ""}}));
}

TEST(RoutableForDNSBLTest, Ranges) {
  const std::vector<std::string> not_routable = {
      "10.1.2.3",  "100.64.0.1",     "100.127.255.255", "169.254.1.1",
      "127.0.0.1", "172.16.0.1",     "172.31.255.255",  "192.168.1.1",
      "::1",       "fe80::1",        "febf::1",         "fc00::1",
      "fdff::1",   "::ffff:10.0.0.1"};
  for (const auto& a : not_routable) EXPECT_FALSE(RoutableForDNSBL(IP(a))) << a;
  EXPECT_FALSE(RoutableForDNSBL({}));

  // Just outside each range: 100.63 and 100.128, 172.15 and 172.32, and fec0::, which lies past
  // fe80::/10.
  const std::vector<std::string> routable = {"100.128.0.1",    "100.63.255.255",  "172.32.0.1",
                                             "172.15.255.255", "192.0.2.1",       "2001:db8::1",
                                             "fec0::1",        "::ffff:192.0.2.1"};
  for (const auto& a : routable) EXPECT_TRUE(RoutableForDNSBL(IP(a))) << a;
}

}  // namespace
}  // namespace antispam
