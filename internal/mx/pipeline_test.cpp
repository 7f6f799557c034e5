// The message pipeline driven through a session, with fake DNS, a fake
// scanner, a fake database and queue, and a real mailbox tree on disk.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/log_for_test.h"
#include "internal/dkim/key.h"
#include "internal/dkim/sign.h"
#include "internal/maildir/fsutil.h"
#include "internal/mx/backend.h"
#include "internal/mx/fakes_for_test.h"
#include "internal/mx/session.h"
#include "internal/srs/srs.h"

namespace mx {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using testing::FakeDB;
using testing::FakeDNS;
using testing::FakeQueue;
using testing::FakeScanner;
using testing::ReplyOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The SPF record set up for sender.test allows exactly this address with -all, so sessions from it
// pass SPF and others fail.
constexpr char kPeer[] = "203.0.113.5";

// From the sender's domain, which SPF lets the peer send for: DMARC passes.
const std::string kMessage =
    "From: Alice <alice@sender.test>\r\n"
    "To: bob@local.test\r\n"
    "Subject: hello\r\n"
    "\r\n"
    "Hi Bob.\r\n";

// From a domain the envelope does not align with: DMARC fails.
const std::string kForged =
    "From: Mallory <boss@forged.test>\r\n"
    "To: bob@local.test\r\n"
    "Subject: pay this\r\n"
    "\r\n"
    "Now.\r\n";

// A copy without the Received field the session put on it, whose date
// changes from run to run.
std::string Untraced(std::string message) {
  // The field starts with the HELO name that Send uses and ends at the first " +0000\r\n" after
  // it, the end of its folded date line; both ends must be found or the copy comes back whole and
  // the comparison fails visibly.
  const size_t start = message.find("Received: from mail.sender.test ([");
  if (start == std::string::npos) return message;
  const std::string_view end = " +0000\r\n";
  const size_t stop = message.find(end, start);
  if (stop == std::string::npos) return message;
  message.erase(start, stop + end.size() - start);
  return message;
}

// Adds Carol under a stored spelling unlike the one clients use, and DNS for sender.test so that
// kMessage passes SPF and DMARC.
class PipelineTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // Stored spellings differ from what clients write.
    backend_->AddLocalUser("carol@Local.Test");
    ASSERT_TRUE(mail_->Init("Local.Test", "carol"));

    // With -all only kPeer passes; a session from another address fails SPF for sender.test.
    dns_->txt["sender.test"] = {"v=spf1 ip4:203.0.113.5 -all"};
    dns_->txt["_dmarc.sender.test"] = {"v=DMARC1; p=reject"};
  }

  // One session: MAIL, each RCPT (all must be accepted), then DATA; the log
  // lines it wrote are kept in log_.
  smtpd::SessionResult<void> Send(std::string_view from, const std::vector<std::string>& rcpts,
                                  const std::string& message, const std::string& peer = kPeer) {
    // The HELO name given here is what Untraced searches for and what the record's HELO holds.
    Session session(*backend_, peer, "mail.sender.test", "opportunistic");
    // EXPECT rather than ASSERT: a refused RCPT is reported with its address, and Data still runs
    // on what was accepted.
    EXPECT_TRUE(session.Mail(from, {}));
    for (const std::string& rcpt : rcpts) {
      auto accepted = session.Rcpt(rcpt, {});
      EXPECT_TRUE(accepted) << rcpt << ": " << accepted.error().Message();
    }
    smtpd::StringDataReader reader(message);
    // The sink exists only around Data, so log_ holds what DATA wrote and is replaced on every
    // Send.
    base::testutil::RecordingLogSink logs;
    auto result = session.Data(reader);
    log_ = logs.Text();
    return result;
  }

  std::vector<std::string> BobJunk() { return Messages("local.test", "Bob", "Junk"); }
  // Carol's mailbox is read under the stored spelling "Local.Test", not the "local.test" clients
  // write.
  std::vector<std::string> CarolInbox() { return Messages("Local.Test", "carol"); }
  std::vector<std::string> CarolJunk() { return Messages("Local.Test", "carol", "Junk"); }

  // Both pieces are needed: without the signer outside members are skipped, and without the queue
  // an SRS relay fails with "relay not configured".
  void UseForwarding() {
    signer_ = srs::New("test-secret", "", 0);
    backend_->SetSRS(signer_);
    backend_->SetOutbound(queue_);
  }

  std::shared_ptr<FakeQueue> queue_ = std::make_shared<FakeQueue>();
  std::shared_ptr<const srs::Signer> signer_;
  std::string log_;
};

