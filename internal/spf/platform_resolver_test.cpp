// The checker over the system resolver against a private nsd: real answers,
// multi-string TXT records, MX targets as absolute names, NXDOMAIN.
#include "internal/spf/platform_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "internal/dns/test_nsd.h"

namespace spf {
namespace {

// Parses the text as IPv4 into four bytes, or otherwise as IPv6 into sixteen; text that is neither
// fails the current test.
std::vector<uint8_t> ClientIP(const std::string& text) {
  std::vector<uint8_t> out(16);
  if (inet_pton(AF_INET, text.c_str(), out.data()) == 1) {
    out.resize(4);
    return out;
  }
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), out.data()), 1) << text;
  return out;
}

// The SPF record is split into two quoted strings, which the checker must join with no separator
// to get the text in record below. A TXT record without "v=spf1" sits beside it and must be passed
// over. mx1 has only an A record and mx2 only an AAAA record.
TEST(SPFPlatformResolverTest, ChecksAgainstRealDNS) {
  const std::string zone =
      "@     IN SOA ns admin 1 3600 600 86400 300\n"
      "@     IN NS ns\n"
      "ns    IN A 127.0.0.1\n"
      "@     IN TXT \"google-site-verification=abc\"\n"
      "@     IN TXT \"v=spf1 \" \"mx a:web.example.test include:inc.example.test -all\"\n"
      "@     IN MX 10 mx1\n"
      "@     IN MX 20 mx2\n"
      "mx1   IN A 192.0.2.10\n"
      "mx2   IN AAAA 2001:db8::20\n"
      "web   IN A 192.0.2.30\n"
      "inc   IN TXT \"v=spf1 ip4:198.51.100.0/24 -all\"\n"
      "plain IN TXT \"just text\"\n";
  auto nsd = dns::TestNsd::Start({{"example.test", zone}});
  ASSERT_TRUE(nsd) << nsd.error().Message();
  auto system = dns::SystemResolver::ForServers({(*nsd)->Address()});
  ASSERT_TRUE(system) << system.error().Message();
  const auto resolver = std::make_shared<PlatformResolver>(*system);

  struct Case {
    std::string client, sender, result, detail;
  };
  const std::string record = "v=spf1 mx a:web.example.test include:inc.example.test -all";
  const std::vector<Case> cases = {
      {"192.0.2.10", "a@example.test", "pass", record},    // first MX
      {"2001:db8::20", "a@example.test", "pass", record},  // second MX, IPv6
      {"192.0.2.30", "a@Example.Test", "pass", record},    // a:
      {"198.51.100.7", "a@example.test", "pass", record},  // include:
      {"203.0.113.1", "a@example.test", "fail", record},
      {"203.0.113.1", "a@plain.example.test", "none", "no v=spf1 record"},
      {"203.0.113.1", "a@missing.example.test", "temperror", ""},
  };
  for (const Case& c : cases) {
    // Each case gets its own Checker over the one shared resolver.
    Checker checker(resolver);
    const Outcome got =
        checker.Check(base::Context::Background().WithTimeout(std::chrono::seconds(10)),
                      ClientIP(c.client), c.sender, "helo.example");
    EXPECT_EQ(VerdictText(got.result), c.result)
        << c.client << " " << c.sender << ": " << got.detail;
    // A temperror's detail comes from the failed lookup, so it is checked only by its prefix;
    // every other case must match exactly.
    if (c.result == "temperror") {
      EXPECT_TRUE(got.detail.starts_with("dns: lookup missing.example.test")) << got.detail;
    } else {
      EXPECT_EQ(got.detail, c.detail);
    }
  }
}

}  // namespace
}  // namespace spf
