// Outgoing reports: grouping and dispositions, result words, rua parsing
// and size limits, the mail around the report and who may receive it.
#include "internal/dmarc/send.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/text.h"
#include "internal/dmarc/archive.h"
#include "internal/dmarc/ingest.h"

namespace dmarc {
namespace {

// kEnd is kBegin plus 86400 seconds, one day. Both numbers appear as plain seconds in the expected
// ReportID and MessageID.
const TimePoint kBegin{std::chrono::seconds(1765670400)};
const TimePoint kEnd{std::chrono::seconds(1765756800)};

// Every row made here has the header From " Example.TEST ", padded and mixed-case, so it counts
// toward example.test only if the builder trims and lower-cases it. The default envelope sender
// gives the SPF domain bounce.example.test.
SourceRow row(std::string ip, std::string spf, std::string dkim, std::string dmarc,
              std::string dkimDomain = "", std::string from = "a@bounce.example.test") {
  return {ip, from, " Example.TEST ", spf, dkim, dkimDomain, dmarc};
}

// The report echoes these as its published policy: p as given, sp=none, pct=100.
std::optional<Policy> policy(std::string p) {
  Policy pol;
  pol.Policy = p;
  pol.SubdomainPolicy = "none";
  pol.Percent = 100;
  return pol;
}

TEST(SendTest, GroupsRowsIntoRecords) {
  // The first three rows differ only in IP padding, result case and DKIM domain, so they merge
  // into one record. The fourth differs in its SPF result and makes a record of its own. The fifth
  // fails, and the sixth is From another.test, so it is left out, giving three records.
  const std::vector<SourceRow> rows = {
      row("192.0.2.1", "pass", "pass", "pass", "example.test"),
      row(" 192.0.2.1", "PASS", "pass", "pass", "Example.test"),
      row("192.0.2.1", "pass", "pass", "pass", "other.test"),
      row("192.0.2.1", "softfail", "pass", "pass"),
      row("198.51.100.2", "fail", "policy", "fail"),
      {"203.0.113.9", "x@y.test", "another.test", "pass", "pass", "", "pass"},
  };
  // The report ID is reporter!domain!begin!end; the Message-ID wraps it in angle brackets with "@"
  // and the reporter.
  auto report =
      BuildOutgoingReport("mx.reporter.test", "example.test", policy("reject"), rows, kBegin, kEnd);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->ReportID, "mx.reporter.test!example.test!1765670400!1765756800");
  EXPECT_EQ(report->MessageID,
            "<mx.reporter.test!example.test!1765670400!1765756800@mx.reporter.test>");
  // The XML is read back with the intake parser, so the builder and the parser must agree on the
  // document format.
  auto doc = ParseAggregateReport(report->XML);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Policy, "reject");
  EXPECT_EQ(doc->SubPolicy, "none");
  EXPECT_EQ(doc->Pct, 100);
  ASSERT_EQ(doc->Records.size(), 3u);
  const ReportRecord& first = doc->Records[0];
  EXPECT_EQ(first.SourceIP, "192.0.2.1");
  EXPECT_EQ(first.Count, 3);
  EXPECT_EQ(first.Dispo, "none");
  ASSERT_EQ(first.DKIMAuth.size(), 2u);  // example.test once, other.test
  EXPECT_EQ(first.DKIMAuth[1].Domain, "other.test");
  ASSERT_EQ(first.SPFAuth.size(), 1u);
  EXPECT_EQ(first.SPFAuth[0].Domain, "bounce.example.test");
  EXPECT_EQ(doc->Records[1].SPFRes, "softfail");
  EXPECT_EQ(doc->Records[1].Count, 1);
  // A DMARC failure is reported with what the policy asks for; an unknown
  // DKIM word as neutral.
  EXPECT_EQ(doc->Records[2].Dispo, "reject");
  EXPECT_EQ(doc->Records[2].DKIMRes, "neutral");
  EXPECT_EQ(doc->Records[2].SPFRes, "fail");

  // The same failing row gets disposition none under p=none and also when no policy is known.
  auto underNone =
      BuildOutgoingReport("r", "example.test", policy("none"), {rows[4]}, kBegin, kEnd);
  ASSERT_TRUE(underNone);
  EXPECT_EQ(ParseAggregateReport(underNone->XML)->Records[0].Dispo, "none");
  auto noPolicy = BuildOutgoingReport("r", "example.test", std::nullopt, {rows[4]}, kBegin, kEnd);
  ASSERT_TRUE(noPolicy);
  EXPECT_EQ(ParseAggregateReport(noPolicy->XML)->Records[0].Dispo, "none");

  // No row has a header From of nobody.test, so the builder fails instead of producing an empty
  // report.
  auto none = BuildOutgoingReport("r", "nobody.test", std::nullopt, rows, kBegin, kEnd);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no reportable rows for nobody.test");
}