TEST_F(PipelineTest, CleanMessageIsStampedFiledAndRecorded) {
  auto result = Send("Alice@Sender.test", {"BOB@local.TEST"}, kMessage);
  EXPECT_EQ(ReplyOf(result), "250 2.0.0 OK: queued");

  // Filed under the stored spelling, whatever case the client wrote.
  auto inbox = BobInbox();
  ASSERT_THAT(inbox, SizeIs(1));
  EXPECT_EQ(Untraced(inbox[0]),
            "Authentication-Results: mx.local.test; spf=pass; dkim=none; dmarc=pass (p=REJECT) "
            "header.from=sender.test\r\n" +
                kMessage);
  // The quota is asked for the stored spelling, not the client's, and only once.
  EXPECT_THAT(db_->quota_asks, ElementsAre("Bob@local.test"));

  EXPECT_THAT(log_, HasSubstr("[mx] SPF pass for from=alice@sender.test peer=203.0.113.5 ("));
  EXPECT_THAT(log_, HasSubstr("[mx] DKIM none for d= s= reason=no DKIM-Signature header"));
  EXPECT_THAT(log_, HasSubstr("[mx] DMARC pass for from=Alice <alice@sender.test> "
                              "(policy=reject action=accept no policy)"));
  // dkim_results=1 although the message carries no signature: the single result is the "none"
  // logged above.
  EXPECT_THAT(log_, HasSubstr(fmt::format(
                        "[mx] DATA from=alice@sender.test to=[BOB@local.TEST] peer=203.0.113.5 "
                        "tls=opportunistic spf=pass dkim_results=1 dmarc=pass size={}\n",
                        kMessage.size())));

  auto records = db_->Records();
  ASSERT_THAT(records, SizeIs(1));
  const InboundAuth& r = records[0];
  auto names = mail_->ListMessages("local.test", "Bob", "INBOX");
  ASSERT_TRUE(names && names->size() == 1);
  // The record points at the one file stored in Bob's INBOX.
  EXPECT_EQ(r.MessagePath, (*names)[0]);
  EXPECT_EQ(r.PeerIP, kPeer);
  EXPECT_EQ(r.PeerTLS, "opportunistic");
  EXPECT_EQ(r.HELO, "mail.sender.test");
  EXPECT_EQ(r.EnvFrom, "alice@sender.test");
  EXPECT_EQ(r.EnvTo, "BOB@local.TEST");
  EXPECT_EQ(r.SPFResult, "pass");
  EXPECT_EQ(r.SPFDetail, "v=spf1 ip4:203.0.113.5 -all");
  EXPECT_EQ(r.DKIMResult, "none");
  EXPECT_EQ(r.DKIMDomain, "");
  EXPECT_EQ(r.DMARCResult, "pass");
  EXPECT_EQ(r.DMARCPolicy, "policy=reject action=accept no policy");
  EXPECT_EQ(r.HeaderFrom, "sender.test");
}

TEST_F(PipelineTest, PassingSignatureIsRecorded) {
  auto key = dkim::NewKey("sender.test", "sel");
  ASSERT_TRUE(key) << key.error().Message();
  auto record = dkim::DNSRecord(*key);
  ASSERT_TRUE(record);
  // The public key is published under selector "sel" of sender.test, which the signature names.
  dns_->txt["sel._domainkey.sender.test"] = {*record};
  // A second, broken signature ahead of the good one: the record names the pass.
  auto signedMessage = dkim::signMessage(kMessage, *key, std::time(nullptr));
  ASSERT_TRUE(signedMessage) << signedMessage.error().Message();
  // The broken signature names other.test, for which no key is published, so it cannot pass; the
  // record still carries the good one's domain.
  const std::string message =
      "DKIM-Signature: v=1; a=rsa-sha256; d=other.test; s=x; h=from; bh=AAAA; b=AAAA\r\n" +
      *signedMessage;

  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, message)),
            "250 2.0.0 OK: queued");
  EXPECT_THAT(log_, HasSubstr("[mx] DKIM pass for d=sender.test s=sel reason="));
  auto records = db_->Records();
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].DKIMResult, "pass");
  EXPECT_EQ(records[0].DKIMDomain, "sender.test");
  EXPECT_THAT(BobInbox().at(0), HasSubstr("dkim=pass header.d=sender.test header.s=sel;"));
}

