/*
 * Exercises the deliverer and its retry schedule against a scripted fake SMTP server. A typical
 * case starts a server with Serve, builds a deliverer with MakeDeliverer, enqueues one row, and
 * runs DeliverRow. It then checks the row's columns, the log lines, and the sessions the server
 * recorded. FakeSigner and FakeDANE replace signing and DNSSEC look-ups with fixed answers.
 * DelivererTestPeer calls private steps such as deliver and sendNDR directly. Tests that loop over
 * cases delete the queue rows at the end of each case, so the counts and columns of one case are
 * not mixed into the next.
 */
#include "internal/outbound/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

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

// One shared context with no deadline and no stop request. Tests that need a limit derive one from
// it.
const auto kBackground = base::Context::Background();

// The body has a line starting with a dot. Comparisons of the received Data with this text show
// that such a line arrives byte for byte unchanged.
constexpr std::string_view kMessage =
    "From: Alice <alice@one.test>\r\nTo: bob@far.test\r\nSubject: Hello there\r\n"
    "Message-ID: <m1@one.test>\r\n\r\nHi Bob,\r\n.a line with a dot\r\n";

// Adds a fixed field on top, or fails, or throws, as the test asks.
class FakeSigner : public Signer {
 public:
  // kSign prepends one header, kNoKey returns the message untouched, kFail returns an error, and
  // kThrow raises an exception from inside the deliverer.
  enum class Mode { kSign, kNoKey, kFail, kThrow };
  explicit FakeSigner(Mode mode) : mode_(mode) {}
  // calls counts every call whatever the mode. With the sender in these tests, kSign adds 14 + 14
  // + 2 = 30 bytes: the header name and space, the address, and CRLF.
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
    // This is reached only for a Mode value outside the four enumerators.
    return std::string(message);
  }
  int calls = 0;

 private:
  Mode mode_;
};

TEST(BackoffTest, Schedule) {
  using namespace std::chrono;
  // Attempts below 1 get the first step. From attempt 6 on, the delay stays at 24 hours, so 7 and
  // 100 give the same value.
  const std::pair<int64_t, seconds> cases[] = {
      {-1, minutes(1)}, {0, minutes(1)}, {1, minutes(1)}, {2, minutes(5)}, {3, minutes(30)},
      {4, hours(2)},    {5, hours(6)},   {6, hours(24)},  {7, hours(24)},  {100, hours(24)},
  };
  for (auto [attempt, want] : cases) EXPECT_EQ(Backoff(attempt), want) << attempt;
}

TEST(Rfc3339Test, UsesTheHostZone) {
  // TZ is process-wide, so it is saved here and restored at the end. Later tests then see the zone
  // they started with.
  const std::string saved = getenv("TZ") != nullptr ? getenv("TZ") : "";
  const store::Time t = store::Time(std::chrono::seconds(1906545600));  // 2030-06-01 12:00:00 UTC
  // POSIX TZ signs run opposite to UTC offsets. "UTC0" is offset zero and prints "Z". "IST-05:30"
  // is five and a half hours east, so 12:00 becomes 17:30. "XST+03" is three hours west, so 12:00
  // becomes 09:00.
  setenv("TZ", "UTC0", 1);
  // tzset makes the C library reread TZ. Without it, the local-time conversion keeps the previous
  // zone.
  tzset();
  EXPECT_EQ(rfc3339Local(t), "2030-06-01T12:00:00Z");
  setenv("TZ", "IST-05:30", 1);
  tzset();
  EXPECT_EQ(rfc3339Local(t), "2030-06-01T17:30:00+05:30");
  setenv("TZ", "XST+03", 1);
  tzset();
  EXPECT_EQ(rfc3339Local(t), "2030-06-01T09:00:00-03:00");
  // An empty saved value means TZ was unset before, so it is removed again rather than set to an
  // empty string.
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
  // The recipient is mixed-case. The RCPT check below shows the whole address going out
  // lower-cased.
  const std::string id = Enqueue("alice@one.test", "Bob@Far.test", kMessage);

  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(id));
  const std::string log = logs.Text();

  EXPECT_EQ(Column(id, "status"), "delivered");
  // A successful delivery leaves attempts at 0: only failed tries add to it.
  EXPECT_EQ(Column(id, "attempts"), "0");
  EXPECT_NE(Column(id, "last_attempt_at"), "");
  auto sessions = Dialogues(1);
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  EXPECT_EQ(s.Helo, "EHLO out.example");
  EXPECT_TRUE(s.TLS);
  // Every MAIL FROM in these tests carries the BODY=8BITMIME and SMTPUTF8 parameters.
  EXPECT_EQ(s.MailFrom, "<alice@one.test> BODY=8BITMIME SMTPUTF8");
  EXPECT_THAT(s.RcptTo, ElementsAre("bob@far.test"));
  EXPECT_EQ(s.Data, "X-Signed-For: alice@one.test\r\n" + std::string(kMessage));
  EXPECT_TRUE(s.Quit);
  // The stored message stays unsigned: every try signs afresh.
  auto due = queue_->FetchDue(kBackground, 10);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());
  // The stored raw_message still equals the unsigned text. The signature exists only in what was
  // sent.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue WHERE id = ? AND raw_message = ?",
                  {id, store::Blob(kMessage.begin(), kMessage.end())}),
            1);

  EXPECT_THAT(
      log, HasSubstr("[outbound] DKIM: attempting sign for from=alice@one.test signerSet=true\n"));
  // The size grows by the 30 bytes that FakeSigner's header adds for this sender.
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
    // Each case gets a fresh server, so Dialogues(1) counts only that case's session.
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

