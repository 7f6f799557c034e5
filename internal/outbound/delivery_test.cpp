#include "internal/outbound/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/base/log_for_test.h"
#include "internal/outbound/backoff.h"
#include "internal/outbound/delivery_test_util.h"
#include "internal/outbound/ndr.h"

namespace outbound {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const auto kBackground = base::Context::Background();

constexpr std::string_view kMessage =
    "From: Alice <alice@one.test>\r\nTo: bob@far.test\r\nSubject: Hello there\r\n"
    "Message-ID: <m1@one.test>\r\n\r\nHi Bob,\r\n.a line with a dot\r\n";

// Adds a fixed field on top, or fails, or throws, as the test asks.
class FakeSigner : public Signer {
 public:
  enum class Mode { kSign, kNoKey, kFail, kThrow };
  explicit FakeSigner(Mode mode) : mode_(mode) {}
  base::Result<std::string> Sign(const base::Context&, std::string_view message,
                                 std::string_view sender) override {
    ++calls;
    switch (mode_) {
      case Mode::kSign:
        return "X-Signed-For: " + std::string(sender) + "\r\n" + std::string(message);
      case Mode::kNoKey:
        return std::string(message);
      case Mode::kFail:
        return base::Fail("key store down");
      case Mode::kThrow:
        throw std::runtime_error("boom");
    }
    return std::string(message);
  }
  int calls = 0;

 private:
  Mode mode_;
};

TEST(BackoffTest, Schedule) {
  using namespace std::chrono;
  const std::pair<int64_t, seconds> cases[] = {
      {-1, minutes(1)}, {0, minutes(1)}, {1, minutes(1)}, {2, minutes(5)}, {3, minutes(30)},
      {4, hours(2)},    {5, hours(6)},   {6, hours(24)},  {7, hours(24)},  {100, hours(24)},
  };
  for (auto [attempt, want] : cases) EXPECT_EQ(Backoff(attempt), want) << attempt;
}

TEST(Rfc3339Test, UsesTheHostZone) {
  const std::string saved = getenv("TZ") != nullptr ? getenv("TZ") : "";
  const store::Time t = store::Time(std::chrono::seconds(1906545600));  // 2030-06-01 12:00:00 UTC
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(rfc3339Local(t), "2030-06-01T12:00:00Z");
  setenv("TZ", "IST-05:30", 1);
  tzset();
  EXPECT_EQ(rfc3339Local(t), "2030-06-01T17:30:00+05:30");
  setenv("TZ", "XST+03", 1);
  tzset();
  EXPECT_EQ(rfc3339Local(t), "2030-06-01T09:00:00-03:00");
  if (saved.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", saved.c_str(), 1);
  }
  tzset();
}

TEST_F(DeliveryTest, DeliversSignedOverStartTLSAndKeepsTheQueueCopyUnsigned) {
  Serve({.TLS = server_tls_});
  auto d = MakeDeliverer();
  auto signer = std::make_shared<FakeSigner>(FakeSigner::Mode::kSign);
  d->Signer = signer;
  const std::string id = Enqueue("alice@one.test", "Bob@Far.test", kMessage);

  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(id));
  const std::string log = logs.Text();

  EXPECT_EQ(Column(id, "status"), "delivered");
  EXPECT_EQ(Column(id, "attempts"), "0");
  EXPECT_NE(Column(id, "last_attempt_at"), "");
  auto sessions = Dialogues(1);
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  EXPECT_EQ(s.Helo, "EHLO out.example");
  EXPECT_TRUE(s.TLS);
  EXPECT_EQ(s.MailFrom, "<alice@one.test> BODY=8BITMIME SMTPUTF8");
  EXPECT_THAT(s.RcptTo, ElementsAre("bob@far.test"));
  EXPECT_EQ(s.Data, "X-Signed-For: alice@one.test\r\n" + std::string(kMessage));
  EXPECT_TRUE(s.Quit);
  // The stored message stays unsigned: every try signs afresh.
  auto due = queue_->FetchDue(kBackground, 10);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue WHERE id = ? AND raw_message = ?",
                  {id, store::Blob(kMessage.begin(), kMessage.end())}),
            1);

  EXPECT_THAT(
      log, HasSubstr("[outbound] DKIM: attempting sign for from=alice@one.test signerSet=true\n"));
  EXPECT_THAT(log, HasSubstr(fmt::format("[outbound] DKIM: signed alice@one.test, {} -> {} bytes\n",
                                         kMessage.size(), kMessage.size() + 30)));
}

