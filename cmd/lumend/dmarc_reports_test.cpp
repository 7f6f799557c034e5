// `lumend dmarc reports`, run as the built executable over a real database
// and mail tree: digests and counts, a second run that stores nothing, and
// a mailbox of hostile reports scanned in bounded memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "cmd/lumend/lumend_runner_for_test.h"
#include "internal/dmarc/fixtures_for_test.h"
#include "internal/maildir/maildir.h"

namespace {

using lumendtest::Outcome;
using testing::HasSubstr;
namespace fx = dmarc::testing;

class DMARCReports : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runner_.Run({"domain", "add", "example.test"}).code, 0);
    // The account password is passed through the environment rather than as an argument.
    ASSERT_EQ(runner_
                  .Run({"account", "add", "dmarc@example.test"},
                       {"TOLVEN_MAIL_ACCOUNT_PASS=Rua-Box-2026!"})
                  .code,
              0);
  }
  // Writes the message straight into the account's maildir without going through SMTP, so each
  // test chooses exactly which header fields are present.
  void Deliver(const std::string& message) {
    const maildir::Maildir mail(runner_.MailDir());
    std::istringstream in(message);
    auto delivered = mail.Deliver("example.test", "dmarc", in, 0);
    ASSERT_TRUE(delivered) << delivered.error().Message();
  }

  lumendtest::LumendRunner runner_;
};