TEST_F(PipelineTest, DMARCFailureFollowsPolicyOnlyWhenEnforced) {
  struct Case {
    std::string policy;
    bool enforce;
    std::string reply;
    int inbox, junk;  // copies Bob and Carol each get
  };
  // Reading a row: reject enforced refuses and stores nothing; reject unenforced files in INBOX;
  // quarantine enforced files in Junk; quarantine unenforced and none file in INBOX.
  const std::vector<Case> cases = {
      {"reject", true, "550 5.7.1 message rejected: DMARC p=reject for forged.test", 0, 0},
      {"reject", false, "250 2.0.0 OK: queued", 1, 0},
      {"quarantine", true, "250 2.0.0 OK: queued", 0, 1},
      {"quarantine", false, "250 2.0.0 OK: queued", 1, 0},
      {"none", true, "250 2.0.0 OK: queued", 1, 0},
  };
  // Carol is reached through a group: quarantine applies to members too.
  db_->groups["team@local.test"] = {"carol@local.test"};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("p={} enforce={}", c.policy, c.enforce));
    // Only the DMARC record changes between cases; forged.test has no SPF record and the envelope
    // domain sender.test does not align with it, so DMARC fails each time.
    dns_->txt["_dmarc.forged.test"] = {"v=DMARC1; p=" + c.policy};
    backend_->SetDMARCEnforce(c.enforce);
    // The cases share the mailboxes, so counts are taken before each Send and compared as growth.
    const size_t inbox = BobInbox().size(), junk = BobJunk().size();
    const size_t records = db_->Records().size();

    EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test", "team@local.test"}, kForged)),
              c.reply);
    const std::string detail =
        fmt::format("policy={} action={} no policy", c.policy,
                    antispam::ActionText(dmarcDisposition(dmarc::Verdict::kFail, c.policy)));
    EXPECT_THAT(log_,
                HasSubstr("[mx] DMARC fail for from=Mallory <boss@forged.test> (" + detail + ")"));
    EXPECT_EQ(BobInbox().size(), inbox + c.inbox);
    EXPECT_EQ(BobJunk().size(), junk + c.junk);
    // Carol, reached only through the group, gets as many copies as Bob, and in the same folder.
    EXPECT_EQ(CarolInbox().size() + CarolJunk().size(), BobInbox().size() + BobJunk().size());
    EXPECT_EQ(CarolJunk().size(), BobJunk().size());
    const bool stored = c.inbox + c.junk > 0;
    // One record per accepted message, though Bob and Carol each got a copy.
    EXPECT_EQ(db_->Records().size(), records + (stored ? 1 : 0));
    if (!stored) {
      EXPECT_THAT(log_, HasSubstr("[mx] REJECT from=alice@sender.test "
                                  "to=[bob@local.test team@local.test] (" +
                                  detail + ")"));
    }
    if (c.junk > 0) {
      EXPECT_THAT(log_, HasSubstr("[mx] DMARC QUARANTINE from=alice@sender.test "
                                  "to=[bob@local.test team@local.test] -> Junk (" +
                                  detail + ")"));
    }
    if (stored) {
      // The field shows what the policy asked for, enforced or not.
      const std::string filed = c.junk > 0 ? BobJunk().back() : BobInbox().back();
      EXPECT_THAT(filed, StartsWith("Authentication-Results: mx.local.test; spf=pass; dkim=none; "
                                    "dmarc=fail"));
      if (c.policy == "reject") {
        // Kept because enforcement was off, yet the field still shows the reject disposition.
        EXPECT_THAT(filed, HasSubstr("(p=REJECT dis=REJECT)"));
      }
      EXPECT_EQ(db_->Records().back().DMARCPolicy, detail);
      EXPECT_EQ(db_->Records().back().DMARCResult, "fail");
    }
  }
}

TEST_F(PipelineTest, ScannerVerdicts) {
  // A passing message: only the scanner decides.
  auto scanner =
      std::make_shared<FakeScanner>(antispam::Verdict{antispam::Action::kReject, 15.04, "spam"});
  backend_->SetScanner(scanner);
  // The message passes DMARC, so the scanner's reject applies with enforcement on or off.
  for (bool enforce : {true, false}) {
    backend_->SetDMARCEnforce(enforce);
    EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, kMessage)),
              "550 5.7.1 message rejected: content policy");
    // The score 15.04 is logged to one decimal, as 15.0.
    EXPECT_THAT(log_, HasSubstr("[mx] SCAN reject from=alice@sender.test score=15.0 (spam)"));
    EXPECT_THAT(log_, HasSubstr("[mx] REJECT from=alice@sender.test to=[bob@local.test] "
                                "(content scan reject)"));
  }
  // The scanner sees the message as received, not the stamped copy.
  EXPECT_EQ(scanner->Scanned().back(), kMessage);
  EXPECT_THAT(BobInbox(), IsEmpty());
  EXPECT_THAT(db_->Records(), IsEmpty());

  // A quarantine verdict files the message in Junk; the log line still says DMARC QUARANTINE, as
  // delivery writes it whenever the folder is Junk, whoever chose it.
  backend_->SetScanner(std::make_shared<FakeScanner>(
      antispam::Verdict{antispam::Action::kQuarantine, 6.24, "bulk"}));
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, kMessage)),
            "250 2.0.0 OK: queued");
  EXPECT_THAT(log_, HasSubstr("[mx] SCAN quarantine from=alice@sender.test score=6.2 (bulk)"));
  EXPECT_THAT(log_, HasSubstr("[mx] DMARC QUARANTINE from=alice@sender.test to=[bob@local.test] "
                              "-> Junk (policy=reject action=accept no policy)"));
  EXPECT_THAT(BobJunk(), SizeIs(1));
  EXPECT_THAT(BobInbox(), IsEmpty());
  EXPECT_THAT(db_->Records(), SizeIs(1));

  // With no scanner configured nothing is scanned.
  backend_->SetRspamd("  ", "secret");
  EXPECT_EQ(backend_->settings()->scanner, nullptr);
}