TEST_F(DeliveryTest, OnlyOurOwnMailIsSigned) {
  // A forwarded copy carries an outsider's From: our signature would vouch for it.
  struct Case {
    std::string from, account;
    bool signs;
  } cases[] = {
      {"reports@one.test", "", true},
      {"SRS0=HHH=TT=outside.test=mallory@one.test", "", false},
      {"srs0=hhh=tt=outside.test=mallory@one.test", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    Serve({});
    auto d = MakeDeliverer();
    d->Signer = std::make_shared<FakeSigner>(FakeSigner::Mode::kSign);
    const std::string id = Enqueue(c.from, "bob@far.test", kMessage, c.account);
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    auto sessions = Dialogues(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].Data,
              c.signs ? "X-Signed-For: " + c.from + "\r\n" + std::string(kMessage) : kMessage);
  }
}

TEST_F(DeliveryTest, ImplicitTLSServerIsUsedWithoutStartTLS) {
  Serve({.TLS = server_tls_, .ImplicitTLS = true});
  auto d = MakeDeliverer();
  const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
  d->DeliverRow(kBackground, DueRow(id));
  EXPECT_EQ(Column(id, "status"), "delivered");
  auto sessions = Dialogues(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].TLS);
  EXPECT_THAT(sessions[0].Commands, Not(testing::Contains("STARTTLS")));
}

TEST_F(DeliveryTest, SigningProblemsNeverStopDelivery) {
  struct Case {
    FakeSigner::Mode mode;
    std::string log;
  } cases[] = {
      {FakeSigner::Mode::kNoKey,
       "[outbound] DKIM: no signature added (key not found for alice@one.test)\n"},
      {FakeSigner::Mode::kFail,
       "[outbound] DKIM sign error for {}: key store down (continuing unsigned)\n"},
  };
  for (const auto& c : cases) {
    Serve({});
    auto d = MakeDeliverer();
    d->Signer = std::make_shared<FakeSigner>(c.mode);
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    const std::string log = logs.Text();
    EXPECT_EQ(Column(id, "status"), "delivered");
    EXPECT_THAT(log, HasSubstr(fmt::format(fmt::runtime(c.log), id)));
    auto sessions = Dialogues(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].Data, kMessage);
  }
}

