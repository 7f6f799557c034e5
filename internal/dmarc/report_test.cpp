// Report documents: reading (names, numbers, roots, refusals), the digest
// and its text, and writing a document that reads back the same.
#include "internal/dmarc/report.h"

#include <gtest/gtest.h>

#include "internal/dmarc/fixtures_for_test.h"

namespace dmarc {
namespace {

TEST(ReportTest, ParsesAReceiversReport) {
  // The fixture is given a padded ID and a mixed-case padded domain. ParseAggregateReport trims
  // the ID and also lowercases the domain.
  auto r = ParseAggregateReport(testing::ReportXML(" id-1 ", " Example.TEST "));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ReportID, "id-1");
  EXPECT_EQ(r->OrgName, "receiver.test");
  EXPECT_EQ(r->OrgEmail, "noreply@receiver.test");
  EXPECT_EQ(r->DateBegin, 1765670400);
  EXPECT_EQ(r->Domain, "example.test");
  EXPECT_EQ(r->Policy, "quarantine");
  EXPECT_EQ(r->SubPolicy, "reject");
  EXPECT_EQ(r->Pct, 100);
  ASSERT_EQ(r->Records.size(), 2u);
  EXPECT_EQ(r->Records[0].Count, 3);
  ASSERT_EQ(r->Records[0].DKIMAuth.size(), 1u);
  EXPECT_EQ(r->Records[0].DKIMAuth[0].Selector, "mail");
  EXPECT_EQ(r->Records[1].Dispo, "quarantine");
  EXPECT_TRUE(r->Records[1].SPFAuth.empty());
}

// Each case either has to parse, or has to fail with a message starting with the given text. A
// prefix is used because pugixml's parse messages follow "dmarc xml: " with text of its own.
TEST(ReportTest, ParseOutcomes) {
  const struct {
    const char* what;
    std::string xml;
    std::string error;  // empty: accepted
  } cases[] = {
      {"namespace prefixes ignored",
       "<r:feedback xmlns:r='urn:x'><r:report_metadata><r:report_id>n</r:report_id>"
       "</r:report_metadata></r:feedback>",
       ""},
      {"no id but a domain and a record",
       "<feedback><policy_published><domain>x.test</domain></policy_published><record/></feedback>",
       ""},
      {"no id and no record",
       "<feedback><policy_published><domain>x.test</domain></policy_published></feedback>",
       "not a DMARC aggregate report"},
      {"another root", "<?xml version='1.0'?><report><report_id>x</report_id></report>",
       "dmarc xml: root element is <report>, not <feedback>"},
      {"a count that is no number",
       "<feedback><report_metadata><report_id>x</report_id></report_metadata><record><row>"
       "<count>many</count></row></record></feedback>",
       "dmarc xml: not a number: \"many\""},
      {"broken XML", "<feedback><report_metadata>", "dmarc xml: "},
      {"billion laughs",
       "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'><!ENTITY lol2 "
       "'&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>]><feedback><report_metadata>"
       "<report_id>&lol2;</report_id></report_metadata></feedback>",
       "dmarc xml: document type declarations are refused"},
      {"external entity",
       "<?xml version='1.0'?><!DOCTYPE feedback [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>"
       "<feedback><report_metadata><report_id>&x;</report_id></report_metadata></feedback>",
       "dmarc xml: document type declarations are refused"},
  };
  for (const auto& c : cases) {
    auto r = ParseAggregateReport(c.xml);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_TRUE(r.error().Message().starts_with(c.error))
          << c.what << ": " << r.error().Message();
    }
  }
}