TEST_F(PipelineTest, MessageWithoutOneUsableAuthorIsADMARCPermerror) {
  // Each names no single author that DMARC could check.
  const std::vector<std::string> tricks = {
      "Subject: no sender header\r\nfrom x\r\n\r\nFrom: not a header\r\n",
      "From: alice@sender.test\r\nFrom: boss@forged.test\r\n\r\nbody\r\n",
      "From: alice@sender.test, boss@forged.test\r\n\r\nbody\r\n",
      "From: \"Boss <boss@forged.test>\r\n\r\nbody\r\n",
      "From: alice@sender.test\r\nfrom : boss@forged.test\r\n\r\nbody\r\n",
  };
  for (const std::string& message : tricks) {
    SCOPED_TRACE(message);
    backend_->SetDMARCEnforce(true);
    EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, message)),
              "550 5.7.1 message rejected: DMARC permerror: no single valid From");
    // With no usable author no DKIM line is logged, though the stamped field below still says
    // dkim=none.
    EXPECT_THAT(log_, Not(HasSubstr("[mx] DKIM")));
    EXPECT_THAT(log_, HasSubstr("dmarc=permerror"));
    EXPECT_THAT(BobInbox(), IsEmpty());

    backend_->SetDMARCEnforce(false);
    EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, message)),
              "250 2.0.0 OK: queued");
    auto inbox = BobInbox();
    ASSERT_THAT(inbox, SizeIs(1));
    EXPECT_THAT(inbox[0], StartsWith("Authentication-Results: mx.local.test; spf=pass; dkim=none; "
                                     "dmarc=permerror (dis=REJECT)\r\n"));
    auto records = db_->Records();
    ASSERT_THAT(records, Not(IsEmpty()));
    // No single author, so the record names no header domain.
    EXPECT_EQ(records.back().HeaderFrom, "");
    EXPECT_EQ(records.back().DMARCResult, "permerror");
    auto names = mail_->ListMessages("local.test", "Bob", "INBOX");
    ASSERT_TRUE(names && names->size() == 1);
    // The copy is removed so each trick starts with an empty INBOX and SizeIs(1) holds.
    ASSERT_TRUE(mail_->DeleteMessage("local.test", "Bob", "INBOX", names->front()));
  }
}

TEST_F(PipelineTest, FoldedFromIsReadWhole) {
  backend_->SetDMARCEnforce(true);
  dns_->txt["_dmarc.forged.test"] = {"v=DMARC1; p=reject"};
  const std::string folded =
      "Subject: a\r\nFROM :  \"Mallory, the boss\"\r\n <boss@forged.test>  \r\n\r\nNow.\r\n";
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, folded)),
            "550 5.7.1 message rejected: DMARC p=reject for forged.test");
  // The fold's line break is gone and the outer spaces trimmed in the logged author.
  EXPECT_THAT(log_, HasSubstr("[mx] DMARC fail for from=\"Mallory, the boss\" <boss@forged.test>"));
}

TEST_F(PipelineTest, ResultsForgedInOurNameAreRemoved) {
  const std::string theirs = "Authentication-Results: other.test; spf=pass\r\n";
  // Our name in other case, and a lower-case field with a space before the colon and a folded
  // body, are both removed; the field for other.test stays.
  const std::string forged =
      "Authentication-Results: MX.local.test; spf=pass; dkim=pass; dmarc=pass\r\n" + theirs +
      "authentication-results : mx.local.test 1;\r\n dmarc=pass\r\n" + kForged;
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, forged)), "250 2.0.0 OK: queued");
  auto inbox = BobInbox();
  ASSERT_THAT(inbox, SizeIs(1));
  // Our new field comes first and the kept foreign one follows it; dmarc=none, as forged.test
  // publishes no record in this test.
  EXPECT_THAT(Untraced(inbox[0]),
              StartsWith("Authentication-Results: mx.local.test; spf=pass; dkim=none; "
                         "dmarc=none header.from=forged.test\r\n" +
                         theirs + "From: Mallory"));
}

TEST_F(PipelineTest, FromFieldExtraction) {
  struct Case {
    std::string message;
    std::vector<std::string> from;
  };
  // Values are trimmed; several fields are all returned, however the name is cased or spaced
  // before the colon; nothing after the blank line counts; a fold is joined with its inner tab
  // kept; a last line without CRLF is read; names that only contain From do not match; an empty
  // message gives none.
  const std::vector<Case> cases = {
      {"Subject: a\r\nFROM:   Bob <b@x.test>  \r\n\r\nbody", {"Bob <b@x.test>"}},
      {"from:a@x.test\r\nFrom \t: second@y.test\r\n\r\n", {"a@x.test", "second@y.test"}},
      {"Subject: a\r\n\r\nFrom: body@x.test\r\n", {}},
      {"From: Bob\r\n <b@x.test>\r\n\tmore\r\nTo: x\r\n <y>\r\n\r\n", {"Bob <b@x.test>\tmore"}},
      {"From: only header", {"only header"}},
      {"Fromage: no\r\nX-From: no\r\n\r\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extractFromFields(c.message), c.from) << c.message;
}

TEST_F(PipelineTest, DNSFailureDefersInsteadOfRejecting) {
  // SPF would pass, but its lookup fails for now.
  dns_->failing.insert("sender.test");
  for (const std::string policy : {"reject", "quarantine"}) {
    SCOPED_TRACE(policy);
    dns_->txt["_dmarc.sender.test"] = {"v=DMARC1; p=" + policy};
    backend_->SetDMARCEnforce(true);
    // Enforced, both policies defer with 451 rather than reject or quarantine, so the sender
    // retries once DNS answers.
    EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, kMessage)),
              "451 4.7.5 DMARC check for sender.test failed temporarily, try later");
    EXPECT_THAT(log_, HasSubstr("[mx] DMARC temperror for from=Alice <alice@sender.test>"));
    EXPECT_THAT(BobInbox(), IsEmpty());
    EXPECT_THAT(BobJunk(), IsEmpty());
  }
  backend_->SetDMARCEnforce(false);
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, kMessage)),
            "250 2.0.0 OK: queued");
  ASSERT_THAT(BobInbox(), SizeIs(1));
  // Shows QUARANTINE because the loop's last case left that policy published.
  EXPECT_THAT(BobInbox()[0], HasSubstr("; dmarc=temperror (p=QUARANTINE) header.from=sender.test"));
}

