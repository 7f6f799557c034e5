// Report intake over fake stores and mailboxes: the layouts receivers use,
// a second scan that stores nothing, and hostile attachments that are
// passed over without being unpacked in full.
#include "internal/dmarc/ingest.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include "internal/base/log_for_test.h"
#include "internal/dmarc/archive.h"
#include "internal/dmarc/fixtures_for_test.h"

namespace dmarc {
namespace {

using testing::GzipOf;
using testing::MailWithAttachment;
using testing::MakeZip;
using testing::ReportXML;

// Keyed by report id, so a repeated id returns false the way the real store reports a duplicate.
// An empty id fails, which drives ScanAccount's store-error path.
class FakeStore : public ReportStore {
 public:
  base::Result<bool> InsertDMARCReport(std::string_view, std::string_view reportID,
                                       std::string_view messageID, std::string_view,
                                       std::string_view, std::string_view, int64_t,
                                       int64_t) override {
    if (reportID.empty()) return base::Fail("refusing report without report_id");
    return rows.emplace(std::string(reportID), std::string(messageID)).second;
  }
  std::map<std::string, std::string> rows;  // report id -> message id
};

// ListMessages returns names in map key order, so scans and their Digests follow the numbered
// prefixes of the test names. A name missing at read time fails with "gone".
class FakeMailbox : public MailboxLister {
 public:
  base::Result<std::vector<std::string>> ListMessages(std::string_view, std::string_view,
                                                      std::string_view) const override {
    std::vector<std::string> names;
    for (const auto& [name, body] : messages) names.push_back(name);
    return names;
  }
  base::Result<std::string> GetMessage(std::string_view, std::string_view, std::string_view,
                                       std::string_view name) const override {
    auto it = messages.find(std::string(name));
    if (it == messages.end()) return base::Fail("gone");
    return it->second;
  }
  std::map<std::string, std::string> messages;
};

// The domains and the authserv-id of the tests' own MX.
const Trust kTrust{.HostedDomains = {"example.test"}, .AuthServID = "mx.example.test"};

// The cases below show that this makes the tests' own Authentication-Results field the message's
// first line, the one shape ScanAccount files.
std::string Stored(std::string_view mail) { return testing::Authenticated(mail, "mx.example.test"); }

TEST(IngestTest, ReceiverLayoutsAreStoredOnce) {
  FakeMailbox box;
  // 01 and 02 show zips are found by name whatever its case or content type. In 02, the directory
  // entry and notes.txt store nothing. 03 and 04 cover both gzip suffixes. 05 shows a .bin name is
  // not inflated even when the body is gzip. 07 is bare XML with no headers.
  box.messages = {
      {"01-zip",
       Stored(MailWithAttachment("<z1@r.test>", "receiver.test!example.test!1!2.zip",
                                 "application/zip",
                                 MakeZip({{"report.xml", ReportXML("zip-one")}})))},
      {"02-zip-two",
       Stored(MailWithAttachment("<z2@r.test>", "Reports.ZIP", "application/octet-stream",
                                 MakeZip({{"dir/", ""},
                                          {"dir/a.xml", ReportXML("zip-a")},
                                          {"notes.txt", ReportXML("zip-txt")},
                                          {"dir/b.XML", ReportXML("zip-b")}})))},
      {"03-gz", Stored(MailWithAttachment("<g1@r.test>", "r.xml.gz", "application/gzip",
                                          GzipOf(ReportXML("gz"))))},
      {"04-gzip", Stored(MailWithAttachment("<g2@r.test>", "r.xml.gzip",
                                            "application/octet-stream", GzipOf(ReportXML("gzip"))))},
      {"05-bin", Stored(MailWithAttachment("<b@r.test>", "r.bin", "application/gzip",
                                           GzipOf(ReportXML("bin"))))},
      {"06-bare", Stored(testing::PlainMail("<p@r.test>", ReportXML("bare")))},
      // Found, but a bare document has no sender to have been authenticated.
      {"07-not-mime", "\xEF\xBB\xBF  \r\n" + ReportXML("bom")},
      {"08-no-id", Stored(MailWithAttachment("<n@r.test>", "r.xml", "text/xml", ReportXML("")))},
      {"09-other-root",
       Stored(testing::PlainMail("<o@r.test>", "<?xml version='1.0'?><html/>"))},
  };
  FakeStore store;
  base::testutil::RecordingLogSink logs;
  auto first = ScanAccount(store, box, "example.test", "dmarc", kTrust);
  ASSERT_TRUE(first) << first.error().Message();
  // Stored counts reports and Skipped counts messages: 5 messages give 6 reports, since 02 gives
  // two, and with 4 skipped that makes 9 scanned.
  EXPECT_EQ(first->Scanned, 9);
  EXPECT_EQ(first->Stored, 6);
  EXPECT_EQ(first->Skipped, 4);  // .bin, not authenticated, no report id, another root
  // 08's report has an empty id, so the store refuses it. 09 begins with "<?xml" and so is
  // extracted, but files nothing.
  EXPECT_EQ(store.rows, (std::map<std::string, std::string>{{"zip-one", "<z1@r.test>"},
                                                            {"zip-a", "<z2@r.test>"},
                                                            {"zip-b", "<z2@r.test>"},
                                                            {"gz", "<g1@r.test>"},
                                                            {"gzip", "<g2@r.test>"},
                                                            {"bare", "<p@r.test>"}}));
  ASSERT_EQ(first->Digests.size(), 6u);
  // Digests follow storage order, and 01-zip sorts first.
  EXPECT_EQ(first->Digests[0].ReportID, "zip-one");
  EXPECT_EQ(first->Digests[0].Total, 5);

  logs.Clear();
  // The same mailbox is scanned again, since scanning removes nothing. Every insert now returns
  // false, so all nine messages count as skipped.
  auto second = ScanAccount(store, box, "example.test", "dmarc", kTrust);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Scanned, 9);
  EXPECT_EQ(second->Stored, 0);
  EXPECT_EQ(second->Skipped, 9);
  EXPECT_TRUE(second->Digests.empty());
}

// Anyone can mail a report to a rua address. Only reports about our own
// domains, in mail whose sender our MX saw pass DMARC, are filed; each
// other one is skipped with a line saying why.
TEST(IngestTest, ForgedAndForeignReportsAreSkippedWithAReason) {
  const std::string plain = testing::PlainMail("<p@r.test>", ReportXML("rep"));
  // Each case trips one check. "not-first" shows our field must open the message. "other-from"
  // uses an upper-case authserv-id, which is accepted, and fails only on the header.from domain.
  // "foreign" passes authentication but reports on a domain outside kTrust.
  const struct {
    std::string name;
    std::string message;
    std::string why;  // empty: stored
  } cases[] = {
      {"ours", Stored(plain), ""},
      {"no-results", plain,
       "[dmarc] skipping no-results: no Authentication-Results field of ours comes first"},
      {"other-host", testing::Authenticated(plain, "mx.attacker.test"),
       "[dmarc] skipping other-host: no Authentication-Results field of ours comes first"},
      {"not-first", "Received: from x\r\n" + Stored(plain),
       "[dmarc] skipping not-first: no Authentication-Results field of ours comes first"},
      {"dmarc-fail", testing::Authenticated(plain, "mx.example.test", "fail"),
       "[dmarc] skipping dmarc-fail: dmarc=fail for receiver.test"},
      {"other-from", testing::Authenticated(plain, "MX.Example.Test", "pass", "attacker.test"),
       "[dmarc] skipping other-from: dmarc=pass is for attacker.test, not the From domain "
       "receiver.test"},
      {"foreign", Stored(testing::PlainMail("<f@r.test>", ReportXML("rep-f", "victim.test"))),
       "[dmarc] skipping report \"rep-f\" in foreign: \"victim.test\" is not a domain hosted "
       "here"},
  };
  for (const auto& c : cases) {
    // A fresh mailbox, store and log sink for each case keep one case's rows and log lines out of
    // the next.
    FakeMailbox box;
    box.messages = {{c.name, c.message}};
    FakeStore store;
    base::testutil::RecordingLogSink logs;
    auto scanned = ScanAccount(store, box, "example.test", "dmarc", kTrust);
    const std::string log = logs.Text();
    ASSERT_TRUE(scanned) << c.name;
    EXPECT_EQ(scanned->Stored, c.why.empty() ? 1 : 0) << c.name;
    EXPECT_EQ(store.rows.size(), c.why.empty() ? 1u : 0u) << c.name;
    if (!c.why.empty()) {
      // A substring check, since the log may hold other lines as well.
      EXPECT_NE(log.find(c.why), std::string::npos) << c.name << "\n" << log;
    }
  }
}

TEST(IngestTest, HostileAttachmentsArePassedOver) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // A 1 GiB entry that compresses to under 2 MiB, as checked below.
  const std::string zipBomb = MakeZip({{"bomb.xml", "", kGiB}});
  const std::string gzipBomb = testing::GzipOfZeros(kGiB);
  std::string truncated = MakeZip({{"r.xml", ReportXML("cut")}});
  // Cutting the bytes in half leaves an archive that cannot be read whole.
  truncated.resize(truncated.size() / 2);