// Port 25 speaks STARTTLS only and the server speaks first: one connection
// per delivery, and not a byte from us before the greeting (a receiver
// that greets late takes an early talker for a spambot).
TEST_F(DeliveryTest, OneConnectionAndNothingSentBeforeTheGreeting) {
  // The greeting comes three seconds late, which gives the client time to talk early. Pregreet
  // counts bytes the server received before it greeted, and it must be zero.
  Serve({.TLS = server_tls_, .GreetingDelay = milliseconds(3000)});
  auto d = MakeDeliverer();
  const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(id));
  EXPECT_EQ(Column(id, "status"), "delivered");
  ASSERT_TRUE(server_->AwaitSessions(1, milliseconds(10000)));
  auto sessions = server_->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Pregreet, 0u);
  EXPECT_TRUE(sessions[0].TLS);
  EXPECT_THAT(sessions[0].Commands, testing::Contains("STARTTLS"));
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
    // Whether there is no key or the signer fails, the message goes out unsigned and the row is
    // still delivered.
    EXPECT_EQ(sessions[0].Data, kMessage);
  }
}

TEST_F(DeliveryTest, TemporaryRefusalFollowsTheScheduleThenFailsWithOneReport) {
  // Every RCPT gets 450, so each try ends in a temporary refusal.
  Serve({.RcptReply = "450 4.2.1 <bob@far.test>: mailbox busy"});
  auto d = MakeDeliverer();
  auto signer = std::make_shared<FakeSigner>(FakeSigner::Mode::kSign);
  d->Signer = signer;
  const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
  // After the n-th failed try, the next attempt is due schedule[n-1] later. These are the Backoff
  // values for attempts 1 to 6.
  const std::chrono::seconds schedule[] = {std::chrono::minutes(1),  std::chrono::minutes(5),
                                           std::chrono::minutes(30), std::chrono::hours(2),
                                           std::chrono::hours(6),    std::chrono::hours(24)};
  // The stored error is the server's reply followed by the policy and TLS outcome of the session.
  // Here that is "opportunistic" with no STARTTLS.
  const std::string error =
      "RCPT TO: 450 4.2.1 <bob@far.test>: mailbox busy (policy opportunistic; no TLS: STARTTLS "
      "not offered)";
  for (int n = 1; n <= 6; ++n) {
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    const std::string log = logs.Text();
    SCOPED_TRACE(n);
    EXPECT_EQ(Column(id, "status"), "deferred");
    EXPECT_EQ(Column(id, "attempts"), std::to_string(n));
    EXPECT_EQ(Column(id, "last_error"), error);
    // next_attempt_at is stored in UTC long format. The log line shows the same instant in the
    // host's zone through rfc3339Local.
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
  // The seventh try reaches MaxAttempts 7, so this failure is final and the row fails instead of
  // being deferred.
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(id));
  const std::string log = logs.Text();
  EXPECT_EQ(Column(id, "status"), "failed");
  EXPECT_EQ(Column(id, "attempts"), "7");
  EXPECT_THAT(log, HasSubstr("[outbound] bob@far.test FAILED after 7 attempts: " + error + "\n"));
  EXPECT_THAT(
      log,
      HasSubstr("[outbound] NDR queued for alice@one.test (failed message to bob@far.test)\n"));
  // Each of the seven tries signed afresh, once per try.
  EXPECT_EQ(signer->calls, 7);

  // Exactly one report, to the sender, from the null sender.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue"), 2);
  std::string ndr_id;
  // The report is found by its null envelope sender and by the original sender as its recipient.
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
  // The report's Message-ID is 24 lower-case hex digits, then "-ndr@", then the deliverer's
  // LocalHost name.
  EXPECT_THAT(report.MessageIDHdr, testing::MatchesRegex("<[0-9a-f]{24}-ndr@out\\.example>"));
  EXPECT_THAT(report.RawMessage, HasSubstr("   Attempts: 7\r\n"));
  EXPECT_THAT(report.RawMessage, HasSubstr("   Last error: " + error + "\r\n"));

  // The report itself fails the same way: never signed, never reported.
  signer->calls = 0;
  logs.Clear();
  // The report meets the same 450 script, so seven tries take it to failed. Its row must hold no
  // report of its own.
  for (int n = 1; n <= 7; ++n) d->DeliverRow(kBackground, DueRow(ndr_id));
  const std::string report_log = logs.Text();
  EXPECT_EQ(Column(ndr_id, "status"), "failed");
  EXPECT_EQ(signer->calls, 0);
  // The signing step is entered and logged with an empty from. The zero call count above shows the
  // signer is skipped for the null sender.
  EXPECT_THAT(report_log, HasSubstr("[outbound] DKIM: attempting sign for from= signerSet=true\n"));
  EXPECT_THAT(report_log, Not(HasSubstr("NDR")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue"), 2);
  // 14 sessions in total: seven for the original and seven for the report.
  auto dialogues = Dialogues(14);
  ASSERT_EQ(dialogues.size(), 14u);
  // The report's transaction uses the null reverse-path "<>".
  EXPECT_EQ(dialogues.back().MailFrom, "<> BODY=8BITMIME SMTPUTF8");
}

// A 5yz reply within the transaction is the server's final word: the row
// fails on the first try, with the attempts so far, and the report carries
// the reply. Refusals before the transaction, 4yz replies and broken
// connections keep the schedule.
TEST_F(DeliveryTest, OnlyAFinalRefusalFailsTheRowAtOnce) {
  // Only earlier_attempts is set on the row. The expected attempts count is earlier_attempts + 1.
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
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.script);
    auto d = MakeDeliverer();
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    Queued row = DueRow(id);
    // The row passed to DeliverRow carries the attempt count. Its Attempts value, not the stored
    // column, drives the count written back: 2 earlier tries give 3.
    row.Attempts = c.earlier_attempts;
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, row);
    const std::string log = logs.Text();
    const int64_t n = c.earlier_attempts + 1;
    // This is checked as a prefix first, because the stored error has the TLS outcome appended.
    EXPECT_THAT(Column(id, "last_error"), StartsWith(c.error));
    // The servers here offer no STARTTLS.
    const std::string error = c.error + " (policy opportunistic; no TLS: STARTTLS not offered)";
    EXPECT_EQ(Column(id, "attempts"), std::to_string(n));
    // Reports are found by their null envelope sender.
    const std::string reports = "SELECT COUNT(*) FROM outbound_queue WHERE env_from = ''";
    if (c.fails) {
      EXPECT_EQ(Column(id, "status"), "failed");
      EXPECT_EQ(Column(id, "last_error"), error);
      EXPECT_THAT(log, HasSubstr(fmt::format(
                           "[outbound] bob@far.test FAILED after {} attempts: {}\n", n, error)));
      EXPECT_THAT(log, HasSubstr("[outbound] NDR queued for alice@one.test (failed message to "
                                 "bob@far.test)\n"));
      ASSERT_EQ(Count(reports), 1);
      std::string report;
      ASSERT_TRUE(st_->Handle()->Query("SELECT raw_message FROM outbound_queue WHERE env_from = ''",
                                       {}, [&](const store::Row& r) -> base::Result<void> {
                                         report = r.Text(0);
                                         return {};
                                       }));
      EXPECT_THAT(report, HasSubstr("   Last error: " + error + "\r\n"));
      // The report states the attempts up to and including the one that failed.
      EXPECT_THAT(report, HasSubstr(fmt::format("   Attempts: {}\r\n", n)));
    } else {
      EXPECT_EQ(Column(id, "status"), "deferred");
      EXPECT_THAT(log,
                  HasSubstr(fmt::format("[outbound] bob@far.test deferred (attempt {}): ", n)));
      EXPECT_EQ(Count(reports), 0);
    }
    // Clearing the queue restarts the report count at zero for the next case.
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
    // The test waits only when a session is expected. When none is, the second server's count is
    // checked at once and must be zero.
    if (c.second_dialogues > 0) {
      EXPECT_TRUE((*second)->AwaitDialogues(c.second_dialogues, milliseconds(10000)));
    }
    EXPECT_EQ((*second)->Dialogues().size(), c.second_dialogues);
    Exec("DELETE FROM outbound_queue");
  }
}