TEST_F(DeliveryTest, TemporaryRefusalFollowsTheScheduleThenFailsWithOneReport) {
  Serve({.RcptReply = "450 4.2.1 <bob@far.test>: mailbox busy"});
  auto d = MakeDeliverer();
  auto signer = std::make_shared<FakeSigner>(FakeSigner::Mode::kSign);
  d->Signer = signer;
  const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
  const std::chrono::seconds schedule[] = {std::chrono::minutes(1),  std::chrono::minutes(5),
                                           std::chrono::minutes(30), std::chrono::hours(2),
                                           std::chrono::hours(6),    std::chrono::hours(24)};
  const std::string error = "RCPT TO: 450 4.2.1 <bob@far.test>: mailbox busy";
  for (int n = 1; n <= 6; ++n) {
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    const std::string log = logs.Text();
    SCOPED_TRACE(n);
    EXPECT_EQ(Column(id, "status"), "deferred");
    EXPECT_EQ(Column(id, "attempts"), std::to_string(n));
    EXPECT_EQ(Column(id, "last_error"), error);
    const store::Time next = now_ + schedule[n - 1];
    EXPECT_EQ(Column(id, "next_attempt_at"), store::FormatLongTime(next, store::Zone::kUTC));
    EXPECT_THAT(log, HasSubstr(fmt::format(
                         "[outbound] bob@far.test deferred (attempt {}): {} (next at {})\n", n,
                         error, rfc3339Local(next))));
    EXPECT_THAT(log, HasSubstr("[outbound] bob@far.test via 127.0.0.1:" + server_->Port() +
                               " failed: " + error + "\n"));
    // Deferred means not due before its time.
    auto due = queue_->FetchDue(kBackground, 10);
    ASSERT_TRUE(due);
    EXPECT_TRUE(due->empty());
  }
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(id));
  const std::string log = logs.Text();
  EXPECT_EQ(Column(id, "status"), "failed");
  EXPECT_EQ(Column(id, "attempts"), "7");
  EXPECT_THAT(log, HasSubstr("[outbound] bob@far.test FAILED after 7 attempts: " + error + "\n"));
  EXPECT_THAT(
      log,
      HasSubstr("[outbound] NDR queued for alice@one.test (failed message to bob@far.test)\n"));
  EXPECT_EQ(signer->calls, 7);

  // Exactly one report, to the sender, from the null sender.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue"), 2);
  std::string ndr_id;
  auto found = st_->Handle()->Query(
      "SELECT id FROM outbound_queue WHERE env_to = 'alice@one.test' AND env_from = ''", {},
      [&](const store::Row& row) -> base::Result<void> {
        ndr_id = row.Text(0);
        return {};
      });
  ASSERT_TRUE(found);
  ASSERT_FALSE(ndr_id.empty());
  const Queued report = DueRow(ndr_id);
  EXPECT_EQ(report.Status, "queued");
  EXPECT_THAT(report.MessageIDHdr, testing::MatchesRegex("<[0-9a-f]{24}-ndr@out\\.example>"));
  EXPECT_THAT(report.RawMessage, HasSubstr("   Attempts: 7\r\n"));
  EXPECT_THAT(report.RawMessage, HasSubstr("   Last error: " + error + "\r\n"));

  // The report itself fails the same way: never signed, never reported.
  signer->calls = 0;
  logs.Clear();
  for (int n = 1; n <= 7; ++n) d->DeliverRow(kBackground, DueRow(ndr_id));
  const std::string report_log = logs.Text();
  EXPECT_EQ(Column(ndr_id, "status"), "failed");
  EXPECT_EQ(signer->calls, 0);
  EXPECT_THAT(report_log, HasSubstr("[outbound] DKIM: attempting sign for from= signerSet=true\n"));
  EXPECT_THAT(report_log, Not(HasSubstr("NDR")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue"), 2);
  auto dialogues = Dialogues(14);
  ASSERT_EQ(dialogues.size(), 14u);
  EXPECT_EQ(dialogues.back().MailFrom, "<> BODY=8BITMIME SMTPUTF8");
}

// A 5yz reply within the transaction is the server's final word: the row
// fails on the first try, with the attempts so far, and the report carries
// the reply. Refusals before the transaction, 4yz replies and broken
// connections keep the schedule.
TEST_F(DeliveryTest, OnlyAFinalRefusalFailsTheRowAtOnce) {
  auto untrusted = smtpclient::fake::MakeTestTLS({"127.0.0.1"});
  ASSERT_TRUE(untrusted);
  struct Case {
    std::string name;
    smtpclient::fake::Script script;
    int64_t earlier_attempts;
    bool fails;
    std::string error;  // the row's last error, or its beginning
  } cases[] = {
      {"550 to RCPT",
       {.RcptReply = "550 5.1.1 <bob@far.test>: no such user"},
       0,
       true,
       "RCPT TO: 550 5.1.1 <bob@far.test>: no such user"},
      {"550 to RCPT after earlier tries",
       {.RcptReply = "550 5.1.1 no such user"},
       2,
       true,
       "RCPT TO: 550 5.1.1 no such user"},
      {"553 to MAIL",
       {.MailReply = "553 5.7.1 sender refused"},
       0,
       true,
       "MAIL FROM: 553 5.7.1 sender refused"},
      {"554 to DATA",
       {.DataReply = "554 5.5.1 no valid recipients"},
       0,
       true,
       "DATA: 554 5.5.1 no valid recipients"},
      {"554 after the data",
       {.DataEndReply = "554 5.7.1 looks like spam"},
       0,
       true,
       "DATA close: 554 5.7.1 looks like spam"},
      {"450 to RCPT", {.RcptReply = "450 4.2.1 busy"}, 0, false, "RCPT TO: 450 4.2.1 busy"},
      {"451 to MAIL", {.MailReply = "451 4.3.0 later"}, 0, false, "MAIL FROM: 451 4.3.0 later"},
      {"452 after the data",
       {.DataEndReply = "452 4.3.1 disk full"},
       0,
       false,
       "DATA close: 452 4.3.1 disk full"},
      {"554 greeting",
       {.Greeting = "554 5.7.1 not from your address"},
       0,
       false,
       "smtp client: 554 5.7.1 not from your address"},
      {"554 to STARTTLS",
       {.TLS = server_tls_, .StartTLSReply = "554 5.7.0 no TLS today"},
       0,
       false,
       "STARTTLS: 554 5.7.0 no TLS today"},
      {"certificate that does not verify", {.TLS = untrusted->Server}, 0, false, "STARTTLS: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.script);
    auto d = MakeDeliverer();
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    Queued row = DueRow(id);
    row.Attempts = c.earlier_attempts;
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, row);
    const std::string log = logs.Text();
    const int64_t n = c.earlier_attempts + 1;
    EXPECT_THAT(Column(id, "last_error"), StartsWith(c.error));
    EXPECT_EQ(Column(id, "attempts"), std::to_string(n));
    const std::string reports = "SELECT COUNT(*) FROM outbound_queue WHERE env_from = ''";
    if (c.fails) {
      EXPECT_EQ(Column(id, "status"), "failed");
      EXPECT_THAT(log, HasSubstr(fmt::format(
                           "[outbound] bob@far.test FAILED after {} attempts: {}\n", n, c.error)));
      EXPECT_THAT(log, HasSubstr("[outbound] NDR queued for alice@one.test (failed message to "
                                 "bob@far.test)\n"));
      ASSERT_EQ(Count(reports), 1);
      std::string report;
      ASSERT_TRUE(st_->Handle()->Query("SELECT raw_message FROM outbound_queue WHERE env_from = ''",
                                       {}, [&](const store::Row& r) -> base::Result<void> {
                                         report = r.Text(0);
                                         return {};
                                       }));
      EXPECT_THAT(report, HasSubstr("   Last error: " + c.error + "\r\n"));
      EXPECT_THAT(report, HasSubstr(fmt::format("   Attempts: {}\r\n", n)));
    } else {
      EXPECT_EQ(Column(id, "status"), "deferred");
      EXPECT_THAT(log,
                  HasSubstr(fmt::format("[outbound] bob@far.test deferred (attempt {}): ", n)));
      EXPECT_EQ(Count(reports), 0);
    }
    Exec("DELETE FROM outbound_queue");
  }
}

// A host that takes the connection and refuses the message for good is not
// second-guessed by the domain's other hosts; one that refuses the
// connection itself (a 554 greeting) hands over to the next.
TEST_F(DeliveryTest, AFinalRefusalIsNotTakenToTheNextHost) {
  struct Case {
    std::string name;
    smtpclient::fake::Script first;
    std::string status;
    size_t second_dialogues;
  } cases[] = {
      {"550 to RCPT", {.RcptReply = "550 5.1.1 no such user"}, "failed", 0},
      {"554 greeting", {.Greeting = "554 5.7.1 go away"}, "delivered", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.first);
    auto second = smtpclient::fake::Server::Start({}, "127.0.0.2:" + server_->Port());
    ASSERT_TRUE(second) << second.error().Message();
    auto d = MakeDeliverer();
    d->LookupMX = [](const base::Context&, std::string_view) {
      return base::Result<std::vector<std::string>>(
          std::vector<std::string>{"127.0.0.1", "127.0.0.2"});
    };
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    EXPECT_EQ(Column(id, "status"), c.status);
    if (c.second_dialogues > 0) {
      EXPECT_TRUE((*second)->AwaitDialogues(c.second_dialogues, milliseconds(10000)));
    }
    EXPECT_EQ((*second)->Dialogues().size(), c.second_dialogues);
    Exec("DELETE FROM outbound_queue");
  }
}

TEST_F(DeliveryTest, ReportCarriesTheSendersIds) {
  store::Domain domain{.ID = std::string(64, 'd'),
                       .Name = "one.test",
                       .Type = "hosted",
                       .OwnerID = "",
                       .Status = "active",
                       .MailHostname = "",
                       .CreatedAt = {}};
  ASSERT_TRUE(st_->CreateDomain(domain));
  store::EmailAccount account;
  account.ID = std::string(64, 'a');
  account.DomainID = domain.ID;
  account.LocalPart = "alice";
  account.PasswordHash = "x";
  account.Status = "active";
  ASSERT_TRUE(st_->CreateEmailAccount(account));

  auto d = MakeDeliverer();
  Queued row;
  row.ID = "r1";
  row.EnvFrom = " Alice@One.test ";
  row.EnvTo = "bob@far.test";
  row.RawMessage = std::string(kMessage);
  row.Attempts = 6;
  base::testutil::RecordingLogSink logs;
  DelivererTestPeer::sendNDR(*d, kBackground, row, "gone");
  const std::string log = logs.Text();
  EXPECT_EQ(log.substr(log.find(' ', log.find(' ') + 1) + 1),
            "[outbound] NDR queued for Alice@One.test (failed message to bob@far.test)\n");
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM outbound_queue WHERE env_from = '' AND env_to = 'alice@one.test' "
            "AND from_account_id = ? AND domain_id = ?",
            {account.ID, domain.ID}),
      1);

  // A blank sender gets nothing, and nothing is logged.
  row.EnvFrom = "  ";
  logs.Clear();
  DelivererTestPeer::sendNDR(*d, kBackground, row, "gone");
  EXPECT_EQ(logs.Text(), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue"), 1);
}

