/*
 * Checks the DMARC alignment functions against fixed inputs and the exact result text and detail
 * string each should give. A parameterized suite drives Evaluate: each EvalCase holds the From
 * domain, SPF verdict and domain, policy and DKIM signatures, and the expected verdict text and
 * detail. The cases cover a missing policy, strict versus relaxed alignment for SPF and DKIM, case
 * in domains, which signature gets named, and how temperror ranks against pass and fail. Separate
 * tests pin down hasSameOrganizationalDomain, the loose ExtractFromDomain and the strict
 * one-author ParseFromDomain.
 */
#include "internal/dmarc/align.h"

#include <gtest/gtest.h>

#include <vector>

namespace dmarc {
namespace {

// Builds a DKIM result in which only the domain and verdict vary; selector and algorithm are fixed
// because no case depends on them.
dkim::VerificationResult Sig(std::string domain, dkim::Verdict result) {
  dkim::VerificationResult r;
  r.Domain = std::move(domain);
  r.Selector = "sel";
  r.Algorithm = "rsa-sha256";
  r.Result = result;
  return r;
}

// Parses a DMARC record text with "example.org" as the second argument to parsePolicy; an
// unparseable record gives whatever parsePolicy returns, which the cases then pass to Evaluate
// unchanged.
std::optional<Policy> PolicyFrom(std::string_view record) {
  return parsePolicy(record, "example.org");
}

// One row of the Evaluate table. want_result is compared with VerdictText of the verdict, so it is
// the lower-case text ("pass", "fail", "none", "temperror"). want_detail must match byte for byte,
// so it fixes the detail format Evaluate has to keep.
struct EvalCase {
  std::string name;
  std::string from;
  spf::Verdict spf_result;
  std::string spf_domain;
  std::optional<Policy> policy;
  std::vector<dkim::VerificationResult> dkim;
  std::string want_result;
  std::string want_detail;
};

// gtest calls this to print a parameter in failure output; printing only the name keeps messages
// short and points straight at the failing row.
void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.name; }

class DMARCEvaluateTest : public testing::TestWithParam<EvalCase> {};

// Both the verdict and the detail are checked, so changing the detail wording breaks every case
// even when the verdict stays right.
TEST_P(DMARCEvaluateTest, GivesResultAndDetail) {
  const EvalCase& c = GetParam();
  const Evaluation got = Evaluate(c.from, c.spf_result, c.spf_domain, c.policy, c.dkim);
  EXPECT_EQ(VerdictText(got.result), c.want_result);
  EXPECT_EQ(got.detail, c.want_detail);
}

// Built once during static initialization and shared by the cases that only need p=reject with
// default (relaxed) alignment.
const auto kReject = PolicyFrom("v=DMARC1; p=reject");

// From the expected strings: a pass gives "spf=<verdict>,dkim=<first aligned passing signature
// domain, or empty>". A fail gives "spf=<verdict> dkim=fail (no alignment)". A temperror gives
// "spf=<verdict> dkim=<fail|temperror> (lookup failed)". In FirstAlignedPassingSignatureNamed, SPF
// passes on other.example, which is not aligned; the first signature fails and the second is
// unaligned. a.example.org is the first signature that both passes and aligns, so it is named even
// though an exact example.org signature follows.
INSTANTIATE_TEST_SUITE_P(Cases, DMARCEvaluateTest,
                         testing::Values(EvalCase{"NoPolicy",
                                                  "example.org",
                                                  spf::Verdict::kPass,
                                                  "example.org",
                                                  std::nullopt,
                                                  {},
                                                  "none",
                                                  "no policy"},
                                         EvalCase{"PolicyWithoutP",
                                                  "example.org",
                                                  spf::Verdict::kPass,
                                                  "example.org",
                                                  PolicyFrom("v=DMARC1; rua=mailto:r@example.org"),
                                                  {},
                                                  "none",
                                                  "no policy"},
                                         EvalCase{"SPFAlignedOnly",
                                                  "example.org",
                                                  spf::Verdict::kPass,
                                                  "example.org",
                                                  kReject,
                                                  {},
                                                  "pass",
                                                  "spf=pass,dkim="},
                                         EvalCase{"SPFNeedsPass",
                                                  "example.org",
                                                  spf::Verdict::kSoftFail,
                                                  "example.org",
                                                  kReject,
                                                  {},
                                                  "fail",
                                                  "spf=softfail dkim=fail (no alignment)"},
                                         EvalCase{"SPFSubdomainRelaxed",
                                                  "example.org",
                                                  spf::Verdict::kPass,
                                                  "bounce.example.org",
                                                  kReject,
                                                  {},
                                                  "pass",
                                                  "spf=pass,dkim="},
                                         EvalCase{"SPFSubdomainStrict",
                                                  "example.org",
                                                  spf::Verdict::kPass,
                                                  "bounce.example.org",
                                                  PolicyFrom("v=DMARC1; p=reject; aspf=s"),
                                                  {},
                                                  "fail",
                                                  "spf=pass dkim=fail (no alignment)"},
                                         EvalCase{"DKIMSubdomainRelaxed",
                                                  "example.org",
                                                  spf::Verdict::kNone,
                                                  "",
                                                  kReject,
                                                  {Sig("mail.example.org", dkim::Verdict::kPass)},
                                                  "pass",
                                                  "spf=none,dkim=mail.example.org"},
                                         EvalCase{"DKIMSubdomainStrict",
                                                  "example.org",
                                                  spf::Verdict::kNone,
                                                  "",
                                                  PolicyFrom("v=DMARC1; p=reject; adkim=s"),
                                                  {Sig("mail.example.org", dkim::Verdict::kPass)},
                                                  "fail",
                                                  "spf=none dkim=fail (no alignment)"},
                                         EvalCase{"DKIMCaseIgnored",
                                                  "example.org",
                                                  spf::Verdict::kNone,
                                                  "",
                                                  PolicyFrom("v=DMARC1; p=reject; adkim=s"),
                                                  {Sig("Example.ORG", dkim::Verdict::kPass)},
                                                  "pass",
                                                  "spf=none,dkim=Example.ORG"},
                                         EvalCase{"FirstAlignedPassingSignatureNamed",
                                                  "example.org",
                                                  spf::Verdict::kPass,
                                                  "other.example",
                                                  kReject,
                                                  {Sig("example.org", dkim::Verdict::kFail),
                                                   Sig("other.example", dkim::Verdict::kPass),
                                                   Sig("a.example.org", dkim::Verdict::kPass),
                                                   Sig("example.org", dkim::Verdict::kPass)},
                                                  "pass",
                                                  "spf=pass,dkim=a.example.org"},
                                         EvalCase{"SiblingSubdomainsNotAligned",
                                                  "a.example.org",
                                                  spf::Verdict::kPass,
                                                  "b.example.org",
                                                  kReject,
                                                  {Sig("b.example.org", dkim::Verdict::kPass)},
                                                  "fail",
                                                  "spf=pass dkim=fail (no alignment)"},
                                         EvalCase{"SuffixWithoutDotNotAligned",
                                                  "example.org",
                                                  spf::Verdict::kNone,
                                                  "",
                                                  kReject,
                                                  {Sig("badexample.org", dkim::Verdict::kPass)},
                                                  "fail",
                                                  "spf=none dkim=fail (no alignment)"},
                                         EvalCase{"SPFTemperrorIsNoFail",
                                                  "example.org",
                                                  spf::Verdict::kTempError,
                                                  "",
                                                  kReject,
                                                  {Sig("example.org", dkim::Verdict::kFail)},
                                                  "temperror",
                                                  "spf=temperror dkim=fail (lookup failed)"},
                                         EvalCase{"DKIMTemperrorIsNoFail",
                                                  "example.org",
                                                  spf::Verdict::kFail,
                                                  "",
                                                  kReject,
                                                  {Sig("other.example", dkim::Verdict::kPass),
                                                   Sig("example.org", dkim::Verdict::kTempError)},
                                                  "temperror",
                                                  "spf=fail dkim=temperror (lookup failed)"},
                                         EvalCase{"AlignedPassWinsOverTemperror",
                                                  "example.org",
                                                  spf::Verdict::kTempError,
                                                  "",
                                                  kReject,
                                                  {Sig("example.org", dkim::Verdict::kTempError),
                                                   Sig("example.org", dkim::Verdict::kPass)},
                                                  "pass",
                                                  "spf=temperror,dkim=example.org"},
                                         EvalCase{"EmptyFromDomainNeverAligns",
                                                  "",
                                                  spf::Verdict::kPass,
                                                  "example.org",
                                                  kReject,
                                                  {},
                                                  "fail",
                                                  "spf=pass dkim=fail (no alignment)"}),
                         [](const testing::TestParamInfo<EvalCase>& info) {
                           // The case name becomes the test name suffix; gtest accepts only
                           // letters, digits and underscores there, and each name must be unique.
                           return info.param.name;
                         });

// Relaxed alignment here is symmetric: either domain may be the parent of the other.
TEST(DMARCOrganizationalDomainTest, SubdomainEitherWay) {
  EXPECT_TRUE(hasSameOrganizationalDomain("mail.example.org", "example.org"));
  EXPECT_TRUE(hasSameOrganizationalDomain("example.org", "mail.example.org"));
  EXPECT_TRUE(hasSameOrganizationalDomain("example.org", "example.org"));
  // Siblings under one parent do not count as the same organization, since no public-suffix data
  // is used.
  EXPECT_FALSE(hasSameOrganizationalDomain("a.example.org", "b.example.org"));
  // A bare suffix match does not count; the shorter domain has to start at a label boundary, after
  // a dot.
  EXPECT_FALSE(hasSameOrganizationalDomain("xexample.org", "example.org"));
}

// ExtractFromDomain is the loose reader: it lower-cases whatever follows the "@" of the chosen
// address and does not strip trailing comments.
TEST(ExtractFromDomainTest, Forms) {
  struct Case {
    std::string value, want;
  };
  // The "(Alice)" row shows that text after the domain stays in the result, lower-cased. The
  // quoted decoy row shows that the address inside angle brackets wins over an "@" within the
  // display name. The last-but-one row shows that a "<" appearing after ">" makes the whole value
  // count as the address. A value with no "@" gives an empty string.
  const std::vector<Case> cases = {
      {"alice@Example.ORG", "example.org"},
      {"\"Alice\" <alice@Example.org>", "example.org"},
      {"\"a@decoy.example\" <alice@example.org>", "example.org"},
      {"Alice <alice@example.org> (work)", "example.org"},
      {"alice@example.org (Alice)", "example.org (alice)"},  // nothing else is trimmed
      {"Alice <alice>", ""},
      {"undisclosed-recipients:;", ""},
      {"> odd <x@y.example", "y.example"},  // "<" after ">": the whole value counts
      {"", ""},
  };
  // Streaming the input value labels each failing row, because the loop runs many checks inside
  // one test.
  for (const Case& c : cases) EXPECT_EQ(ExtractFromDomain(c.value), c.want) << c.value;
}

// ParseFromDomain is the strict reader: it gives a domain only for exactly one well-formed author
// address, and none otherwise.
TEST(ParseFromDomainTest, OneAuthorOrNone) {
  struct Case {
    std::string value;
    std::optional<std::string> want;
  };
  // The accepted rows hide decoy addresses inside quoted strings and comments, use an escaped
  // quote in a quoted local part, and place comments around the "@". The rejected rows are: empty
  // input; no address or no domain; two addresses, whether comma-separated, two angle addresses,
  // or a bare address before an angle one; a group; unbalanced quotes or comments; a domain
  // literal; an underscore; a trailing dot; and an embedded CRLF that would start another header.
  const std::vector<Case> cases = {
      {"alice@Example.ORG", "example.org"},
      {"\"Alice\" <alice@Example.org>", "example.org"},
      {"\"a@decoy.example, <x@y.example>\" <alice@example.org>", "example.org"},
      {"(x@decoy.example) alice@example.org (Alice <b@c.example>)", "example.org"},
      {"Alice <alice@example.org> (work)", "example.org"},
      {"\"john \\\" doe\"@example.org", "example.org"},
      {"alice(c) @ (d)example.org", "example.org"},
      // Not exactly one usable address.
      {"", std::nullopt},
      {"Alice", std::nullopt},
      {"Alice <alice>", std::nullopt},
      {"alice@example.org, mallory@evil.example", std::nullopt},
      {"<a@example.org> <b@evil.example>", std::nullopt},
      {"undisclosed-recipients:;", std::nullopt},
      {"a@b.example <alice@example.org>", std::nullopt},
      {"> odd <x@y.example", std::nullopt},
      {"\"unterminated <alice@example.org>", std::nullopt},
      {"(open <alice@example.org>", std::nullopt},
      {"alice@[192.0.2.1]", std::nullopt},
      {"alice@exa_mple.org", std::nullopt},
      {"alice@example.org.", std::nullopt},
      {"alice@evil.example\r\nX-Injected: 1", std::nullopt},
  };
  // std::optional compares equal only when both are empty or both hold equal strings, so an
  // unexpected domain and an unexpected none both fail here.
  for (const Case& c : cases) EXPECT_EQ(ParseFromDomain(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace dmarc