TEST_F(PipelineTest, OverQuotaRecipientFailsAloneAndIsNamed) {
  // With the 1,100,000-byte filler below, Carol's 1 MB quota is already used up.
  db_->quotas["carol@local.test"] = 1;
  std::istringstream big(std::string(1100000, 'x'));
  ASSERT_TRUE(mail_->Deliver("Local.Test", "carol", big, 0));

  auto result = Send("alice@sender.test", {"Carol@local.test", "bob@local.test"}, kMessage);
  // Only Carol fails, named as the client wrote her; the failure is permanent, so 554, while Bob's
  // copy is kept.
  EXPECT_EQ(ReplyOf(result),
            "554 5.0.0 Error: transaction failed: delivery failed: Carol@local.test: "
            "mailbox quota exceeded (1 MB used of 1 MB)");
  EXPECT_THAT(BobInbox(), SizeIs(1));
  EXPECT_THAT(CarolInbox(), SizeIs(1));  // only the filler
  // Bob's copy was stored, so the message is recorded.
  ASSERT_THAT(db_->Records(), SizeIs(1));

  // Quarantine is held to the same quota, so Junk cannot fill the disk.
  backend_->SetScanner(
      std::make_shared<FakeScanner>(antispam::Verdict{antispam::Action::kQuarantine, 9, ""}));
  // Junk is held to the same quota: Carol's quarantined copy is refused while Bob's goes to his
  // Junk.
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"carol@local.test", "bob@local.test"}, kMessage)),
            "554 5.0.0 Error: transaction failed: delivery failed: carol@local.test: "
            "mailbox quota exceeded (1 MB used of 1 MB)");
  EXPECT_THAT(CarolJunk(), IsEmpty());
  EXPECT_THAT(BobJunk(), SizeIs(1));
}

// Folders below Junk (a client's "Junk/2023") are folders of their own:
// quarantine files into Junk itself, and what lies below counts towards
// the quota like everything else in the mailbox.
TEST_F(PipelineTest, QuarantineFilesIntoJunkBesideFoldersBelowIt) {
  backend_->SetScanner(
      std::make_shared<FakeScanner>(antispam::Verdict{antispam::Action::kQuarantine, 9, ""}));
  // Over 1 MB placed in the folder below Junk counts against Carol's mailbox.
  std::istringstream old("Subject: old junk\r\n\r\n" + std::string(1100000, 'x'));
  auto kept = mail_->DeliverToFolder("Local.Test", "carol", "Junk/2023", old);
  ASSERT_TRUE(kept);
  const auto below = Messages("Local.Test", "carol", "Junk/2023");
  db_->quotas["carol@local.test"] = 1;
  // With a 1 MB quota the folder below Junk alone fills it.
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"carol@local.test"}, kMessage)),
            "554 5.0.0 Error: transaction failed: delivery failed: carol@local.test: "
            "mailbox quota exceeded (1 MB used of 1 MB)");
  EXPECT_THAT(CarolJunk(), IsEmpty());

  // A 2 MB quota leaves room, and the copy lands in Junk itself, leaving Junk/2023 as it was.
  db_->quotas["carol@local.test"] = 2;
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"carol@local.test"}, kMessage)),
            "250 2.0.0 OK: queued");
  EXPECT_THAT(CarolJunk(), SizeIs(1));
  EXPECT_THAT(CarolInbox(), IsEmpty());
  EXPECT_EQ(Messages("Local.Test", "carol", "Junk/2023"), below);
}

TEST_F(PipelineTest, AddressNamedTwiceGetsOneCopy) {
  UseForwarding();
  db_->groups["team@local.test"] = {"bob@local.test", "friend@remote.test"};
  // Bob, Friend and Carol appear in both groups or directly under other spellings; each must still
  // get one copy.
  db_->groups["crew@local.test"] = {"BOB@local.test", "Friend@Remote.test", "carol@local.test"};

  // The same mailbox a hundred times in every spelling, and again and the
  // same outside member through two groups.
  std::vector<std::string> rcpts;
  // Fifty entries alternating between two spellings of Bob's address.
  for (int i = 0; i < 50; ++i) rcpts.push_back(i % 2 ? "bob@local.test" : "BOB@Local.Test");
  rcpts.push_back("team@local.test");
  rcpts.push_back("Team@local.test");
  rcpts.push_back("crew@local.test");
  rcpts.push_back("carol@local.test");
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", rcpts, kMessage)), "250 2.0.0 OK: queued");
  EXPECT_THAT(BobInbox(), SizeIs(1));
  EXPECT_THAT(CarolInbox(), SizeIs(1));
  auto calls = queue_->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  // One queue call with the outside member once, in the spelling team lists.
  EXPECT_THAT(calls[0].recipients, ElementsAre("friend@remote.test"));

  // An SRS address given twice is relayed once.
  auto bounce =
      signer_->Forward("alice@sender.test", "local.test", std::chrono::system_clock::now());
  ASSERT_TRUE(bounce);
  std::string shouted = *bounce;
  // Only the domain part is upper-cased, so the two addresses differ in case alone.
  shouted.replace(shouted.rfind('@'), std::string::npos, "@LOCAL.TEST");
  EXPECT_EQ(ReplyOf(Send("", {*bounce, shouted}, kMessage)), "250 2.0.0 OK: queued");
  // Two calls in all: the one from the group above and one for both SRS spellings.
  EXPECT_THAT(queue_->Calls(), SizeIs(2));
}

