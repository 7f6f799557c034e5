/*
 * Tests DMARC policy records in two layers. parsePolicy is called directly on tag strings to check
 * defaults, case folding, tolerated spacing and fallbacks for bad values. Evaluator::LookupPolicy
 * is driven through FakeResolver, which answers TXT queries from a map of canned results or errors
 * and records every name it was asked for. The lookup tests check which TXT string is chosen,
 * which name is queried, and how a missing record differs from a failed lookup.
 */
#include "internal/dmarc/policy.h"

#include <gtest/gtest.h>

#include <map>

namespace dmarc {
namespace {

// With only the version tag present, the domain is kept exactly as passed, including its case. p
// and sp stay empty, both alignments are relaxed, pct is 100 and there are no report URIs.
TEST(DMARCParsePolicyTest, DefaultsWhenTagsAreMissing) {
  const Policy p = parsePolicy("v=DMARC1", "Example.ORG");
  EXPECT_EQ(p.Domain, "Example.ORG");
  EXPECT_EQ(p.Version, "DMARC1");
  EXPECT_EQ(p.Policy, "");
  EXPECT_EQ(p.SubdomainPolicy, "");
  EXPECT_EQ(p.AlignmentSPF, Alignment::kRelaxed);
  EXPECT_EQ(p.AlignmentDKIM, Alignment::kRelaxed);
  EXPECT_EQ(p.Percent, 100);
  EXPECT_TRUE(p.ReportURI.empty());
  EXPECT_TRUE(p.FailureReportURI.empty());
}

// Tag names and values are matched without regard to case, and blanks around '=' and ';' are
// tolerated. An empty segment (";;") and a segment without '=' are skipped. rua is split on commas
// and each URI is trimmed.
TEST(DMARCParsePolicyTest, ReadsEveryTag) {
  const Policy p = parsePolicy(
      " V=DMARC1 ; P = Quarantine ;SP=None; pct=25; aspf=S; ADKIM=s; fo=1; "
      "rua=mailto:a@example.org , mailto:b@example.net; ruf = mailto:f@example.org;;noequals",
      "example.org");
  EXPECT_EQ(p.Policy, "quarantine");
  EXPECT_EQ(p.SubdomainPolicy, "none");
  EXPECT_EQ(p.Percent, 25);
  EXPECT_EQ(p.AlignmentSPF, Alignment::kStrict);
  EXPECT_EQ(p.AlignmentDKIM, Alignment::kStrict);
  EXPECT_EQ(p.ReportURI,
            (std::vector<std::string>{"mailto:a@example.org", "mailto:b@example.net"}));
  EXPECT_EQ(p.FailureReportURI, std::vector<std::string>{"mailto:f@example.org"});
}

// sp takes the value of p when it is absent, and also when it is present but empty.
TEST(DMARCParsePolicyTest, SubdomainPolicyFollowsPolicy) {
  const Policy p = parsePolicy("v=DMARC1; p=REJECT", "example.org");
  EXPECT_EQ(p.Policy, "reject");
  EXPECT_EQ(p.SubdomainPolicy, "reject");
  EXPECT_EQ(parsePolicy("v=DMARC1; p=reject; sp=", "x").SubdomainPolicy, "reject");
}

TEST(DMARCParsePolicyTest, PercentAndAlignmentValues) {
  struct Case {
    std::string tags;
    int percent;
    Alignment aspf;
  };
  // pct values above 100, negative, non-numeric or too large for an int all fall back to 100.
  // Leading digits are still taken, so "50abc" gives 50. aspf is strict only for "s" in either
  // case; "strict" falls back to relaxed.
  const std::vector<Case> cases = {
      {"pct=150", 100, Alignment::kRelaxed},         {"pct=-5", 100, Alignment::kRelaxed},
      {"pct=abc", 100, Alignment::kRelaxed},         {"pct=0", 0, Alignment::kRelaxed},
      {"pct=100", 100, Alignment::kRelaxed},         {"pct=50abc", 50, Alignment::kRelaxed},
      {"pct=99999999999", 100, Alignment::kRelaxed}, {"aspf=S", 100, Alignment::kStrict},
      {"aspf=x", 100, Alignment::kRelaxed},          {"aspf=strict", 100, Alignment::kRelaxed},
  };
  for (const Case& c : cases) {
    const Policy p = parsePolicy("v=DMARC1; p=none; " + c.tags, "example.org");
    EXPECT_EQ(p.Percent, c.percent) << c.tags;
    EXPECT_EQ(p.AlignmentSPF, c.aspf) << c.tags;
  }
}

// Serves TXT answers from the answers map and appends each queried name to asked, so tests can
// check the exact query.
class FakeResolver : public Resolver {
 public:
  std::map<std::string, base::Result<std::vector<std::string>>> answers;
  // Mutable because LookupTXT is const but must still record each query.
  mutable std::vector<std::string> asked;

  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   std::string_view name) const override {
    asked.emplace_back(name);
    auto it = answers.find(std::string(name));
    // A name with no entry fails with kNotFound, and its message carries the queried name.
    if (it == answers.end()) {
      return base::Fail(fmt::format("lookup {}: no such host", name), base::ErrorKind::kNotFound);
    }
    return it->second;
  }
};

// "v=spf1" and the too-short "v=DMARC" are skipped. The padded lowercase "v=dmarc1" string is
// accepted after trimming, and the later DMARC1 string is ignored. The query goes to "_dmarc."
// plus the lowercased domain, while Policy.Domain keeps the caller's case.
TEST(DMARCLookupPolicyTest, FindsFirstDMARCString) {
  auto dns = std::make_shared<FakeResolver>();
  dns->answers["_dmarc.example.org"] = std::vector<std::string>{
      "v=spf1 -all", "v=DMARC", "  v=dmarc1; p=reject  ", "v=DMARC1; p=none"};
  Evaluator evaluator(dns);
  auto got = evaluator.LookupPolicy(base::Context::Background(), "Example.Org");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Policy, "reject");
  EXPECT_EQ((*got)->Domain, "Example.Org");
  EXPECT_EQ(dns->asked, std::vector<std::string>{"_dmarc.example.org"});
}