  // The bomb is a sound archive whose entry really is 1 GiB.
  {
    // Opening with libzip's consistency check and reading the first MiB shows the bomb is a sound
    // archive of zeros. The empty results later therefore come from the limits, not from a broken
    // file.
    zip_error_t error;
    zip_source_t* source = zip_source_buffer_create(zipBomb.data(), zipBomb.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    ASSERT_NE(archive, nullptr);
    zip_stat_t stat;
    ASSERT_EQ(zip_stat_index(archive, 0, 0, &stat), 0);
    EXPECT_EQ(stat.size, kGiB);
    zip_file_t* file = zip_fopen_index(archive, 0, 0);
    ASSERT_NE(file, nullptr);
    std::string head(1 << 20, 'x');
    EXPECT_EQ(zip_fread(file, head.data(), head.size()), static_cast<zip_int64_t>(head.size()));
    EXPECT_EQ(head, std::string(head.size(), '\0'));
    zip_fclose(file);
    zip_discard(archive);
  }
  EXPECT_LT(zipBomb.size(), size_t{2} << 20);

  // Inflating stops at the cut.
  auto inflated = gunzip(gzipBomb);
  ASSERT_TRUE(inflated);
  // gunzip returns the first kMaxPartBytes of the gigabyte instead of failing.
  EXPECT_EQ(inflated->size(), kMaxPartBytes);
  // Both the oversized entry and the cut archive give no documents.
  EXPECT_TRUE(unzipFirstXML(zipBomb).empty());
  EXPECT_TRUE(unzipFirstXML(truncated).empty());
  // A gzip stream cut after 40 bytes gives no value at all, rather than part of a document.
  EXPECT_FALSE(gunzip(GzipOf(ReportXML("x")).substr(0, 40)).has_value());

  // 65 entries: the last one is never looked at.
  std::vector<testing::ZipEntry> many;
  // Sixty-four .txt entries come before late.xml.
  for (int i = 0; i < 64; ++i) many.push_back({fmt::format("{}.txt", i), "x"});
  many.push_back({"late.xml", ReportXML("late")});
  EXPECT_TRUE(unzipFirstXML(MakeZip(many)).empty());

  // The same inputs, carried through whole messages, give no documents.
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"zip bomb", MailWithAttachment("<1@r>", "r.zip", "application/zip", zipBomb)},
           {"gzip bomb", MailWithAttachment("<2@r>", "r.xml.gz", "application/gzip", gzipBomb)},
           {"truncated zip", MailWithAttachment("<3@r>", "r.zip", "application/zip", truncated)},
           {"10,000 levels", testing::NestedMail(10000, ReportXML("deep"))},
       }) {
    EXPECT_TRUE(extractReportXMLs(message).Documents.empty()) << name;
  }
  // Within the depth limit the same report is found.
  EXPECT_EQ(extractReportXMLs(testing::NestedMail(8, ReportXML("shallow"))).Documents.size(), 1u);
}

TEST(IngestTest, IsXMLDoc) {
  // Leading spaces and a CRLF are trimmed before the prefix check.
  EXPECT_TRUE(isXMLDoc(" \r\n<?xml version='1.0'?><feedback/>"));
  EXPECT_TRUE(isXMLDoc("\xEF\xBB\xBF\n<feedback>"));
  // The prefix must begin the trimmed text; "<?xml" further in does not count.
  EXPECT_FALSE(isXMLDoc("hello <?xml"));
  // Five bytes of prefix plus kMaxXMLDocument more exceed the limit, whatever the text says.
  EXPECT_FALSE(isXMLDoc("<?xml" + std::string(kMaxXMLDocument, 'a')));
}

// A listing failure is the one error ScanAccount returns, and its message comes back unchanged.
TEST(IngestTest, UnlistableMailboxIsAnError) {
  class Broken : public FakeMailbox {
    base::Result<std::vector<std::string>> ListMessages(std::string_view, std::string_view,
                                                        std::string_view) const override {
      return base::Fail("open /mail/x: permission denied");
    }
  } broken;
  FakeStore store;
  auto result = ScanAccount(store, broken, "example.test", "dmarc", kTrust);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "open /mail/x: permission denied");
}

}  // namespace
}  // namespace dmarc