TEST_F(PipelineTest, UnreadableQuotaIsLoggedAndTheMailKept) {
  // Every quota lookup fails; delivery goes on without the check and logs the address as the
  // client wrote it.
  db_->fail_quotas = true;
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, kMessage)),
            "250 2.0.0 OK: queued");
  EXPECT_THAT(BobInbox(), SizeIs(1));
  EXPECT_THAT(log_, HasSubstr("[mx] bob@local.test: quota lookup: database is locked "
                              "(delivering without the quota check)"));
}

// A copy the disk could not be made to keep is refused for now, never
// acknowledged and never bounced, and no part of it is left visible.
TEST_F(PipelineTest, StoreThatCannotSyncAsksTheSenderToRetry) {
  struct FailingSync {
    // SetSyncCall returns the call it replaces, which the destructor puts back, so the failure
    // ends with the block even if an expectation fails.
    maildir::SyncCall previous = maildir::SetSyncCall([](int) {
      errno = EIO;
      return -1;
    });
    ~FailingSync() { maildir::SetSyncCall(previous); }
  };
  {
    FailingSync failing;
    auto result = Send("alice@sender.test", {"bob@local.test", "carol@local.test"}, kMessage);
    // Both recipients fail, joined by "; "; 451 4.3.0 because a store fault is temporary.
    EXPECT_THAT(ReplyOf(result), StartsWith("451 4.3.0 delivery failed: bob@local.test: "));
    // The reply says what failed; the failing call and its path are logged.
    EXPECT_THAT(ReplyOf(result),
                HasSubstr("; carol@local.test: mailbox could not be written (Input/output error)"));
    // The mailbox root stays out of the reply and is only logged, with the failing call.
    EXPECT_THAT(ReplyOf(result), Not(HasSubstr(mail_->Root())));
    EXPECT_THAT(log_, HasSubstr("[mx] deliver to carol@local.test failed: sync temp file: fsync " +
                                mail_->Root()));
  }
  EXPECT_THAT(BobInbox(), IsEmpty());
  EXPECT_THAT(CarolInbox(), IsEmpty());
  EXPECT_THAT(db_->Records(), IsEmpty());
  // Failed deliveries leave no temporary file behind in either mailbox.
  for (const char* tmp : {"/local.test/Bob/Maildir/tmp", "/Local.Test/carol/Maildir/tmp"}) {
    EXPECT_TRUE(std::filesystem::is_empty(mail_->Root() + tmp)) << tmp;
  }

  // An over-quota recipient beside a store fault: the fault decides, as
  // the retry may still succeed.
  db_->quotas["carol@local.test"] = 1;
  std::istringstream big(std::string(1100000, 'x'));
  ASSERT_TRUE(mail_->Deliver("Local.Test", "carol", big, 0));
  {
    FailingSync failing;
    // Carol's quota failure is permanent but Bob's sync failure is temporary, so the whole reply
    // is 451, and Carol's failure leads it because she is listed first.
    EXPECT_THAT(
        ReplyOf(Send("alice@sender.test", {"carol@local.test", "bob@local.test"}, kMessage)),
        StartsWith("451 4.3.0 delivery failed: carol@local.test: mailbox quota exceeded"));
  }
  EXPECT_THAT(BobInbox(), IsEmpty());

  // Once the disk works again the retry is taken.
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, kMessage)),
            "250 2.0.0 OK: queued");
  EXPECT_THAT(BobInbox(), SizeIs(1));
}

TEST_F(PipelineTest, NoRecordWhenEveryDeliveryFails) {
  db_->quotas["bob@local.test"] = 1;
  std::istringstream big(std::string(1100000, 'x'));
  ASSERT_TRUE(mail_->Deliver("local.test", "Bob", big, 0));
  // Bob is the only recipient and over quota, so nothing is stored and no record is written.
  EXPECT_THAT(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, kMessage)),
              StartsWith("554 5.0.0 Error: transaction failed: delivery failed: bob@local.test: "));
  EXPECT_THAT(db_->Records(), IsEmpty());
}

TEST_F(PipelineTest, RecordFailureDoesNotChangeTheReply) {
  db_->fail_records = true;
  // The record fails after the copy is stored, so only a log line shows it.
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, kMessage)),
            "250 2.0.0 OK: queued");
  EXPECT_THAT(log_, HasSubstr("[mx] failed to record inbound_auth: disk I/O error"));
}