// " None " counts as passed once trimmed and case-folded. The other two rows count as failed and
// are listed in input order with trimmed, lowercased results.
TEST(ReportTest, DigestCountsDeliveredAsPassed) {
  AggregateReport r;
  r.ReportID = "x";
  r.OrgName = "receiver.test";
  r.Domain = "example.test";
  r.Policy = "reject";
  r.DateBegin = 1765670400;
  r.DateEnd = 1765756799;
  r.Records = {{.SourceIP = " 192.0.2.1 ", .Count = 5, .Dispo = " None "},
               {.SourceIP = "192.0.2.2",
                .Count = 2,
                .Dispo = "Quarantine",
                .DKIMRes = " FAIL",
                .SPFRes = "pass"},
               {.SourceIP = "192.0.2.3",
                .Count = 1,
                .Dispo = "reject",
                .DKIMRes = "fail",
                .SPFRes = "fail"}};
  const Digest d = Summarize(r);
  EXPECT_EQ(d.Total, 8);
  EXPECT_EQ(d.Passed, 5);
  EXPECT_EQ(d.Failed, 3);
  EXPECT_EQ(FormatDigest(d),
            "example.test via receiver.test 2025-12-14 → 2025-12-14 policy=reject: 8 msgs, 5 "
            "pass, 3 fail\n"
            "  FAIL ip=192.0.2.2 count=2 dkim=fail spf=pass dispo=quarantine\n"
            "  FAIL ip=192.0.2.3 count=1 dkim=fail spf=fail dispo=reject");

  // Without an end date no period text is written. Keeping only the first record leaves 5
  // messages, all passed.
  r.DateEnd = 0;  // no whole period: no period text
  r.Records.resize(1);
  EXPECT_EQ(FormatDigest(Summarize(r)),
            "example.test via receiver.test policy=reject: 5 msgs, 5 pass, 0 fail");
}

// The report ID and domain contain '&' and the header-from contains '<' and '>', so both escaping
// and the round trip are exercised.
TEST(ReportTest, WrittenDocumentReadsBack) {
  AggregateReport r;
  r.ReportID = "mx.test!a&b.test!1!2";
  r.OrgName = "mx.test";
  r.DateBegin = 1;
  r.DateEnd = 2;
  r.Domain = "a&b.test";
  r.Policy = "reject";
  r.Pct = 50;
  r.Records = {{.SourceIP = "192.0.2.1",
                .Count = 3,
                .Dispo = "none",
                .DKIMRes = "pass",
                .SPFRes = "none",
                .HeaderFrom = "a<b>.test",
                .DKIMAuth = {{"a.test", "pass", ""}},
                .SPFAuth = {{"b.test", "none", ""}}},
               {.SourceIP = "192.0.2.2", .Count = 1, .Dispo = "none"}};
  const std::string xml = WriteAggregateReport(r);
  // The output starts with the XML declaration, then each element on its own line, with '&'
  // written as "&amp;".
  EXPECT_TRUE(
      xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feedback>\n"
                      "  <report_metadata>\n"
                      "    <report_id>mx.test!a&amp;b.test!1!2</report_id>\n"
                      "    <org_name>mx.test</org_name>\n    <email></email>\n"
                      "    <date_range>\n      <begin>1</begin>\n"))
      << xml;
  // DKIM details come before SPF, and an empty selector is still written as an empty element.
  EXPECT_NE(xml.find("    <auth_results>\n      <dkim>\n        <domain>a.test</domain>\n"
                     "        <result>pass</result>\n        <selector></selector>\n"
                     "      </dkim>\n      <spf>\n"),
            std::string::npos)
      << xml;
  // The second record has no details, so it ends with an empty auth_results leaf. The document
  // closes with a final line feed.
  EXPECT_NE(xml.find("    <auth_results></auth_results>\n  </record>\n</feedback>\n"),
            std::string::npos);
  // Reading the written text back restores the escaped characters and the numeric pct.
  auto back = ParseAggregateReport(xml);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->ReportID, r.ReportID);
  EXPECT_EQ(back->Records[0].HeaderFrom, "a<b>.test");
  EXPECT_EQ(back->Pct, 50);
}

}  // namespace
}  // namespace dmarc
