// Policy lookup over the system resolver against a private nsd.
#include <gtest/gtest.h>

#include "internal/dmarc/policy.h"
#include "internal/dns/test_nsd.h"
#include "internal/dns/txt_over.h"

namespace dmarc {
namespace {

TEST(DMARCPlatformResolverTest, LooksUpPoliciesInRealDNS) {
  // A second TXT record without the DMARC tag sits beside the real one. The real record is split
  // over two strings, which the lookup joins before the tag is checked.
  const std::string zone =
      "@            IN SOA ns admin 1 3600 600 86400 300\n"
      "@            IN NS ns\n"
      "ns           IN A 127.0.0.1\n"
      "_dmarc       IN TXT \"v=spf1 -all\"\n"
      "_dmarc       IN TXT \"v=DMARC1; p=quarantine; \" \"rua=mailto:agg@example.test\"\n"
      "_dmarc.plain IN TXT \"hello\"\n";
  auto nsd = dns::TestNsd::Start({{"example.test", zone}});
  ASSERT_TRUE(nsd) << nsd.error().Message();
  auto system = dns::SystemResolver::ForServers({(*nsd)->Address()});
  ASSERT_TRUE(system) << system.error().Message();
  const Evaluator evaluator(std::make_shared<dns::TXTOver<Resolver>>(*system));
  const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));

  // Mixed case still finds the record, since the query name is lowercased.
  auto found = evaluator.LookupPolicy(ctx, "Example.Test");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Policy, "quarantine");
  EXPECT_EQ((*found)->ReportURI, std::vector<std::string>{"mailto:agg@example.test"});

  // A TXT record that is not a DMARC record gives an empty result, not an error.
  auto none = evaluator.LookupPolicy(ctx, "plain.example.test");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // A name with no records at all is an error under the "dmarc dns" prefix, and it keeps its
  // not-found kind.
  auto missing = evaluator.LookupPolicy(ctx, "missing.example.test");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().Message().starts_with("dmarc dns: lookup _dmarc.missing.example.test"))
      << missing.error().Message();
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace dmarc