TEST_F(PipelineTest, NestedGroupWithOutsideMemberIsForwardedWithSRSSender) {
  UseForwarding();
  // The spaces around the outside member are trimmed before forwarding; sub lists Bob again in
  // another case.
  db_->groups["team@local.test"] = {"bob@local.test", "sub@local.test", " friend@remote.test "};
  db_->groups["sub@local.test"] = {"carol@local.test", "BOB@local.test"};

  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"Team@Local.test"}, kMessage)),
            "250 2.0.0 OK: queued");
  EXPECT_THAT(BobInbox(), SizeIs(1));
  EXPECT_THAT(CarolInbox(), SizeIs(1));
  EXPECT_THAT(BobInbox()[0], StartsWith("Authentication-Results: "));

  auto calls = queue_->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  // As received, under our Received field alone.
  EXPECT_THAT(calls[0].message, StartsWith("Received: from mail.sender.test ([203.0.113.5])\r\n"
                                           "\tby mx.local.test with ESMTP\r\n"
                                           "\tfor <Team@Local.test>; "));
  EXPECT_EQ(Untraced(calls[0].message), kMessage);
  EXPECT_THAT(calls[0].recipients, ElementsAre("friend@remote.test"));
  EXPECT_EQ(calls[0].account_id, "");
  EXPECT_EQ(calls[0].domain_id, "");
  // The envelope sender is rewritten in local.test, and the signer can turn it back into Alice's
  // address.
  EXPECT_THAT(calls[0].env_from, AllOf(StartsWith("SRS0="), ::testing::EndsWith("@local.test")));
  auto reversed = signer_->Reverse(calls[0].env_from);
  ASSERT_TRUE(reversed) << reversed.error().Message();
  EXPECT_EQ(*reversed, "alice@sender.test");
  EXPECT_THAT(log_, HasSubstr(fmt::format("[mx] group Team@Local.test: forwarded to "
                                          "friend@remote.test as {}\n",
                                          calls[0].env_from)));
  // Bob, reached again through sub, is dropped as already seen.
  EXPECT_THAT(log_, HasSubstr("[forward] cycle/overflow: dropping BOB@local.test"));
  EXPECT_THAT(db_->Records(), SizeIs(1));
}

TEST_F(PipelineTest, SelfListingGroupDeliversOnce) {
  // The group lists itself, Bob twice in two spellings, and a member with no mailbox here.
  db_->groups["loop@local.test"] = {"loop@local.test", "bob@local.test", "Bob@local.test",
                                    "ghost@local.test"};
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"loop@local.test"}, kMessage)),
            "250 2.0.0 OK: queued");
  EXPECT_THAT(BobInbox(), SizeIs(1));
  EXPECT_THAT(log_, HasSubstr("[forward] cycle/overflow: dropping loop@local.test"));
  EXPECT_THAT(log_, HasSubstr("[mx] group loop@local.test: dropping unknown member "
                              "ghost@local.test (fix group membership)"));
}

TEST_F(PipelineTest, OutsideMembersWithoutForwardingOrSender) {
  db_->groups["team@local.test"] = {"bob@local.test", "friend@remote.test"};
  // No SRS signer and no queue: skipped, and the local member still served.
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"team@local.test"}, kMessage)),
            "250 2.0.0 OK: queued");
  EXPECT_THAT(log_, HasSubstr("[mx] group team@local.test: SKIPPING external friend@remote.test "
                              "(SRS/forwarding not configured)"));
  EXPECT_THAT(BobInbox(), SizeIs(1));

  // A bounce (null sender) is never forwarded.
  UseForwarding();
  // A null sender cannot be rewritten, so the outside member is skipped while Bob still gets his
  // copy.
  EXPECT_EQ(ReplyOf(Send("", {"team@local.test"}, kMessage)), "250 2.0.0 OK: queued");
  EXPECT_THAT(log_, HasSubstr("[mx] group team@local.test: SRS forward for friend@remote.test "
                              "failed: "));
  EXPECT_THAT(queue_->Calls(), IsEmpty());
  EXPECT_THAT(BobInbox(), SizeIs(2));

  // A queue failure names the member and asks the sender to try again.
  queue_->fail = true;
  // A queue failure makes the reply temporary and names the member, though Bob's copy was already
  // stored.
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"team@local.test"}, kMessage)),
            "451 4.3.0 delivery failed: friend@remote.test: queue full");
  EXPECT_THAT(BobInbox(), SizeIs(3));
}

TEST_F(PipelineTest, GroupOfOnlyOutsideMembersLeavesNoRecord) {
  UseForwarding();
  db_->groups["list@local.test"] = {"friend@remote.test"};
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"list@local.test"}, kMessage)),
            "250 2.0.0 OK: queued");
  EXPECT_THAT(queue_->Calls(), SizeIs(1));
  // Nothing was stored locally, so there is no file for a record.
  EXPECT_THAT(db_->Records(), IsEmpty());
}