TEST_F(DMARCReports, StoresNewReportsOnceAndSummarises) {
  // As our MX stores mail: its own Authentication-Results field first.
  Deliver(fx::Authenticated(fx::MailWithAttachment(
      "<z@r.test>", "r.zip", "application/zip", fx::MakeZip({{"r.xml", fx::ReportXML("rep-1")}}))));
  // The report names "Example.test" in mixed case. It is still stored under 'example.test', as the
  // count below requires.
  Deliver(fx::Authenticated(fx::PlainMail("<p@r.test>", fx::ReportXML("rep-2", "Example.test"))));
  // A message with no report is counted as scanned but gives no digest. That makes 3 scanned and 2
  // new.
  Deliver(fx::Authenticated(fx::PlainMail("<x@r.test>", "no report here")));

  const Outcome first = runner_.Run({"dmarc", "reports"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string digest =
      "example.test via receiver.test 2025-12-14 → 2025-12-14 policy=quarantine: 5 msgs, 3 pass, "
      "2 fail\n  FAIL ip=198.51.100.9 count=2 dkim=fail spf=fail dispo=quarantine\n";
  // The same digest appears twice because both fixture reports carry the same records. The totals
  // are therefore 5+5 msgs, 3+3 pass and 2+2 fail.
  EXPECT_EQ(first.out, digest + digest +
                           "scanned 3 message(s) in 1 mailbox(es): 2 new report(s), 10 reported "
                           "msgs (6 pass, 4 fail)\n");
  EXPECT_EQ(runner_.Count("SELECT COUNT(*) FROM dmarc_reports_in WHERE message_id IN "
                          "('<z@r.test>', '<p@r.test>') AND from_domain = 'example.test'"),
            2);

  // The uppercase --account form picks the same mailbox. Reports that are already stored print no
  // digest and add nothing to the totals.
  const Outcome again = runner_.Run({"dmarc", "reports", "--account=DMARC@example.test"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out,
            "scanned 3 message(s) in 1 mailbox(es): 0 new report(s), 0 reported msgs (0 pass, 0 "
            "fail)\n");
}

// Reports planted by outsiders: one mailed without our MX's verdict (as a
// local user could file it), one whose sender failed DMARC, one about a
// domain not hosted here.
TEST_F(DMARCReports, ImportsOnlyAuthenticatedReportsAboutHostedDomains) {
  // Without the Authenticated wrapper the mail carries no Authentication-Results field at all.
  Deliver(fx::PlainMail("<forged@r.test>", fx::ReportXML("forged")));
  // This one is stamped, but with a failing DMARC verdict.
  Deliver(fx::Authenticated(fx::PlainMail("<f@r.test>", fx::ReportXML("failed")),
                            "mail.lumend.local", "fail"));
  Deliver(fx::Authenticated(fx::PlainMail("<v@r.test>", fx::ReportXML("victim", "victim.test"))));
  Deliver(fx::Authenticated(fx::PlainMail("<ok@r.test>", fx::ReportXML("good"))));

  const Outcome run = runner_.Run({"dmarc", "reports"});
  ASSERT_EQ(run.code, 0) << run.err;
  // Only "good" is stored. Its five records give 5 msgs, 3 pass and 2 fail, out of 4 scanned
  // messages.
  EXPECT_THAT(run.out, testing::EndsWith("scanned 4 message(s) in 1 mailbox(es): 1 new report(s), "
                                         "5 reported msgs (3 pass, 2 fail)\n"));
  // Each refusal reaches stderr with its own reason, and the run still exits 0.
  EXPECT_THAT(run.err, HasSubstr(": no Authentication-Results field of ours comes first\n"));
  EXPECT_THAT(run.err, HasSubstr(": dmarc=fail for receiver.test\n"));
  EXPECT_THAT(run.err, HasSubstr("[dmarc] skipping report \"victim\" in "));
  EXPECT_THAT(run.err, HasSubstr(": \"victim.test\" is not a domain hosted here\n"));
  EXPECT_EQ(runner_.Count("SELECT COUNT(*) FROM dmarc_reports_in"), 1);
  EXPECT_EQ(runner_.Count("SELECT COUNT(*) FROM dmarc_reports_in WHERE report_id = 'good'"), 1);
}

// Each case checks the exit code and the whole of stdout, but only the tail of stderr.
TEST_F(DMARCReports, UsageAndMailboxChoice) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out, errEnd;
  } cases[] = {
      {{"dmarc"},
       2,
       "",
       "usage: lumend dmarc [reports [--account user@domain]|send-reports [--domain D] [--date "
       "YYYY-MM-DD]]\n"},
      {{"dmarc", "import"},
       2,
       "",
       "usage: lumend dmarc [reports [--account user@domain]|send-reports [--domain D] [--date "
       "YYYY-MM-DD]]\n"},
      {{"dmarc", "reports", "--account", "nobody"}, 2, "", "not a valid account\n"},
      {{"dmarc", "reports", "--account", "@example.test"}, 2, "", "not a valid account\n"},
      // A mailbox that does not exist is scanned as an empty one.
      {{"dmarc", "reports", "--account", "ghost@example.test"},
       0,
       "scanned 0 message(s) in 1 mailbox(es): 0 new report(s), 0 reported msgs (0 pass, 0 "
       "fail)\n",
       ""},
  };
  // The ghost case passes because reports never checks that the account exists. An empty mailbox
  // gives a zero summary and exit 0.
  for (const auto& c : cases) {
    const Outcome run = runner_.Run(c.args);
    EXPECT_EQ(run.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(run.out, c.out) << testing::PrintToString(c.args);
    EXPECT_TRUE(run.err.ends_with(c.errEnd)) << run.err;
  }
  // A runner with no domains has no accounts, so the command stops before opening any mail.
  lumendtest::LumendRunner empty;
  EXPECT_EQ(empty.Run({"dmarc", "reports"}).out, "no mailboxes to scan\n");
}

TEST_F(DMARCReports, HostileReportsInBoundedMemory) {
  // kGiB is 2^30 bytes.
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Stamped as authenticated, so that every document is unpacked and parsed.
  const auto deliver = [&](const std::string& mail) { Deliver(fx::Authenticated(mail)); };
  // A zip whose single entry is declared at 1 GiB.
  deliver(fx::MailWithAttachment("<1@r>", "r.zip", "application/zip",
                                 fx::MakeZip({{"bomb.xml", "", kGiB}})));
  // A gzip stream that inflates to 1 GiB of zeros.
  deliver(fx::MailWithAttachment("<2@r>", "r.xml.gz", "application/gzip", fx::GzipOfZeros(kGiB)));
  // Each entity l1 to l9 holds ten references to the one before it, so &l9; would expand to 10^9
  // copies of "lol", about 3 GB.
  std::string laughs = "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY l0 'lol'>";
  for (int i = 1; i < 10; ++i) {
    laughs += fmt::format("<!ENTITY l{} '{}'>", i, [&] {
      std::string refs;
      for (int j = 0; j < 10; ++j) refs += fmt::format("&l{};", i - 1);
      return refs;
    }());
  }
  laughs +=
      "]><feedback><report_metadata><report_id>&l9;</report_id></report_metadata>"
      "<policy_published><domain>x.test</domain></policy_published><record/></feedback>";
  deliver(fx::PlainMail("<3@r>", laughs));
  // A file outside the mail tree. An external entity points at it, and its content must never
  // reach the output.
  const std::string secret = runner_.Dir() + "/secret.txt";
  { std::ofstream(secret) << "SECRET-CONTENT"; }
  deliver(fx::PlainMail(
      "<4@r>", "<?xml version='1.0'?><!DOCTYPE feedback [<!ENTITY x SYSTEM 'file://" + secret +
                   "'>]><feedback><report_metadata><report_id>&x;</report_id></report_metadata>"
                   "</feedback>"));
  // The report is buried 10000 MIME levels deep.
  deliver(fx::NestedMail(10000, fx::ReportXML("deep")));
  std::string truncated = fx::MakeZip({{"r.xml", fx::ReportXML("cut")}});
  // Half of a valid zip, so the archive ends part way through.
  truncated.resize(truncated.size() / 2);
  deliver(fx::MailWithAttachment("<6@r>", "r.zip", "application/zip", truncated));

  const Outcome run = runner_.Run({"dmarc", "reports"});
  rusage usage{};
  // RUSAGE_CHILDREN takes in every waited-for child, including the setup runs. On Linux ru_maxrss
  // is in KiB, so the limit below is 256 MiB.
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  ASSERT_EQ(run.code, 0) << run.err;
  // All six are scanned, yet none yields a report or a digest.
  EXPECT_EQ(run.out,
            "scanned 6 message(s) in 1 mailbox(es): 0 new report(s), 0 reported msgs (0 pass, 0 "
            "fail)\n");
  EXPECT_EQ(runner_.Count("SELECT COUNT(*) FROM dmarc_reports_in"), 0);
  EXPECT_THAT(run.out + run.err, testing::Not(HasSubstr("SECRET-CONTENT")));
  // The largest child so far: far below what any unpacked bomb would take.
  EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "peak RSS in KiB";
}

}  // namespace