TEST_F(DeliveryTest, QueueFailuresAreLogged) {
  auto d = MakeDeliverer();
  Queued row;
  row.ID = "r1";
  row.EnvFrom = "alice@one.test";
  row.EnvTo = "bob@far.test";
  row.RawMessage = std::string(kMessage);
  // A report that cannot be queued is logged and dropped.
  Exec(
      "CREATE TRIGGER refuse_reports BEFORE INSERT ON outbound_queue WHEN NEW.env_from = '' "
      "BEGIN SELECT RAISE(ABORT, 'no reports today'); END");
  base::testutil::RecordingLogSink logs;
  DelivererTestPeer::sendNDR(*d, kBackground, row, "gone");
  EXPECT_THAT(
      logs.Text(),
      HasSubstr("[outbound] NDR enqueue failed for alice@one.test: insert: no reports today\n"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue"), 0);

  // A claim the database refuses ends the try before anything is sent.
  Exec("ALTER TABLE outbound_queue RENAME TO outbound_queue_gone");
  logs.Clear();
  d->DeliverRow(kBackground, row);
  EXPECT_THAT(logs.Text(), HasSubstr("[outbound] mark in_flight failed for r1: "));
}

TEST_F(DeliveryTest, RefusedStatusMarksAreLogged) {
  // Nothing listens on the port, so every try fails: deferred until the last.
  auto d = MakeDeliverer();
  d->Port = "1";
  Exec(
      "CREATE TRIGGER refuse_marks BEFORE UPDATE OF status ON outbound_queue "
      "WHEN NEW.status IN ('deferred', 'failed', 'delivered') "
      "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  const struct {
    int64_t attempts;
    std::string want;
  } cases[] = {
      {0, "[outbound] mark deferred failed for "},
      {6, "[outbound] mark failed failed for "},
  };
  for (const auto& c : cases) {
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    Queued row = DueRow(id);
    row.Attempts = c.attempts;
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, row);
    EXPECT_THAT(logs.Text(), HasSubstr(c.want + id + ": "));
    Exec("DELETE FROM outbound_queue");
  }
}

TEST_F(DeliveryTest, StartTLSFailureEndsTheTryWithoutPlainText) {
  auto untrusted = smtpclient::fake::MakeTestTLS({"127.0.0.1"});
  ASSERT_TRUE(untrusted);
  Serve({.TLS = untrusted->Server});
  auto d = MakeDeliverer();
  const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(id));
  EXPECT_EQ(Column(id, "status"), "deferred");
  EXPECT_THAT(Column(id, "last_error"), StartsWith("STARTTLS: "));
  auto sessions = Dialogues(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].MailFrom, "");
}