TEST_F(PipelineTest, SRSBounceIsRelayedToTheOriginalSender) {
  UseForwarding();
  auto address =
      signer_->Forward("alice@remote.test", "local.test", std::chrono::system_clock::now());
  ASSERT_TRUE(address);

  EXPECT_EQ(ReplyOf(Send("", {*address}, kMessage)), "250 2.0.0 OK: queued");
  auto calls = queue_->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  // The bounce keeps its null sender and goes to the address the SRS address was made for.
  EXPECT_EQ(calls[0].env_from, "");
  EXPECT_THAT(calls[0].recipients, ElementsAre("alice@remote.test"));
  // The relayed copy has the Received field but no Authentication-Results field.
  EXPECT_EQ(Untraced(calls[0].message), kMessage);
  EXPECT_THAT(log_, HasSubstr(fmt::format("[mx] SRS relay {} -> alice@remote.test", *address)));
  // Nothing was stored here, so nothing is recorded.
  EXPECT_THAT(db_->Records(), IsEmpty());

  // A forged hash is refused at RCPT, before any data is taken.
  std::string forged = *address;
  // Picks A unless the character already is A, so the address always changes.
  forged[5] = forged[5] == 'A' ? 'B' : 'A';
  Session session(*backend_, kPeer, "mail.sender.test", "opportunistic");
  ASSERT_TRUE(session.Mail("", {}));
  auto refused = session.Rcpt(forged, {});
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().Smtp(), nullptr);
  EXPECT_EQ(refused.error().Smtp()->code, 550);
  EXPECT_EQ(refused.error().Smtp()->enhanced.Text(), "5.1.1");
  EXPECT_EQ(refused.error().Smtp()->message, "unknown recipient " + forged);
  // The refused address is not added to the session, and nothing more is queued.
  EXPECT_THAT(session.rcpts(), IsEmpty());
  EXPECT_THAT(queue_->Calls(), SizeIs(1));

  // Without a queue there is nowhere to relay to.
  backend_->SetOutbound(nullptr);
  // Without a queue the relay fails permanently, naming the SRS address.
  EXPECT_EQ(ReplyOf(Send("", {*address}, kMessage)),
            "554 5.0.0 Error: transaction failed: delivery failed: " + *address +
                ": relay not configured");
}

TEST_F(PipelineTest, Blocklists) {
  backend_->SetDNSBL(true, {"bl.test", "listed.test"});
  dns_->hosts["5.113.0.203.listed.test"] = {"127.0.0.2"};
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, kMessage)),
            "550 5.7.1 sending IP listed in listed.test");
  EXPECT_THAT(log_, HasSubstr("[mx] DNSBL listed peer=203.0.113.5 zone=listed.test code=127.0.0.2 "
                              "(rejected)"));
  // The blocklist refusal comes before SPF, so no SPF line is logged.
  EXPECT_THAT(log_, Not(HasSubstr("[mx] SPF")));
  EXPECT_THAT(BobInbox(), IsEmpty());
  EXPECT_THAT(db_->Records(), IsEmpty());

  // Private and loopback peers are not looked up; nor is anyone with the
  // blocklists off.
  const int lookups = dns_->host_lookups.load();
  for (const char* peer : {"10.1.2.3", "127.0.0.1", "::1"}) {
    EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, kMessage, peer)),
              "250 2.0.0 OK: queued");
  }
  backend_->SetDNSBL(false, {"listed.test"});
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, kMessage)),
            "250 2.0.0 OK: queued");
  // No lookup was made for the private and loopback peers or with the blocklists off.
  EXPECT_EQ(dns_->host_lookups.load(), lookups);
}

TEST_F(PipelineTest, PeerThatIsNoAddressSkipsSPF) {
  // "pipe" does not parse as an address, so SPF is skipped and recorded as none.
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, kMessage, "pipe")),
            "250 2.0.0 OK: queued");
  EXPECT_THAT(log_, Not(HasSubstr("[mx] SPF")));
  auto records = db_->Records();
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].SPFResult, "none");
  EXPECT_EQ(records[0].SPFDetail, "no peer IP");
}

TEST_F(PipelineTest, FaultIsCaughtAndRejected) {
  backend_->SetScanner(std::make_shared<FakeScanner>(antispam::Verdict{}, /*throws=*/true));
  // The scanner's throw escapes the pipeline and is caught in Data, so the reply is a plain error
  // and nothing is stored.
  EXPECT_EQ(ReplyOf(Send("alice@sender.test", {"bob@local.test"}, kMessage)),
            "554 5.0.0 Error: transaction failed: 5.7.1 internal error processing message");
  EXPECT_THAT(log_, HasSubstr("[mx] PANIC in DATA from=alice@sender.test: scanner exploded "
                              "(message rejected, daemon survives)"));
  EXPECT_THAT(BobInbox(), IsEmpty());
}

// A reader that fails like a broken transfer, or never ends.
class ScriptedReader final : public smtpd::DataReader {
 public:
  explicit ScriptedReader(bool endless) : endless_(endless) {}
  base::Result<size_t> Read(std::span<char> out) override {
    // Fails on the first call, before any data.
    if (!endless_) return base::Fail("smtp: too long a line in input stream");
    // Fills every buffer and never returns 0, so only the size limit ends the read.
    std::fill(out.begin(), out.end(), 'x');
    return out.size();
  }

 private:
  bool endless_;
};

TEST_F(PipelineTest, ReadFailuresStoreNothing) {
  for (bool endless : {false, true}) {
    Session session(*backend_, kPeer, "h", "opportunistic");
    ASSERT_TRUE(session.Mail("alice@sender.test", {}));
    ASSERT_TRUE(session.Rcpt("bob@local.test", {}));
    ScriptedReader reader(endless);
    // The endless reader is stopped by the size limit, the other by its own error, both prefixed
    // "read data"; neither stores anything.
    EXPECT_EQ(ReplyOf(session.Data(reader)),
              endless ? "554 5.0.0 Error: transaction failed: read data: SMTP error 552: Maximum "
                        "message size exceeded"
                      : "554 5.0.0 Error: transaction failed: read data: smtp: too long a line in "
                        "input stream");
  }
  EXPECT_THAT(BobInbox(), IsEmpty());
}

}  // namespace
}  // namespace mx