// "v=DMARC10" is accepted because only the leading "v=DMARC1" is compared.
TEST(DMARCLookupPolicyTest, VersionIsAPrefixMatch) {
  auto dns = std::make_shared<FakeResolver>();
  dns->answers["_dmarc.example.org"] = std::vector<std::string>{"v=DMARC10; p=quarantine"};
  auto got = Evaluator(dns).LookupPolicy(base::Context::Background(), "example.org");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Policy, "quarantine");
}

// TXT strings with no DMARC record give success with an empty optional, not an error. An empty
// domain fails before any query is made. Resolver failures are prefixed with "dmarc dns: " and
// keep their error kind.
TEST(DMARCLookupPolicyTest, NoRecordAndErrors) {
  auto dns = std::make_shared<FakeResolver>();
  dns->answers["_dmarc.plain.example"] = std::vector<std::string>{"hello", "v=spf1 -all"};
  dns->answers["_dmarc.slow.example"] =
      base::Fail("lookup _dmarc.slow.example: i/o timeout", base::ErrorKind::kTimeout);
  Evaluator evaluator(dns);
  const auto ctx = base::Context::Background();

  auto none = evaluator.LookupPolicy(ctx, "plain.example");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto empty = evaluator.LookupPolicy(ctx, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty domain");

  auto missing = evaluator.LookupPolicy(ctx, "gone.example");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "dmarc dns: lookup _dmarc.gone.example: no such host");
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));

  auto slow = evaluator.LookupPolicy(ctx, "slow.example");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(), "dmarc dns: lookup _dmarc.slow.example: i/o timeout");
}

}  // namespace
}  // namespace dmarc