TEST_F(DeliveryTest, ReportCarriesTheSendersIds) {
  // A hosted domain and an active account are created so the report can be linked to the sender's
  // account and domain ids.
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
  // The sender is padded and mixed-case. The report's recipient is trimmed and lower-cased, while
  // the log line keeps the trimmed original case.
  row.EnvFrom = " Alice@One.test ";
  row.EnvTo = "bob@far.test";
  row.RawMessage = std::string(kMessage);
  row.Attempts = 6;
  base::testutil::RecordingLogSink logs;
  DelivererTestPeer::sendNDR(*d, kBackground, row, "gone");
  const std::string log = logs.Text();
  // The first two space-separated fields of the log line are dropped before the comparison.
  EXPECT_EQ(log.substr(log.find(' ', log.find(' ') + 1) + 1),
            "[outbound] NDR queued for Alice@One.test (failed message to bob@far.test)\n");
  // The report row carries the ids of the sender's account and domain.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM outbound_queue WHERE env_from = '' AND env_to = 'alice@one.test' "
            "AND from_account_id = ? AND domain_id = ?",
            {account.ID, domain.ID}),
      1);

  // A blank sender gets nothing, and nothing is logged.
  row.EnvFrom = "  ";
  // A blank sender gets no report, so the count stays at the one report queued above.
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
  // The trigger aborts only inserts with an empty env_from, which is exactly what the report is.
  // The store's error reaches the log with an "insert: " prefix.
  base::testutil::RecordingLogSink logs;
  DelivererTestPeer::sendNDR(*d, kBackground, row, "gone");
  EXPECT_THAT(
      logs.Text(),
      HasSubstr("[outbound] NDR enqueue failed for alice@one.test: insert: no reports today\n"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue"), 0);

  // A claim the database refuses ends the try before anything is sent.
  Exec("ALTER TABLE outbound_queue RENAME TO outbound_queue_gone");
  // With the table renamed, the in_flight claim fails. DeliverRow logs that and returns without
  // dialling.
  logs.Clear();
  d->DeliverRow(kBackground, row);
  EXPECT_THAT(logs.Text(), HasSubstr("[outbound] mark in_flight failed for r1: "));
}

TEST_F(DeliveryTest, RefusedStatusMarksAreLogged) {
  // Nothing listens on the port, so every try fails: deferred until the last.
  auto d = MakeDeliverer();
  // Port 1 has no listener, so every dial fails and each try ends in a temporary error.
  d->Port = "1";
  // The trigger lets the in_flight claim through but refuses every final or deferred status. Each
  // case therefore reaches its outcome and then fails to record it.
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

// Without a policy a mail exchanger gets its mail whatever its TLS looks
// like: encrypted whenever STARTTLS works, the certificate checked and the
// result logged but not required; in plain text when STARTTLS is not
// offered, or on a second connection when the upgrade fails.
TEST_F(DeliveryTest, OpportunisticTLSDeliversWhateverTheCertificate) {
  auto other_ca = smtpclient::fake::MakeTestTLS({"127.0.0.1"});
  ASSERT_TRUE(other_ca);
  // A server certificate that is its own issuer.
  auto self_signed_pem = net::MakeTestCA("127.0.0.1");
  ASSERT_TRUE(self_signed_pem);
  // The self-signed certificate serves as both the server's certificate and its own issuer.
  auto self_signed_cert =
      net::Certificate::FromPEM(self_signed_pem->cert_pem, self_signed_pem->key_pem);
  ASSERT_TRUE(self_signed_cert);
  auto self_signed = net::TLSServerConfig::New(*self_signed_cert);
  ASSERT_TRUE(self_signed);
  struct Case {
    std::string name;
    smtpclient::fake::Script script;
    size_t connections;
    // The number of connections is 2 where the first session's upgrade fails and a second session
    // delivers in plain text.
    bool tls;  // the mail went over TLS
    std::string outcome;
  } cases[] = {
      {"trusted certificate",
       {.TLS = server_tls_},
       1,
       true,
       "(policy opportunistic; TLSv1.3, certificate verified)"},
      {"self-signed certificate",
       {.TLS = *self_signed},
       1,
       true,
       "(policy opportunistic; TLSv1.3, certificate not verified: self-signed certificate)"},
      {"certificate of an unknown CA",
       {.TLS = other_ca->Server},
       1,
       true,
       "(policy opportunistic; TLSv1.3, certificate not verified: unable to get local issuer "
       "certificate)"},
      {"no STARTTLS", {}, 1, false, "(policy opportunistic; no TLS: STARTTLS not offered)"},
      {"broken handshake",
       {.TLS = server_tls_, .BreakHandshake = true},
       2,
       false,
       "(policy opportunistic; no TLS: retried after STARTTLS: tls handshake"},
      {"STARTTLS refused",
       {.TLS = server_tls_, .StartTLSReply = "454 4.7.0 TLS not available"},
       2,
       false,
       "(policy opportunistic; no TLS: retried after STARTTLS: 454 4.7.0 TLS not available)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.script);
    auto d = MakeDeliverer();
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    EXPECT_EQ(Column(id, "status"), "delivered");
    EXPECT_THAT(logs.Text(), HasSubstr("[outbound] bob@far.test delivered via 127.0.0.1:" +
                                       server_->Port() + " " + c.outcome));
    ASSERT_TRUE(server_->AwaitSessions(c.connections, milliseconds(10000)));
    auto sessions = server_->Sessions();
    ASSERT_EQ(sessions.size(), c.connections);
    EXPECT_EQ(sessions.back().Data, kMessage);
    EXPECT_EQ(sessions.back().TLS, c.tls);
    // The second session never sends STARTTLS, and the log says it went on in plain text.
    if (c.connections == 2) {
      // The retry goes straight on in plain text.
      EXPECT_THAT(sessions[1].Commands, Not(testing::Contains("STARTTLS")));
      EXPECT_THAT(logs.Text(), HasSubstr("; retrying in plain text\n"));
    }
    Exec("DELETE FROM outbound_queue");
  }
}

// A domain's MTA-STS policy in enforce mode sends its mail only to the
// hosts it names, only over TLS with a certificate that verifies for the
// host; in testing mode delivery goes on as without a policy and the
// shortfall is logged; mode none is no policy.
TEST_F(DeliveryTest, MTASTSPolicyDecidesHostsAndTLS) {
  // The untrusted CA feeds the enforce and testing cases where verification must fail.
  auto other_ca = smtpclient::fake::MakeTestTLS({"127.0.0.1"});
  ASSERT_TRUE(other_ca);
  using mtasts::Mode;
  // logged lines contain "{port}", which is replaced with the server's port before matching. Cases
  // differ in mode, in the MX host order, and in whether the host outside the policy comes first.
  struct Case {
    std::string name;
    smtpclient::fake::Script script;
    Mode mode;
    std::vector<std::string> hosts;
    std::string status;
    std::vector<std::string> logged;
    std::string error;  // the start of the row's last error when deferred
    bool mail_sent;     // the server got as far as MAIL
  } cases[] = {
      {"enforce, verified",
       {.TLS = server_tls_},
       Mode::kEnforce,
       {"127.0.0.1"},
       "delivered",
       {"delivered via 127.0.0.1:{port} (policy mta-sts; TLSv1.3, certificate verified)"},
       "",
       true},
      {"enforce, a host outside the policy is skipped",
       {.TLS = server_tls_},
       Mode::kEnforce,
       {"127.0.0.2", "127.0.0.1"},
       "delivered",
       {"bob@far.test via 127.0.0.2:{port} skipped: MX host 127.0.0.2 is not in the MTA-STS "
        "policy of far.test\n",
        "delivered via 127.0.0.1:{port} (policy mta-sts; "},
       "",
       true},
      {"enforce, no host in the policy",
       {.TLS = server_tls_},
       Mode::kEnforce,
       {"127.0.0.2"},
       "deferred",
       {},
       "MX host 127.0.0.2 is not in the MTA-STS policy of far.test (policy mta-sts)",
       false},
      {"enforce, certificate that does not verify",
       {.TLS = other_ca->Server},
       Mode::kEnforce,
       {"127.0.0.1"},
       "deferred",
       {},
       "STARTTLS: tls: certificate verify failed: unable to get local issuer certificate (policy "
       "mta-sts)",
       false},
      {"enforce, no STARTTLS",
       {},
       Mode::kEnforce,
       {"127.0.0.1"},
       "deferred",
       {},
       "STARTTLS: not offered by the server (policy mta-sts; no TLS: STARTTLS not offered)",
       false},
      {"testing, certificate that does not verify",
       {.TLS = other_ca->Server},
       Mode::kTesting,
       {"127.0.0.1"},
       "delivered",
       {"bob@far.test via 127.0.0.1:{port}: MTA-STS policy of far.test (testing) not met: "
        "certificate not verified: unable to get local issuer certificate\n",
        "delivered via 127.0.0.1:{port} (policy opportunistic; TLSv1.3, certificate not verified"},
       "",
       true},
      {"testing, a host outside the policy",
       {.TLS = server_tls_},
       Mode::kTesting,
       {"127.0.0.2", "127.0.0.1"},
       "delivered",
       {"bob@far.test via 127.0.0.2:{port}: MTA-STS policy of far.test (testing) not met: MX host "
        "127.0.0.2 is not in the MTA-STS policy of far.test\n",
        "bob@far.test via 127.0.0.2:{port}: MTA-STS policy of far.test (testing) not met: no TLS: "
        "STARTTLS not offered\n",
        "delivered via 127.0.0.2:{port} (policy opportunistic; no TLS: STARTTLS not offered)"},
       "",
       true},
      {"none",
       {.TLS = other_ca->Server},
       Mode::kNone,
       {"127.0.0.1"},
       "delivered",
       {"delivered via 127.0.0.1:{port} (policy opportunistic; TLSv1.3, certificate not "
        "verified"},
       "",
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.script);
    // The host outside the policy takes mail too: only the policy keeps it out.
    auto outside = smtpclient::fake::Server::Start({}, "127.0.0.2:" + server_->Port());
    ASSERT_TRUE(outside) << outside.error().Message();
    auto d = MakeDeliverer();
    d->LookupMX = [hosts = c.hosts](const base::Context&, std::string_view) {
      return base::Result<std::vector<std::string>>(hosts);
    };
    // Every case has a known policy naming 127.0.0.1. Only its mode changes, so "none" shows that
    // a policy in mode none adds no rules.
    d->MTASTS = [mode = c.mode](const base::Context&, std::string_view domain) {
      EXPECT_EQ(domain, "far.test");
      return mtasts::Lookup{
          .known = mtasts::Known{.id = "1",
                                 .policy = {.mode = mode, .mx = {"127.0.0.1"}, .max_age = 86400},
                                 .fetched_at = {}},
          .error = ""};
    };
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    const std::string log = logs.Text();
    EXPECT_EQ(Column(id, "status"), c.status) << log;
    for (std::string want : c.logged) {
      // The placeholder "{port}" is six characters long, so the whole placeholder is swapped for
      // the port.
      want.replace(want.find("{port}"), 6, server_->Port());
      EXPECT_THAT(log, HasSubstr(want));
    }
    if (!c.error.empty()) {
      EXPECT_THAT(Column(id, "last_error"), StartsWith(c.error));
    }
    // Which server got a connection: the policy's host, unless no host is
    // in the policy or testing mode went to the one outside it first.
    const bool outside_first = c.mode == Mode::kTesting && c.hosts.front() == "127.0.0.2";
    // In enforce mode with only the outside host listed, no server gets a connection, so there is
    // nothing to await.
    const bool outside_only =
        c.mode == Mode::kEnforce && c.hosts == std::vector<std::string>{"127.0.0.2"};
    smtpclient::fake::Server& reached = outside_first ? **outside : *server_;
    smtpclient::fake::Server& spared = outside_first ? *server_ : **outside;
    if (!outside_only) {
      ASSERT_TRUE(reached.AwaitSessions(1, milliseconds(10000)));
    }
    EXPECT_TRUE(spared.Sessions().empty());
    bool mail = false;
    // A session counts as carrying mail once it reached MAIL FROM.
    for (const auto& session : reached.Sessions()) mail = mail || !session.MailFrom.empty();
    EXPECT_EQ(mail, c.mail_sent);
    Exec("DELETE FROM outbound_queue");
  }
}

// DNSSEC facts as a test sets them.
class FakeDANE : public DANELookup {
 public:
  // MXSecurity checks that it is asked about the recipient domain, then returns the security the
  // case set.
  base::Result<dane::Security> MXSecurity(const base::Context&, std::string_view domain) override {
    EXPECT_EQ(domain, "far.test");
    return mx;
  }
  // Every TLSA look-up is recorded, so a case can check whether the host was asked about at all.
  base::Result<dane::HostTLSA> TLSA(const base::Context&, std::string_view host) override {
    asked.emplace_back(host);
    return tlsa;
  }
  dane::Security mx = dane::Security::kSecure;
  dane::HostTLSA tlsa;
  std::vector<std::string> asked;
};

// A mail exchanger whose MX and TLSA records are DNSSEC-validated is
// authenticated by those records (DANE-EE pins its certificate or key,
// DANE-TA its issuer), whatever the trust store says; TLS is required,
// a mismatch or bogus records keep the mail from it, and the PKIX usages
// authenticate nothing.
TEST_F(DeliveryTest, DANERecordsAuthenticateTheHost) {
  // A CA signs a leaf for "localhost", the name the MX look-up returns below. A second, unrelated
  // CA supplies records that match nothing.
  auto ca = net::MakeTestCA("DANE test CA");
  ASSERT_TRUE(ca);
  auto leaf = net::MakeTestLeaf(*ca, {"localhost"});
  ASSERT_TRUE(leaf);
  auto cert = net::Certificate::FromPEM(leaf->cert_pem, leaf->key_pem);
  ASSERT_TRUE(cert);
  auto ca_cert = net::Certificate::FromPEM(ca->cert_pem, ca->key_pem);
  ASSERT_TRUE(ca_cert);
  auto dane_tls = net::TLSServerConfig::New(*cert);
  ASSERT_TRUE(dane_tls);
  auto other = net::MakeTestCA("someone else");
  ASSERT_TRUE(other);
  auto other_cert = net::Certificate::FromPEM(other->cert_pem, other->key_pem);
  ASSERT_TRUE(other_cert);
  const std::string leaf_der = (*cert)->ChainDER().front();
  // SHA-256 over the leaf's DER, for the TLSA record whose matching type is 1.
  std::string leaf_sha256(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(leaf_der.data()), leaf_der.size(),
         reinterpret_cast<unsigned char*>(leaf_sha256.data()));
  using dane::Security;
  using net::TLSARecord;
  // TLSARecord fields are usage, selector, matching type and data. Usage 3 is DANE-EE, 2 is
  // DANE-TA and 1 is PKIX-EE. Selector 0 is the whole certificate. Matching type 0 is exact and 1
  // is SHA-256.
  struct Case {
    std::string name;
    smtpclient::fake::Script script;
    Security mx;
    dane::HostTLSA tlsa;
    std::string status;
    std::string outcome;  // in the delivered line, or the start of the last error
    bool tlsa_asked;
  } cases[] = {
      {"DANE-EE full certificate",
       {.TLS = *dane_tls},
       Security::kSecure,
       {Security::kSecure, {TLSARecord{3, 0, 0, leaf_der}}, ""},
       "delivered",
       "(policy dane; TLSv1.3, certificate verified by TLSA)",
       true},
      {"DANE-EE SHA-256 of the certificate",
       {.TLS = *dane_tls},
       Security::kSecure,
       {Security::kSecure, {TLSARecord{3, 0, 1, leaf_sha256}}, ""},
       "delivered",
       "(policy dane; TLSv1.3, certificate verified by TLSA)",
       true},
      {"DANE-TA issuer",
       {.TLS = *dane_tls},
       Security::kSecure,
       {Security::kSecure, {TLSARecord{2, 0, 0, (*ca_cert)->ChainDER().front()}}, ""},
       "delivered",
       "(policy dane; TLSv1.3, certificate verified by TLSA)",
       true},
      {"no matching record",
       {.TLS = *dane_tls},
       Security::kSecure,
       {Security::kSecure, {TLSARecord{3, 0, 0, (*other_cert)->ChainDER().front()}}, ""},
       "deferred",
       "STARTTLS: tls: certificate verify failed: ",
       true},
      {"PKIX usage only",
       {.TLS = *dane_tls},
       Security::kSecure,
       {Security::kSecure, {TLSARecord{1, 0, 0, leaf_der}}, ""},
       "delivered",
       "(policy dane; TLSv1.3, certificate not verified: ",
       true},
      {"no STARTTLS",
       {},
       Security::kSecure,
       {Security::kSecure, {TLSARecord{3, 0, 0, leaf_der}}, ""},
       "deferred",
       "STARTTLS: not offered by the server (policy dane; no TLS: STARTTLS not offered)",
       true},
      {"bogus TLSA",
       {.TLS = *dane_tls},
       Security::kSecure,
       {Security::kBogus, {}, "signature expired"},
       "deferred",
       "TLSA records of localhost: DNSSEC validation failed: signature expired (policy dane)",
       true},
      {"insecure TLSA",
       {.TLS = *dane_tls},
       Security::kSecure,
       {Security::kInsecure, {TLSARecord{3, 0, 0, (*other_cert)->ChainDER().front()}}, ""},
       "delivered",
       "(policy opportunistic; TLSv1.3, certificate not verified: ",
       true},
      {"insecure MX",
       {.TLS = *dane_tls},
       Security::kInsecure,
       {Security::kSecure, {TLSARecord{3, 0, 0, (*other_cert)->ChainDER().front()}}, ""},
       "delivered",
       "(policy opportunistic; ",
       false},
      {"bogus MX",
       {.TLS = *dane_tls},
       Security::kBogus,
       {Security::kSecure, {TLSARecord{3, 0, 0, leaf_der}}, ""},
       "deferred",
       "MX records of far.test: DNSSEC validation failed (policy dane)",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.script);
    auto d = MakeDeliverer();
    // The single host "localhost" is the name both the TLSA look-up and the leaf certificate use.
    d->LookupMX = [](const base::Context&, std::string_view) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{"localhost"});
    };
    auto lookup = std::make_shared<FakeDANE>();
    lookup->mx = c.mx;
    lookup->tlsa = c.tlsa;
    d->DANE = lookup;
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    const std::string log = logs.Text();
    EXPECT_EQ(Column(id, "status"), c.status) << log;
    if (c.status == "delivered") {
      EXPECT_THAT(log, HasSubstr("[outbound] bob@far.test delivered via localhost:" +
                                 server_->Port() + " " + c.outcome));
    } else {
      EXPECT_THAT(Column(id, "last_error"), StartsWith(c.outcome));
      // Whenever the row is deferred here, no session got as far as MAIL FROM.
      for (const auto& session : server_->Sessions()) EXPECT_EQ(session.MailFrom, "");
    }
    if (c.name == "no matching record") {
      EXPECT_THAT(Column(id, "last_error"), HasSubstr("(policy dane)"));
    }
    // TLSA records are asked for only when the MX answer was secure. An insecure or bogus MX
    // answer skips the look-up.
    EXPECT_EQ(lookup->asked,
              c.tlsa_asked ? std::vector<std::string>{"localhost"} : std::vector<std::string>{});
    Exec("DELETE FROM outbound_queue");
  }
}

// Every session leaves its TLS result for the recipient domain's report:
// the policy that applied (type and lines) and success or the failure's
// result type, counted per day.
TEST_F(DeliveryTest, TLSResultsAreRecordedForReports) {
  auto other_ca = smtpclient::fake::MakeTestTLS({"127.0.0.1"});
  ASSERT_TRUE(other_ca);
  using mtasts::Mode;
  struct Case {
    std::string name;
    smtpclient::fake::Script script;
    // With no policy, the look-up result stays empty. fetch_fails sets its error string alone.
    std::optional<Mode> sts;  // the domain's MTA-STS policy, if any
    bool fetch_fails;         // the policy could not be fetched
    std::string policy_type, result_type, detail;
  } cases[] = {
      {"no policy, TLS", {.TLS = other_ca->Server}, std::nullopt, false, "no-policy-found", "", ""},
      {"no policy, no STARTTLS",
       {},
       std::nullopt,
       false,
       "no-policy-found",
       "starttls-not-supported",
       "STARTTLS not offered"},
      {"enforce, untrusted certificate",
       {.TLS = other_ca->Server},
       Mode::kEnforce,
       false,
       "sts",
       "certificate-not-trusted",
       "tls: certificate verify failed: unable to get local issuer "
       "certificate"},
      {"testing, untrusted certificate",
       {.TLS = other_ca->Server},
       Mode::kTesting,
       false,
       "sts",
       "certificate-not-trusted",
       "unable to get local issuer certificate"},
      {"enforce, verified", {.TLS = server_tls_}, Mode::kEnforce, false, "sts", "", ""},
      {"policy fetch fails",
       {.TLS = server_tls_},
       std::nullopt,
       true,
       "no-policy-found",
       "sts-policy-fetch-error",
       "policy of far.test: HTTP status 404"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.script);
    auto d = MakeDeliverer();
    d->TLSResults = std::make_shared<tlsrpt::Results>(st_->Handle());
    // c is captured by reference. It outlives the call because DeliverRow runs inside the same
    // loop iteration.
    d->MTASTS = [&c](const base::Context&, std::string_view) {
      mtasts::Lookup found;
      if (c.sts) {
        found.known = mtasts::Known{.id = "1",
                                    .policy = {.mode = *c.sts, .mx = {"127.0.0.1"}, .max_age = 60},
                                    .fetched_at = {}};
      }
      if (c.fetch_fails) found.error = "policy of far.test: HTTP status 404";
      return found;
    };
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    // Rows are matched by result type, because a failed fetch adds a separate row beside the
    // session's own.
    auto rows = d->TLSResults->ForDay("far.test", "2030-06-01");
    ASSERT_TRUE(rows) << rows.error().Message();
    // The failed fetch is a row of its own beside the session's success.
    bool found = false;
    for (const auto& row : *rows) {
      if (row.result.result_type != c.result_type) continue;
      found = true;
      EXPECT_EQ(row.result.policy_type, c.policy_type);
      EXPECT_EQ(row.count, 1);
      EXPECT_THAT(row.result.detail, StartsWith(c.detail));
      if (c.policy_type == "sts") {
        EXPECT_THAT(row.result.policy_string, HasSubstr("mx: 127.0.0.1"));
      }
      // For a success and for an sts- error, the row names the MX host. For a failed fetch it
      // names no host.
      if (c.result_type.empty() || c.result_type.starts_with("sts-")) {
        EXPECT_EQ(row.result.mx_host, c.fetch_fails ? "" : "127.0.0.1");
      }
    }
    EXPECT_TRUE(found) << logs.Text();
    Exec("DELETE FROM outbound_queue");
    Exec("DELETE FROM tlsrpt_results");
  }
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
  // The recipient's domain is upper-case, and the look-up still receives "far.test".
  const std::string id = Enqueue("alice@one.test", "bob@FAR.test", kMessage);
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(id));
  const std::string log = logs.Text();
  EXPECT_EQ(Column(id, "status"), "delivered");
  // The first host's dial failure is logged, and the second host then takes the mail.
  EXPECT_THAT(log, HasSubstr("[outbound] bob@far.test via 127.0.0.2:" + server_->Port() +
                             " failed: dial: "));
}