TEST_F(DeliveryTest, NextHostIsTriedWhenOneFails) {
  Serve({});
  auto d = MakeDeliverer();
  // Nothing listens on 127.0.0.2 at the server's port: that host refuses.
  d->LookupMX = [](const base::Context&, std::string_view domain) {
    EXPECT_EQ(domain, "far.test");
    return base::Result<std::vector<std::string>>(
        std::vector<std::string>{"127.0.0.2", "127.0.0.1"});
  };
  const std::string id = Enqueue("alice@one.test", "bob@FAR.test", kMessage);
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(id));
  const std::string log = logs.Text();
  EXPECT_EQ(Column(id, "status"), "delivered");
  EXPECT_THAT(log, HasSubstr("[outbound] bob@far.test via 127.0.0.2:" + server_->Port() +
                             " failed: dial: "));
}

TEST_F(DeliveryTest, LookupFailuresAndBadRecipients) {
  auto d = MakeDeliverer();
  struct Case {
    std::string to;
    std::vector<std::string> hosts;
    bool lookup_fails;
    std::string error;
  } cases[] = {
      {"nobody", {}, false, "invalid recipient domain"},
      {"nobody@", {}, false, "invalid recipient domain"},
      {"x@far.test", {}, true, "mx lookup: no such host"},
      {"x@far.test", {}, false, "no MX hosts accepted"},
  };
  for (const auto& c : cases) {
    d->LookupMX = [&c](const base::Context&,
                       std::string_view) -> base::Result<std::vector<std::string>> {
      if (c.lookup_fails) return base::Fail("no such host", base::ErrorKind::kNotFound);
      return c.hosts;
    };
    auto sent = DelivererTestPeer::deliver(*d, kBackground, kMessage, "a@one.test", c.to);
    ASSERT_FALSE(sent) << c.to;
    EXPECT_EQ(sent.error().Message(), c.error);
  }
}