TEST(SendTest, ParseRUAAndSizeLimits) {
  const RUA rua =
      ParseRUA({" MAILTO:Reports@Example.test!10m", "mailto:agg@receiver.test!500k",
                "https://collector.test/dmarc", "mailto:no-at-sign", "mailto:x@y.test!t"});
  EXPECT_EQ(rua.Addresses,
            (std::vector<std::string>{"Reports@Example.test", "agg@receiver.test", "x@y.test"}));
  EXPECT_EQ(rua.SizeLimit, 512000);
  EXPECT_TRUE(ParseRUA({"https://collector.test/dmarc"}).Addresses.empty());
  EXPECT_EQ(ParseRUA({"mailto:a@b.test"}).SizeLimit, 0);

  // Suffixes are binary multiples: 500 × 1024 = 512000, and 2 × 1024³ = 2147483648, which is past
  // int32, hence int64_t. Unknown suffixes, empty text, negative sizes and a bare suffix all give
  // 0.
  const std::map<std::string, int64_t> sizes = {{"10m", 10485760},  {" 500K ", 512000},
                                                {"2g", 2147483648}, {"1234", 1234},
                                                {"5t", 0},          {"", 0},
                                                {"-5k", 0},         {"k", 0}};
  for (const auto& [text, want] : sizes) EXPECT_EQ(parseSizeLimit(text), want) << text;
}

TEST(SendTest, AssembledMailCarriesTheGzippedReport) {
  // Padding the document with 5000 spaces makes the base64 attachment run over several lines.
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<feedback>" + std::string(5000, ' ') + "</feedback>\n";
  auto compressed = Gzip(xml);
  ASSERT_TRUE(compressed);
  const std::string mail = AssembleMIME("postmaster@reporter.test", {"a@x.test", "b@y.test"},
                                        "Report domain: x.test "
                                        "Submitter: mx.reporter.test",
                                        "Mon, 15 Dec 2025 00:00:00 +0000", "<id@r>",
                                        "r!x.test!1!2.xml.gz", *compressed, "report-r!x.test!1!2");
  EXPECT_TRUE(mail.starts_with(
      "From: postmaster@reporter.test\r\nTo: a@x.test, b@y.test\r\n"
      "Subject: Report domain: x.test Submitter: mx.reporter.test\r\n"
      "Date: Mon, 15 Dec 2025 00:00:00 +0000\r\nMessage-ID: <id@r>\r\n"
      "Auto-Submitted: auto-generated\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"report-r!x.test!1!2\"\r\n\r\n"
      "--report-r!x.test!1!2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "This is a DMARC aggregate report (RFC 7489). The machine-readable report is attached.\r\n"
      "--report-r!x.test!1!2\r\nContent-Type: application/gzip; name=\"r!x.test!1!2.xml.gz\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"r!x.test!1!2.xml.gz\"\r\n\r\n"))
      << mail;
  EXPECT_TRUE(mail.ends_with("\r\n--report-r!x.test!1!2--\r\n"));
  // The attachment, in lines of 76, decodes to the report: our own intake reads it back.
  const size_t body = mail.find("\r\n\r\n", mail.find("Content-Disposition")) + 4;
  const std::string lines = mail.substr(body, mail.rfind("\r\n--") - body);
  // Splitting on '\n' leaves each line's '\r', so a 76-character line measures 77.
  for (const std::string& l : base::Split(lines, '\n')) EXPECT_LE(l.size(), 77u);
  // The mail is read back by the intake code, which proves the base64 and gzip round trip.
  const Extracted back = extractReportXMLs(mail);
  EXPECT_EQ(back.MessageID, "<id@r>");
  EXPECT_EQ(back.Documents, std::vector<std::string>{xml});
}

// Records every name asked, in order, including misses; names without a record fail with
// kNotFound.
class FakeResolver : public Resolver {
 public:
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   std::string_view name) const override {
    asked.emplace_back(name);
    auto it = records.find(std::string(name));
    if (it == records.end()) return base::Fail("no such name", base::ErrorKind::kNotFound);
    return it->second;
  }
  std::map<std::string, std::vector<std::string>> records;
  // mutable because LookupTXT is const.
  mutable std::vector<std::string> asked;
};

TEST(SendTest, ExternalDestinationsNeedTheirConsent) {
  FakeResolver dns;
  dns.records["example.test._report._dmarc.collector.test"] = {"v=DMARC1"};
  // A TXT record that is not v=DMARC1 does not count as consent.
  dns.records["example.test._report._dmarc.wrong.test"] = {"v=spf1 -all"};
  // The domain is given as "Example.test", but the names asked are lower-case, so the domain is
  // folded before the query name is built.
  const auto got = authorizedRecipients(base::Context::Background(), dns, "Example.test",
                                        {"dmarc@example.test", "agg@reports.example.test",
                                         "a@collector.test", "b@victim.test", "c@wrong.test"});
  // Accepted addresses keep their input order. The list of names asked holds only the three
  // outside domains, in input order: addresses in example.test or below it need no lookup, and
  // victim.test, which has no record, is dropped.
  EXPECT_EQ(got, (std::vector<std::string>{"dmarc@example.test", "agg@reports.example.test",
                                           "a@collector.test"}));
  EXPECT_EQ(dns.asked, (std::vector<std::string>{"example.test._report._dmarc.collector.test",
                                                 "example.test._report._dmarc.victim.test",
                                                 "example.test._report._dmarc.wrong.test"}));
}

}  // namespace
}  // namespace dmarc