TEST_F(DeliveryTest, LookupFailuresAndBadRecipients) {
  auto d = MakeDeliverer();
  // "nobody" has no "@" and "nobody@" has nothing after it, so both give an empty domain. An empty
  // host list from a successful look-up gives its own error.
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
    // c is captured by reference. It stays valid because deliver is called within the same
    // iteration.
    d->LookupMX = [&c](const base::Context&,
                       std::string_view) -> base::Result<std::vector<std::string>> {
      if (c.lookup_fails) return base::Fail("no such host", base::ErrorKind::kNotFound);
      return c.hosts;
    };
    // deliver is called directly so its error text can be compared without a queue row.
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
    // The dial and every step time-out are 300 ms. The ten-second bound shows a stall at any step
    // ends through its time-out.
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
  // The try limit alone is shortened, to 500 ms. The step time-outs keep their values, so it is
  // the limit that ends the stalled RCPT.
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
    // Fifty hosts that each stall at the greeting. Without the context's deadline, trying them all
    // would take far longer than the bound.
    return base::Result<std::vector<std::string>>(std::vector<std::string>(50, "127.0.0.1"));
  };
  const auto started = std::chrono::steady_clock::now();
  base::testutil::RecordingLogSink logs;
  // The 500 ms deadline comes from the context, so the result is a time-out error rather than a
  // host's own failure.
  auto sent = DelivererTestPeer::deliver(*d, kBackground.WithTimeout(milliseconds(500)), kMessage,
                                         "a@one.test", "b@far.test");
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(base::ErrorKind::kTimeout)) << sent.error().Message();

  // A stopping daemon tries no further host.
  std::stop_source stop;
  // The stop is requested before the call, so deliver returns a canceled error within the bound.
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
  // The server requires AUTH with these credentials and offers STARTTLS. The session must be
  // encrypted and logged in.
  Serve({.TLS = server_tls_, .AuthUser = "relay", .AuthPassword = "pw"});
  auto d = MakeDeliverer();
  d->Smarthost = server_->Addr();
  d->SmarthostUser = "relay";
  d->SmarthostPass = "pw";
  // With a relay host set, no MX look-up may happen.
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
  // Sessions with the relay host here announce "localhost" rather than the deliverer's LocalHost
  // name.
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