TEST_F(DeliveryTest, ServerThatStopsAnsweringDefersTheRow) {
  struct Case {
    smtpclient::fake::Step step;
    std::string error_prefix;
  } cases[] = {
      {smtpclient::fake::Step::kGreeting, "smtp client: "},
      {smtpclient::fake::Step::kRcpt, "RCPT TO: "},
      {smtpclient::fake::Step::kData, "DATA: "},
      {smtpclient::fake::Step::kDataEnd, "DATA close: "},
  };
  for (const auto& c : cases) {
    Serve({.StallAt = c.step});
    auto d = MakeDeliverer();
    d->DialTimeout = milliseconds(300);
    const auto quick = milliseconds(300);
    d->Timeouts = {.Greeting = quick,
                   .Command = quick,
                   .DataStart = quick,
                   .DataBlock = quick,
                   .DataEnd = quick};
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    const auto started = std::chrono::steady_clock::now();
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
    EXPECT_EQ(Column(id, "status"), "deferred");
    EXPECT_THAT(Column(id, "last_error"), StartsWith(c.error_prefix));
    EXPECT_THAT(Column(id, "last_error"), HasSubstr("timeout"));
  }
}

TEST_F(DeliveryTest, TheWholeTryHasALimit) {
  // Each step alone is within its time-out; the try limit still ends it.
  Serve({.StallAt = smtpclient::fake::Step::kRcpt});
  auto d = MakeDeliverer();
  d->TryLimit = milliseconds(500);
  const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
  const auto started = std::chrono::steady_clock::now();
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(id));
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
  EXPECT_EQ(Column(id, "status"), "deferred");
  EXPECT_THAT(Column(id, "last_error"), StartsWith("RCPT TO: "));
}

