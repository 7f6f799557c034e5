// `lumend dmarc send-reports`, run as the built executable in private
// namespaces where nsd on 127.0.0.1:53 serves the From domains' DMARC
// records: reports queued per domain, their documents read back through
// our own intake, a second run that sends nothing, and the rua rules.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/lumend/lumend_runner_for_test.h"
#include "internal/dmarc/ingest.h"
#include "internal/dmarc/report.h"
#include "internal/dns/test_nsd.h"
#include "internal/dns/test_private_network.h"

namespace {

using lumendtest::Outcome;
using testing::HasSubstr;

std::string zone(const std::string& records) {
  return "@ IN SOA ns hostmaster 1 3600 600 86400 300\n@ IN NS ns\nns IN A 127.0.0.1\n" + records;
}

class DMARCSend : public testing::Test {
 protected:
  // The namespace is entered once per suite. A failure is kept and asserted in each SetUp, so
  // every test reports it.
  static void SetUpTestSuite() {
    auto entered = dns::EnterPrivateNetwork({});
    if (!entered) entered_ = entered.error().Message();
  }
  void SetUp() override {
    ASSERT_EQ(entered_, "") << "private network namespace";
    auto nsd = dns::TestNsd::StartOnPort(
        {{"alpha.test", zone("_dmarc IN TXT \"v=DMARC1; p=reject; rua=mailto:dmarc@alpha.test!10m,"
                             "mailto:agg@collector.test!500k\"\n")},
         {"beta.test", zone("_dmarc IN TXT \"v=DMARC1; p=none; rua=mailto:r@victim.test,"
                            "mailto:R@Beta.test\"\n")},
         {"gamma.test", zone("_dmarc IN TXT \"v=DMARC1; p=none; rua=https://c.test/r\"\n")},
         {"delta.test", zone("_dmarc IN TXT \"not a policy\"\n")},
         {"small.test", zone("_dmarc IN TXT \"v=DMARC1; p=none; rua=mailto:r@small.test!1k\"\n")},
         {"collector.test", zone("alpha.test._report._dmarc IN TXT \"v=DMARC1\"\n")},
         {"victim.test", zone("")}},
        53);
    ASSERT_TRUE(nsd) << nsd.error().Message();
    nsd_ = std::move(*nsd);
    // Creates the database.
    ASSERT_EQ(runner_.Run({"queue", "stats"}).code, 0);
  }

  // Writes a result row directly into inbound_auth. The From domain is also used as the DKIM
  // domain and in the envelope sender "bounce@" + from.
  void Received(const std::string& when, const std::string& ip, const std::string& from,
                const std::string& spf, const std::string& dkim, const std::string& dmarc) {
    auto st = runner_.OpenStore();
    auto done = st->Handle()->Exec(
        "INSERT INTO inbound_auth (id, message_path, received_at, peer_ip, env_from, spf_result, "
        "dkim_result, dkim_domain, dmarc_result, header_from) VALUES (lower(hex(randomblob(16))), "
        "'/m', ?, ?, ?, ?, ?, ?, ?, ?)",
        {when, ip, "bounce@" + from, spf, dkim, from, dmarc, from});
    ASSERT_TRUE(done) << done.error().Message();
  }

  Outcome Send(std::vector<std::string> args) {
    args.insert(args.begin(), {"dmarc", "send-reports"});
    return runner_.Run(args, {"TOLVEN_MAIL_HOSTNAME=mx.reporter.test"});
  }

  // The queued messages by recipient list, each with the report it carries.
  std::map<std::string, dmarc::AggregateReport> Queued() {
    // Keyed by env_to, so a report queued to two recipients shows up under both.
    std::map<std::string, dmarc::AggregateReport> out;
    auto st = runner_.OpenStore();
    auto done = st->Handle()->Query(
        "SELECT env_to, raw_message, env_from FROM outbound_queue ORDER BY env_to", {},
        [&](const store::Row& row) -> base::Result<void> {
          EXPECT_EQ(row.Text(2), "postmaster@reporter.test");
          // Each attachment is read back through the intake's extractor and parser, so the
          // documents sent must also be readable by this program's own intake.
          const dmarc::Extracted extracted = dmarc::extractReportXMLs(row.Text(1));
          EXPECT_EQ(extracted.Documents.size(), 1u);
          if (extracted.Documents.empty()) return {};
          auto report = dmarc::ParseAggregateReport(extracted.Documents[0]);
          EXPECT_TRUE(report) << report.error().Message();
          if (report) out[row.Text(0)] = *report;
          return {};
        });
    EXPECT_TRUE(done);
    return out;
  }