// Mail leaves from the configured source, to a mail exchanger and to the
// relay host alike; the
// test server listens on 127.0.0.1, so the kernel's own choice would be
// 127.0.0.1 too.
TEST_F(DeliveryTest, ConnectionsLeaveFromTheConfiguredSource) {
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relay host" : "mail exchanger");
    Serve({.TLS = server_tls_});
    auto d = MakeDeliverer();
    // Only the IPv4 source matters here, because the server listens on an IPv4 address.
    d->Source = {.IPv4 = "127.0.0.2", .IPv6 = "::1"};
    if (relay) d->Smarthost = server_->Addr();
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    d->DeliverRow(kBackground, DueRow(id));
    EXPECT_EQ(Column(id, "status"), "delivered");
    auto sessions = Dialogues(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_THAT(sessions[0].Peer, testing::StartsWith("127.0.0.2:"));
    // Every session the server saw, not only the first, came from the configured source.
    for (const auto& session : server_->Sessions()) {
      EXPECT_THAT(session.Peer, testing::StartsWith("127.0.0.2:"));
    }
  }
}

// Credentials are configured, but the server offers no AUTH. The try ends with that error before
// any login is sent.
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
    // Credentials are set only for the case whose server expects a login. That server's password
    // differs from the deliverer's, so the login is refused.
    if (!c.script.AuthUser.empty()) {
      d->SmarthostUser = "relay";
      d->SmarthostPass = "pw";
    }
    const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    EXPECT_EQ(Column(id, "status"), c.status);
    // Each case is a single try, so attempts is 1 whether the row failed or was deferred.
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
  // Two earlier attempts make the caught fault the third. Its retry is due Backoff(3), 30 minutes
  // after the fixture's now_.
  Exec("UPDATE outbound_queue SET attempts = 2 WHERE id = ?", {id});
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(id));
  const std::string log = logs.Text();
  EXPECT_THAT(
      log, HasSubstr("[outbound] PANIC delivering " + id + ": boom (deferred, daemon survives)\n"));
  EXPECT_EQ(Column(id, "status"), "deferred");
  EXPECT_EQ(Column(id, "attempts"), "3");
  // The stored error is "internal panic: " followed by the exception's text.
  EXPECT_EQ(Column(id, "last_error"), "internal panic: boom");
  EXPECT_EQ(Column(id, "next_attempt_at"),
            store::FormatLongTime(now_ + std::chrono::minutes(30), store::Zone::kUTC));
}

TEST_F(DeliveryTest, ARowClaimedElsewhereIsLeftAlone) {
  Serve({});
  auto d = MakeDeliverer();
  const std::string id = Enqueue("alice@one.test", "bob@far.test", kMessage);
  const Queued row = DueRow(id);
  // The row is claimed before DeliverRow runs. Its own claim then fails, so it logs nothing, sends
  // nothing, and leaves the status in_flight.
  ASSERT_TRUE(queue_->MarkInFlight(kBackground, id).value_or(false));
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, row);
  EXPECT_EQ(logs.Text(), "");
  EXPECT_EQ(Column(id, "status"), "in_flight");
  EXPECT_TRUE(server_->Dialogues().empty());
}

}  // namespace
}  // namespace outbound