TEST_F(DeliveryTest, HostsAfterTheTryLimitAreNotTried) {
  Serve({.StallAt = smtpclient::fake::Step::kGreeting});
  auto d = MakeDeliverer();
  // A long list from DNS: only the hosts reached within the limit are tried.
  d->LookupMX = [](const base::Context&, std::string_view) {
    return base::Result<std::vector<std::string>>(std::vector<std::string>(50, "127.0.0.1"));
  };
  const auto started = std::chrono::steady_clock::now();
  base::testutil::RecordingLogSink logs;
  auto sent = DelivererTestPeer::deliver(*d, kBackground.WithTimeout(milliseconds(500)), kMessage,
                                         "a@one.test", "b@far.test");
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(base::ErrorKind::kTimeout)) << sent.error().Message();

  // A stopping daemon tries no further host.
  std::stop_source stop;
  stop.request_stop();
  const auto stopped_at = std::chrono::steady_clock::now();
  logs.Clear();
  auto stopped = DelivererTestPeer::deliver(*d, kBackground.WithStopToken(stop.get_token()),
                                            kMessage, "a@one.test", "b@far.test");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, seconds(4));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrorKind::kCanceled)) << stopped.error().Message();
}

TEST_F(DeliveryTest, SmarthostGetsTheMailWithAuthOverTLS) {
  Serve({.TLS = server_tls_, .AuthUser = "relay", .AuthPassword = "pw"});
  auto d = MakeDeliverer();
  d->Smarthost = server_->Addr();
  d->SmarthostUser = "relay";
  d->SmarthostPass = "pw";
  d->LookupMX = [](const base::Context&,
                   std::string_view) -> base::Result<std::vector<std::string>> {
    ADD_FAILURE() << "no MX look-up with a relay host";
    return base::Fail("unexpected");
  };
  const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
  d->DeliverRow(kBackground, DueRow(id));
  EXPECT_EQ(Column(id, "status"), "delivered");
  auto sessions = Dialogues(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Helo, "EHLO localhost");
  EXPECT_EQ(sessions[0].AuthUser, "relay");
  EXPECT_EQ(sessions[0].AuthPassword, "pw");
  EXPECT_TRUE(sessions[0].TLS);

  // A relay host without a port is not completed with one.
  d->Smarthost = "127.0.0.1";
  auto sent =
      DelivererTestPeer::deliverViaSmarthost(*d, kBackground, kMessage, "a@one.test", "b@far.test");
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().Message(), HasSubstr("port"));
}