  static inline std::string entered_;
  lumendtest::LumendRunner runner_;
  std::unique_ptr<dns::TestNsd> nsd_;
};

TEST_F(DMARCSend, QueuesOneReportPerDomainOnce) {
  // The three all-pass rows share one IP and merge into one record with a count of 3.
  for (int i = 0; i < 3; ++i)
    Received("2026-03-01 0" + std::to_string(i) + ":00:00", "192.0.2.1", "alpha.test", "pass",
             "pass", "pass");
  // An SPF fail with a DMARC pass is still disposition none. Only the full failure on the next
  // line gets reject, from p=reject.
  Received("2026-03-01 10:00:00", "192.0.2.1", "alpha.test", "fail", "pass", "pass");
  Received("2026-03-01 11:00:00", "198.51.100.7", "alpha.test", "fail", "fail", "fail");
  // A DKIM result of "policy" comes back as "neutral" in the report, and p=none gives disposition
  // none.
  Received("2026-03-01 12:00:00", "203.0.113.3", "beta.test", "pass", "policy", "fail");
  Received("2026-03-01 13:00:00", "203.0.113.4", "gamma.test", "pass", "pass", "pass");
  Received("2026-03-01 14:00:00", "203.0.113.5", "delta.test", "pass", "pass", "pass");
  Received("2026-03-02 00:00:00", "203.0.113.6", "alpha.test", "pass", "pass", "pass");  // next day

  const Outcome first = Send({"--date", "2026-03-01"});
  ASSERT_EQ(first.code, 0) << first.err;
  // The lines follow the order in which each domain first appears among the rows.
  EXPECT_EQ(first.out,
            "alpha.test: report queued to dmarc@alpha.test,agg@collector.test (5 msgs)\n"
            "beta.test: report queued to R@Beta.test (1 msgs)\n"
            "gamma.test: no mailto rua, skipping\n"
            "delta.test: no DMARC policy (no record), skipping\n"
            "done: 2 sent, 2 skipped\n");

  const auto queued = Queued();
  // alpha.test goes to two recipients and beta.test to one.
  ASSERT_EQ(queued.size(), 3u);  // one row per recipient
  const dmarc::AggregateReport& alpha = queued.at("agg@collector.test");
  // 1772323200 is midnight UTC on 2026-03-01, and 1772409600 is one day later.
  EXPECT_EQ(alpha.ReportID, "mx.reporter.test!alpha.test!1772323200!1772409600");
  EXPECT_EQ(alpha.Policy, "reject");
  ASSERT_EQ(alpha.Records.size(), 3u);
  EXPECT_EQ(alpha.Records[0].Count, 3);
  EXPECT_EQ(alpha.Records[1].SPFRes, "fail");
  EXPECT_EQ(alpha.Records[1].Dispo, "none");
  EXPECT_EQ(alpha.Records[2].Dispo, "reject");
  EXPECT_EQ(queued.at("dmarc@alpha.test").ReportID, alpha.ReportID);
  const dmarc::AggregateReport& beta = queued.at("r@beta.test");
  ASSERT_EQ(beta.Records.size(), 1u);
  EXPECT_EQ(beta.Records[0].Dispo, "none");
  EXPECT_EQ(beta.Records[0].DKIMRes, "neutral");
  // Only the two domains that were queued are recorded for the day.
  EXPECT_EQ(runner_.Count("SELECT COUNT(*) FROM dmarc_reports_out WHERE period_begin = "
                          "'2026-03-01 00:00:00'"),
            2);

  // The --date= form and a padded, uppercase --domain both normalise, so alpha.test is found as
  // already sent.
  const Outcome second = Send({"--date=2026-03-01", "--domain", " ALPHA.test"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "alpha.test: already sent, skipping\ndone: 0 sent, 1 skipped\n");
  // Nothing new is queued.
  EXPECT_EQ(runner_.Count("SELECT COUNT(*) FROM outbound_queue"), 3);
}

TEST_F(DMARCSend, SizeLimitDatesAndUsage) {
  // Sixty distinct IPs make sixty records, enough to push the message past small.test's 1k limit.
  for (int i = 0; i < 60; ++i) {
    Received("2026-03-01 10:00:00", fmt::format("192.0.2.{}", i), "small.test", "pass", "pass",
             "pass");
  }
  const Outcome big = Send({"--date", "2026-03-01"});
  ASSERT_EQ(big.code, 0) << big.err;
  EXPECT_THAT(big.out, testing::MatchesRegex("small\\.test: report [0-9]+ bytes exceeds rua "
                                             "limit 1024, skipping\ndone: 0 sent, 1 skipped\n"));

  // The cases are an impossible day, a short month, a word, and trailing text.
  for (const char* bad : {"2026-02-30", "2026-3-01", "yesterday", "2026-03-01x"}) {
    const Outcome run = Send({"--date", bad});
    EXPECT_EQ(run.code, 2) << bad;
    EXPECT_TRUE(run.err.ends_with("bad --date (want YYYY-MM-DD)\n")) << bad;
  }
  // Without a date: yesterday in UTC.
  const auto yesterday = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) -
                         std::chrono::days(1);
  const Outcome none = Send({});
  EXPECT_EQ(none.out, fmt::format("no reportable inbound for {:%Y-%m-%d}\n",
                                  fmt::gmtime(std::chrono::system_clock::to_time_t(yesterday))));
}

}  // namespace
