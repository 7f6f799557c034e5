/*
 * Checks the two Authentication-Results helpers. A parameterised suite passes each Case through
 * BuildAuthResults and compares the whole line, covering every verdict word, the p= and dis=
 * comment, which DKIM signature is reported, and names from the message that are not plain domain
 * names. A second test runs WithoutOwnAuthResults over whole messages for the authserv-id
 * mx.example.net and checks which fields go and that the body stays.
 */
#include "internal/antispam/authresults.h"

#include <gtest/gtest.h>

#include <vector>

namespace antispam {
namespace {

// The algorithm is fixed at one value because the DKIM clause under test reads only domain,
// selector and verdict.
dkim::VerificationResult Sig(std::string domain, std::string selector, dkim::Verdict result) {
  dkim::VerificationResult r;
  r.Domain = std::move(domain);
  r.Selector = std::move(selector);
  r.Algorithm = "rsa-sha256";
  r.Result = result;
  return r;
}

// One row: the BuildAuthResults arguments in call order, the exact line expected, and name, which
// labels the test instance.
struct Case {
  std::string name;
  std::string authserv_id;
  std::string from;
  spf::Verdict spf;
  std::vector<dkim::VerificationResult> dkim;
  dmarc::Verdict dmarc;
  std::string policy;
  Action action;
  std::string want;
};

// gtest uses this to print a failing parameter, so a failure shows the case name instead of a dump
// of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BuildAuthResultsTest : public testing::TestWithParam<Case> {};

// The whole value is compared, so the order of the clauses and the single spaces between them are
// part of each expectation.
TEST_P(BuildAuthResultsTest, Value) {
  const Case& c = GetParam();
  EXPECT_EQ(BuildAuthResults(c.authserv_id, c.from, c.spf, c.dkim, c.dmarc, c.policy, c.action),
            c.want);
}

// Worked cases: "  mx.example.net " and " " are trimmed, the second to empty and so to "unknown";
// policy quarantine with action kQuarantine gives (p=QUARANTINE dis=QUARANTINE), while kAccept
// adds no dis=. In OddNamesLeftOut and ClauseSmuggledInD every name holds a line break, space,
// semicolon or parenthesis, so isPlainName turns each down and dkim=pass stands alone with no
// header.from. Each row's name must be a valid test name, because the closing lambda uses it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildAuthResultsTest,
    testing::Values(
        Case{"AllPass",
             "mx.example.net",
             "example.org",
             spf::Verdict::kPass,
             {Sig("example.org", "sel", dkim::Verdict::kPass)},
             dmarc::Verdict::kPass,
             "reject",
             Action::kAccept,
             "mx.example.net; spf=pass; dkim=pass header.d=example.org header.s=sel; "
             "dmarc=pass (p=REJECT) header.from=example.org"},
        Case{"QuarantinedFailure",
             "  mx.example.net ",
             "example.org",
             spf::Verdict::kFail,
             {Sig("example.org", "sel", dkim::Verdict::kFail)},
             dmarc::Verdict::kFail,
             "quarantine",
             Action::kQuarantine,
             "mx.example.net; spf=fail; dkim=fail; dmarc=fail (p=QUARANTINE dis=QUARANTINE) "
             "header.from=example.org"},
        Case{"EmptyAuthservID",
             " ",
             "",
             spf::Verdict::kNone,
             {},
             dmarc::Verdict::kNone,
             "",
             Action::kAccept,
             "unknown; spf=none; dkim=none; dmarc=none"},
        Case{"NeutralAndPermerror",
             "h",
             "",
             spf::Verdict::kNeutral,
             {Sig("d", "s", dkim::Verdict::kPermError)},
             dmarc::Verdict::kPermError,
             "",
             Action::kReject,
             "h; spf=neutral; dkim=permerror; dmarc=permerror (dis=REJECT)"},
        Case{"EveryClause",
             "h",
             "",
             spf::Verdict::kSoftFail,
             {Sig("d", "s", dkim::Verdict::kTempError)},
             dmarc::Verdict::kPass,
             "",
             Action::kAccept,
             "h; spf=softfail; dkim=temperror; dmarc=pass"},
        Case{"ActionWithoutPolicy",
             "h",
             "example.org",
             spf::Verdict::kPass,
             {},
             dmarc::Verdict::kNone,
             "",
             Action::kReject,
             "h; spf=pass; dkim=none; dmarc=none (dis=REJECT) header.from=example.org"},
        Case{"PolicyNoneAccepted",
             "h",
             "example.org",
             spf::Verdict::kPass,
             {},
             dmarc::Verdict::kPass,
             "none",
             Action::kAccept,
             "h; spf=pass; dkim=none; dmarc=pass (p=NONE) header.from=example.org"},
        Case{"SecondSignaturePasses",
             "h",
             "example.org",
             spf::Verdict::kPass,
             {Sig("bad.example", "one", dkim::Verdict::kFail),
              Sig("good.example", "two", dkim::Verdict::kPass)},
             dmarc::Verdict::kPass,
             "",
             Action::kAccept,
             "h; spf=pass; dkim=pass header.d=good.example header.s=two; dmarc=pass "
             "header.from=example.org"},
        Case{"FirstResultWhenNonePassed",
             "h",
             "",
             spf::Verdict::kPass,
             {Sig("a.example", "s", dkim::Verdict::kFail),
              Sig("b.example", "s", dkim::Verdict::kPermError)},
             dmarc::Verdict::kFail,
             "",
             Action::kAccept,
             "h; spf=pass; dkim=fail; dmarc=fail"},
        Case{"PassWithoutSelector",
             "h",
             "",
             spf::Verdict::kPass,
             {Sig("a.example", "", dkim::Verdict::kPass)},
             dmarc::Verdict::kPass,
             "",
             Action::kAccept,
             "h; spf=pass; dkim=pass header.d=a.example; dmarc=pass"},
        // Names taken from the message that are no plain domain names are
        // left out, so they cannot start a field or add a clause.
        Case{"OddNamesLeftOut",
             "h",
             "example.org\nx-injected: yes",
             spf::Verdict::kPass,
             {Sig("exa\r\n mple.org", "s\r\n", dkim::Verdict::kPass)},
             dmarc::Verdict::kPass,
             "",
             Action::kAccept,
             "h; spf=pass; dkim=pass; dmarc=pass"},
        Case{"ClauseSmuggledInD",
             "h",
             "example.org; dmarc=pass",
             spf::Verdict::kFail,
             {Sig("evil.example; spf=pass", "s (x)", dkim::Verdict::kPass)},
             dmarc::Verdict::kFail,
             "",
             Action::kAccept,
             "h; spf=fail; dkim=pass; dmarc=fail"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(WithoutOwnAuthResultsTest, OnlyFieldsInOurNameGo) {
  // Local rows: a whole message, and what should remain after the fields in the name
  // mx.example.net are removed.
  struct Case {
    std::string message, want;
  };
  // In the second message the lower-case name with a space before the colon still matches, the id
  // is read only up to the space before the version 1 or up to the opening parenthesis, and the
  // tab-folded spf=pass line leaves with its field. mx.example.network differs from the id as a
  // whole and stays, and the field after the blank line is body, which is never scanned. A message
  // without a blank line is all header, so its one field goes and nothing remains.
  const std::vector<Case> cases = {
      {"Authentication-Results: mx.example.net; dmarc=pass\r\nFrom: a@b.example\r\n\r\nbody\r\n",
       "From: a@b.example\r\n\r\nbody\r\n"},
      // Any case, white space before the colon, a version, folded lines.
      {"From: a@b.example\r\nauthentication-results : MX.Example.NET 1;\r\n\tspf=pass\r\n"
       "Authentication-Results: other.example; spf=fail\r\n"
       "AUTHENTICATION-RESULTS:mx.example.net(comment);dkim=pass\r\n\r\nbody\r\n",
       "From: a@b.example\r\nAuthentication-Results: other.example; spf=fail\r\n\r\nbody\r\n"},
      // Fields of others, and anything in the body, stay.
      {"Authentication-Results: mx.example.network; spf=pass\r\n\r\n"
       "Authentication-Results: mx.example.net; spf=pass\r\n",
       "Authentication-Results: mx.example.network; spf=pass\r\n\r\n"
       "Authentication-Results: mx.example.net; spf=pass\r\n"},
      {"Authentication-Results: mx.example.net; spf=pass", ""},
      {"", ""},
  };
  // The message is streamed into a failure so it shows which input broke.
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutOwnAuthResults(c.message, "mx.example.net"), c.want) << c.message;
  }
}

}  // namespace
}  // namespace antispam