// Mail leaves from the configured source, to a mail exchanger (after the
// implicit-TLS try on the same source) and to the relay host alike; the
// test server listens on 127.0.0.1, so the kernel's own choice would be
// 127.0.0.1 too.
TEST_F(DeliveryTest, ConnectionsLeaveFromTheConfiguredSource) {
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relay host" : "mail exchanger");
    Serve({.TLS = server_tls_});
    auto d = MakeDeliverer();
    d->Source = {.IPv4 = "127.0.0.2", .IPv6 = "::1"};
    if (relay) d->Smarthost = server_->Addr();
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    d->DeliverRow(kBackground, DueRow(id));
    EXPECT_EQ(Column(id, "status"), "delivered");
    auto sessions = Dialogues(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_THAT(sessions[0].Peer, testing::StartsWith("127.0.0.2:"));
    for (const auto& session : server_->Sessions()) {
      EXPECT_THAT(session.Peer, testing::StartsWith("127.0.0.2:"));
    }
  }
}

TEST_F(DeliveryTest, SmarthostWithoutAuthOffer) {
  Serve({.TLS = server_tls_});
  auto d = MakeDeliverer();
  d->Smarthost = server_->Addr();
  d->SmarthostUser = "relay";
  d->SmarthostPass = "pw";
  const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(id));
  EXPECT_EQ(Column(id, "last_error"), "smtp: server doesn't support AUTH");
  auto sessions = Dialogues(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].AuthUser, "");
}

// The relay host is the server that took the connection: its 5yz reply
// within the transaction is as final as a mail exchanger's, its 4yz reply
// and its refusal of the login are not.
TEST_F(DeliveryTest, SmarthostRefusalsAreClassedLikeAnyServers) {
  struct Case {
    smtpclient::fake::Script script;
    std::string status, error;
  } cases[] = {
      {{.RcptReply = "550 5.7.1 relaying denied"}, "failed", "550 5.7.1 relaying denied"},
      {{.DataEndReply = "554 5.6.0 bad message"}, "failed", "554 5.6.0 bad message"},
      {{.RcptReply = "451 4.4.0 try later"}, "deferred", "451 4.4.0 try later"},
      {{.TLS = server_tls_, .AuthUser = "relay", .AuthPassword = "other"},
       "deferred",
       "535 5.7.8 bad credentials"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    Serve(c.script);
    auto d = MakeDeliverer();
    d->Smarthost = server_->Addr();
    if (!c.script.AuthUser.empty()) {
      d->SmarthostUser = "relay";
      d->SmarthostPass = "pw";
    }
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    EXPECT_EQ(Column(id, "status"), c.status);
    EXPECT_EQ(Column(id, "attempts"), "1");
    EXPECT_THAT(Column(id, "last_error"), StartsWith(c.error));
    Exec("DELETE FROM outbound_queue");
  }
}

TEST_F(DeliveryTest, AFaultIsCaughtAndTheRowDeferred) {
  Serve({});
  auto d = MakeDeliverer();
  d->Signer = std::make_shared<FakeSigner>(FakeSigner::Mode::kThrow);
  const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
  Exec("UPDATE outbound_queue SET attempts = 2 WHERE id = ?", {id});
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(id));
  const std::string log = logs.Text();
  EXPECT_THAT(
      log, HasSubstr("[outbound] PANIC delivering " + id + ": boom (deferred, daemon survives)\n"));
  EXPECT_EQ(Column(id, "status"), "deferred");
  EXPECT_EQ(Column(id, "attempts"), "3");
  EXPECT_EQ(Column(id, "last_error"), "internal panic: boom");
  EXPECT_EQ(Column(id, "next_attempt_at"),
            store::FormatLongTime(now_ + std::chrono::minutes(30), store::Zone::kUTC));
}

TEST_F(DeliveryTest, ARowClaimedElsewhereIsLeftAlone) {
  Serve({});
  auto d = MakeDeliverer();
  const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
  const Queued row = DueRow(id);
  ASSERT_TRUE(queue_->MarkInFlight(kBackground, id).value_or(false));
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, row);
  EXPECT_EQ(logs.Text(), "");
  EXPECT_EQ(Column(id, "status"), "in_flight");
  EXPECT_TRUE(server_->Dialogues().empty());
}

}  // namespace
}  // namespace outbound
