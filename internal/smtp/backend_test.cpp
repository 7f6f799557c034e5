/*
 * Tests the submission Session and its back end through the SubmissionTest fixture, whose fake
 * clock, recording queue, fake group lookup and maildir let each case check replies, stored copies
 * and queued calls. Replies are compared as text, so one string shows both the SMTP codes and the
 * message. The cases follow a client's order: login and throttling, SASL, MAIL with the rate
 * limits, RCPT, then DATA with delivery, author checks and Received fields.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/log_for_test.h"
#include "internal/maildir/fsutil.h"
#include "internal/smtp/fakes_for_test.h"
#include "internal/smtp/session.h"
#include "internal/smtpd/sasl.h"

namespace smtp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kLongHash;
using testing::kSecretHash;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::SubmissionTest;

// A refusal with its own reply shows its codes; a plain error its text.
std::string ErrorText(const smtpd::SessionError& error) {
  if (const smtpd::SmtpError* reply = error.Smtp()) {
    return fmt::format("{} {} {}", reply->code, reply->enhanced.Text(), reply->message);
  }
  return error.Message();
}

std::string ErrorText(const smtpd::SessionResult<void>& result) {
  // Success prints as "ok", the text the tables below expect for an accepted step.
  return result ? "ok" : ErrorText(result.error());
}

class SessionTest : public SubmissionTest {
 protected:
  std::unique_ptr<Session> NewSession() { return std::make_unique<Session>(*backend_); }

  // A session logged in as name.
  std::unique_ptr<Session> LoggedIn(std::string_view name) {
    auto session = NewSession();
    EXPECT_TRUE(session->authPlain(name, "secret"));
    return session;
  }

  std::string Send(Session& session, const std::vector<std::string>& to,
                   std::string message = "Subject: hi\r\n\r\nbody\r\n") {
    EXPECT_TRUE(session.Mail("whoever@elsewhere.test", {}));
    for (const std::string& address : to) EXPECT_TRUE(session.Rcpt(address, {})) << address;
    smtpd::StringDataReader reader(std::move(message));
    auto result = session.Data(reader);
    session.Reset();
    return ErrorText(result);
  }
};

TEST_F(SessionTest, LoginNamesAndPasswords) {
  // carol's kLongHash accepts a 72-byte password with anything after it, but not 71 bytes, since
  // bcrypt reads at most 72 bytes.
  AddAccount("carol@local.test", kLongHash);
  const std::string longPassword(72, 'A');
  struct Case {
    std::string user, password, result, authed;
  } cases[] = {
      {"alice@local.test", "secret", "ok", "alice@local.test"},
      {"  ALICE@Local.Test\t", "secret", "ok", "alice@local.test"},
      {"alice@local.test", "Secret", "535 5.7.8 invalid credentials", ""},
      {"alice@local.test", "", "535 5.7.8 invalid credentials", ""},
      {"nobody@local.test", "secret", "535 5.7.8 invalid credentials", ""},
      {"carol@local.test", longPassword, "ok", "carol@local.test"},
      {"carol@local.test", longPassword + "anything after byte 72", "ok", "carol@local.test"},
      {"carol@local.test", std::string(71, 'A'), "535 5.7.8 invalid credentials", ""},
  };
  for (const auto& item : cases) {
    auto session = NewSession();
    // The second case shows the name is trimmed of space and tab and lower-cased before lookup,
    // and authedUser holds that folded form.
    EXPECT_EQ(ErrorText(session->authPlain(item.user, item.password)), item.result) << item.user;
    EXPECT_EQ(session->authedUser(), item.authed) << item.user;
  }
}

TEST_F(SessionTest, UnknownNamesAndWrongPasswordsPayOneComparisonEach) {
  auto session = NewSession();
  EXPECT_FALSE(session->authPlain("alice@local.test", "wrong"));
  EXPECT_FALSE(session->authPlain("nobody@local.test", "wrong"));
  // A wrong password for a real account and an unknown name each cost exactly one comparison, the
  // unknown one against the dummy hash, so both pay the same bcrypt work.
  EXPECT_THAT(Compared(), ElementsAre(kSecretHash, std::string(shared::DummyHash())));
  EXPECT_TRUE(shared::DummyHash().starts_with("$2b$12$"));
}

TEST_F(SessionTest, GuardRefusesTheEleventhAttemptEvenWithTheRightPassword) {
  auto session = NewSession();
  // Spellings of one name count as one name.
  for (int i = 0; i < 10; ++i) {
    // Ten failures reach the guard's limit for the folded name, so the eleventh attempt is refused
    // before any password is compared.
    EXPECT_EQ(ErrorText(session->authPlain(i % 2 ? "Alice@Local.Test " : "alice@local.test", "no")),
              "535 5.7.8 invalid credentials");
  }
  const size_t comparisons = Compared().size();
  base::testutil::RecordingLogSink logs;
  EXPECT_EQ(ErrorText(session->authPlain(" Alice@local.test", "secret")),
            "too many failed attempts, try again later");
  const std::string log = logs.Text();
  EXPECT_THAT(log, HasSubstr("[smtp] AUTH throttled for alice@local.test\n"));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
  EXPECT_EQ(Compared().size(), comparisons) << "a throttled login costs no bcrypt";
  EXPECT_EQ(session->authedUser(), "");
  // Another name is not held back, and the window passes.
  EXPECT_TRUE(NewSession()->authPlain("bob@local.test", "secret"));
  // Five minutes and a second later the ten failures are outside the guard's window, and the right
  // password is taken again.
  clock_.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_TRUE(session->authPlain("alice@local.test", "secret"));
  EXPECT_EQ(session->authedUser(), "alice@local.test");
}

TEST_F(SessionTest, Mechanisms) {
  auto session = NewSession();
  // PLAIN is offered before LOGIN; any other mechanism is refused when the exchange is opened,
  // before any step runs.
  EXPECT_THAT(session->AuthMechanisms(), ElementsAre("PLAIN", "LOGIN"));
  auto unknown = session->Auth("CRAM-MD5");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unsupported mechanism: CRAM-MD5");

  // One exchange: the client's responses and what each step gives back.
  using Steps = std::vector<std::pair<std::optional<std::string>, std::string>>;
  struct Case {
    std::string mechanism;
    Steps steps;
  } cases[] = {
      {"LOGIN",
       {{std::nullopt, "Username:"}, {"alice@local.test", "Password:"}, {"secret", "done"}}},
      {"LOGIN", {{"alice@local.test", "Password:"}, {"secret", "done"}}},
      {"LOGIN", {{std::nullopt, "Username:"}, {"", "sasl: unexpected client response"}}},
      {"LOGIN",
       {{std::nullopt, "Username:"},
        {"alice@local.test", "Password:"},
        {"nope", "535 5.7.8 invalid credentials"}}},
      {"PLAIN", {{std::nullopt, ""}, {std::string("\0alice@local.test\0secret", 24), "done"}}},
      {"PLAIN", {{std::string("alice@local.test\0alice@local.test\0secret", 40), "done"}}},
      {"PLAIN",
       {{std::string("bob@local.test\0alice@local.test\0secret", 38),
         "identity not equal to username"}}},
      {"PLAIN", {{std::string("\0alice@local.test\0secret\0", 25), "sasl: invalid response"}}},
  };
  // The PLAIN cases read the response as authzid NUL user NUL password. An empty authzid or one
  // equal to the user is taken, a different one is refused, and a fourth field makes it invalid.
  for (const auto& item : cases) {
    auto fresh = NewSession();
    auto sasl = fresh->Auth(item.mechanism);
    ASSERT_TRUE(sasl);
    std::string trace;
    // A nullopt response means none was sent with the command, so LOGIN asks for the name and
    // PLAIN sends an empty challenge; a response given at once skips that step.
    for (const auto& [response, expected] : item.steps) {
      auto step =
          (*sasl)->Next(response ? std::optional<std::string_view>(*response) : std::nullopt);
      std::string got = !step ? ErrorText(step.error()) : step->done ? "done" : step->challenge;
      EXPECT_EQ(got, expected) << item.mechanism << " " << trace;
      trace += got + " / ";
    }
    EXPECT_EQ(fresh->authedUser(), item.steps.back().second == "done" ? "alice@local.test" : "")
        << trace;
  }
}

TEST_F(SessionTest, MailNeedsLoginAndCountsAgainstBothLimits) {
  EXPECT_EQ(ErrorText(NewSession()->Mail("a@b.test", {})), "530 5.7.0 authentication required");

  auto alice = LoggedIn("alice@local.test");
  // Sixty MAIL commands at one clock time fill alice's budget of 60 per minute; the 61st is
  // refused and adds no stamp.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(alice->Mail("a@b.test", {})) << i;
  EXPECT_EQ(ErrorText(alice->Mail("a@b.test", {})), "rate limit exceeded (60 msg/min per user)");
  // Another user has a budget of their own.
  EXPECT_TRUE(LoggedIn("bob@local.test")->Mail("a@b.test", {}));
  // At 59 s the counted stamps are still after the cutoff. At 60 s they equal it and drop out, as
  // CountMessage removes stamps at or before now minus 60 s.
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(alice->Mail("a@b.test", {}));
  clock_.Advance(std::chrono::seconds(1));  // 60 s after the counted ones
  EXPECT_TRUE(alice->Mail("a@b.test", {}));
}

class SmallSystemLimitTest : public SessionTest {
 protected:
  // Limits small enough to reach in a few commands: two per user, three for all users together.
  BackendOptions Options() override {
    BackendOptions options = SessionTest::Options();
    options.maxPerMin = 2;
    options.maxGlobalPerMin = 3;
    return options;
  }
};

TEST_F(SmallSystemLimitTest, SystemWideLimitAndTheUserCountOfARefusedMessage) {
  auto alice = LoggedIn("alice@local.test");
  auto bob = LoggedIn("bob@local.test");
  EXPECT_TRUE(alice->Mail("a@b.test", {}));
  EXPECT_TRUE(bob->Mail("a@b.test", {}));
  EXPECT_TRUE(bob->Mail("a@b.test", {}));
  // Alice's second MAIL is the fourth message system-wide. The global limit of 3 refuses it,
  // though the per-user check has already counted it for her.
  EXPECT_EQ(ErrorText(alice->Mail("a@b.test", {})), "system-wide rate limit exceeded (3 msg/min)");
  // That refusal still counted against alice's own two.
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(alice->Mail("a@b.test", {}));
  EXPECT_TRUE(alice->Mail("a@b.test", {}));
  EXPECT_EQ(ErrorText(alice->Mail("a@b.test", {})), "rate limit exceeded (2 msg/min per user)");
}

// A remote recipient is checked for its shape only; a local one must be an
// account or a group, or it is refused at once with the MX's reply.
TEST_F(SessionTest, RecipientShapesAndLocalRecipients) {
  lookup_->groups["team@local.test"] = {"alice@local.test"};
  auto session = LoggedIn("alice@local.test");
  ASSERT_TRUE(session->Mail("a@b.test", {}));
  struct Case {
    std::string to, result;
  } cases[] = {
      {"bob", "invalid recipient: bob"},
      {"bob@", "invalid recipient domain"},
      {"@local.test", "550 5.1.1 unknown recipient @local.test"},
      {"nobody@Local.Test", "550 5.1.1 unknown recipient nobody@Local.Test"},
      {"../x@local.test", "550 5.1.1 unknown recipient ../x@local.test"},
      {"BOB@local.test", "ok"},
      {"Team@LOCAL.test", "ok"},
      {"@remote.test", "ok"},
      {"Nobody@Anywhere.Test", "ok"},
  };
  // Local names match accounts and groups in any letter case, yet recipients() keeps each as the
  // client spelled it. A remote one passes even with an empty local part.
  for (const Case& item : cases) {
    EXPECT_EQ(ErrorText(session->Rcpt(item.to, {})), item.result) << item.to;
  }
  EXPECT_THAT(session->recipients(), ElementsAre("BOB@local.test", "Team@LOCAL.test",
                                                 "@remote.test", "Nobody@Anywhere.Test"));
  // A lookup that fails may pass when the client tries again.
  lookup_->fail = true;
  // Only a local name that is no account reaches the failing group query; bob, an account, still
  // passes.
  EXPECT_EQ(ErrorText(session->Rcpt("other@local.test", {})), "group lookup: database is locked");
  EXPECT_TRUE(session->Rcpt("bob@local.test", {}));
  ASSERT_TRUE(session->Mail("a@b.test", {}));
  EXPECT_THAT(session->recipients(), IsEmpty());
}

TEST_F(SessionTest, LocalAndRemoteRecipients) {
  auto bob = LoggedIn(" Bob@Local.Test");
  // The local one is spelled otherwise than the account; the message has
  // neither Date nor Message-ID.
  EXPECT_EQ(Send(*bob, {"ALICE@local.TEST", "Carol@Remote.Test"}, "Subject: hi\r\n\r\nbody\r\n"),
            "ok");
  auto inbox = Inbox("Local.test", "Alice");
  ASSERT_THAT(inbox, SizeIs(1));
  EXPECT_THAT(inbox[0], StartsWith("Received: from "));
  EXPECT_THAT(inbox[0], HasSubstr("\r\nDate: "));
  EXPECT_THAT(inbox[0], HasSubstr("\r\nMessage-ID: <"));
  EXPECT_THAT(inbox[0], HasSubstr("@mail.local.test>\r\nSubject: hi\r\n\r\nbody\r\n"));
  // Only the remote recipient is queued, and the queued text is the very copy that was stored,
  // Received field included.
  auto calls = queue_->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].from, "bob@local.test");
  EXPECT_THAT(calls[0].to, ElementsAre("Carol@Remote.Test"));
  EXPECT_EQ(calls[0].accountID, "account-bob@local.test");
  EXPECT_EQ(calls[0].domainID, "domain-local.test");
  EXPECT_EQ(calls[0].message, inbox[0]);
  // No second spelling of the mailbox appeared.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/mail/local.TEST"));
}

TEST_F(SessionTest, FailedRecipientsAreReportedWhileTheOthersAreServed) {
  lookup_->groups["team@local.test"] = {"alice@local.test", "ext@remote.test", "ghost@local.test"};
  auto bob = LoggedIn("bob@local.test");
  // Failures of single recipients are joined with "; " in one reply after the others are served;
  // @remote.test passed RCPT but has no local part.
  EXPECT_EQ(Send(*bob, {"Team@Local.Test", "@remote.test"}),
            "delivery failed: ghost@local.test: unknown group member; @remote.test: invalid "
            "recipient address");
  EXPECT_THAT(Inbox("Local.test", "Alice"), SizeIs(1));
  auto calls = queue_->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_THAT(calls[0].to, ElementsAre("ext@remote.test"));
}

// An account that went away between RCPT and DATA names no directory: the
// message fails for it, for good, and no directory is made for it.
TEST_F(SessionTest, AccountGoneBeforeDataIsAPermanentFailure) {
  AddAccount("carol@local.test");
  auto bob = LoggedIn("bob@local.test");
  ASSERT_TRUE(bob->Mail("a@b.test", {}));
  ASSERT_TRUE(bob->Rcpt("carol@local.test", {}));
  ASSERT_TRUE(bob->Rcpt("alice@local.test", {}));
  // After RCPT the directory is replaced by one without carol, and her mailbox is removed, so DATA
  // finds no account for a recipient it already accepted.
  ReplaceDirectory({"local.test"}, {{"Alice@Local.test"}});
  std::filesystem::remove_all(dir_.Path() + "/mail/local.test/carol");
  smtpd::StringDataReader reader("Subject: hi\r\n\r\nbody\r\n");
  EXPECT_EQ(ErrorText(bob->Data(reader)), "delivery failed: carol@local.test: no such mailbox");
  EXPECT_THAT(Inbox("Local.test", "Alice"), SizeIs(1));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/mail/local.test/carol"));
}

TEST_F(SessionTest, AnAddressNamedTwiceGetsOneCopy) {
  lookup_->groups["team@local.test"] = {"alice@local.test", "ext@remote.test"};
  auto bob = LoggedIn("bob@local.test");
  // Alice is named directly, through team and in two spellings, and ext through team and in
  // capitals, yet each gets one copy. The two spellings of @remote.test give a single failure.
  EXPECT_EQ(Send(*bob, {"Alice@Local.Test", "team@local.test", "EXT@Remote.Test",
                        "alice@local.test", "@remote.test", "@Remote.test"}),
            "delivery failed: @remote.test: invalid recipient address");
  EXPECT_THAT(Inbox("Local.test", "Alice"), SizeIs(1));
  auto calls = queue_->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_THAT(calls[0].to, ElementsAre("ext@remote.test"));
}

TEST_F(SessionTest, QueueFailuresAndFaults) {
  auto bob = LoggedIn("bob@local.test");
  // A queue that cannot keep the message asks the client to try again.
  queue_->fail = true;
  // With the queue failing the local copy is still kept, and both remote errors share one 451
  // reply.
  EXPECT_EQ(Send(*bob, {"alice@local.test", "x@remote.test", "y@remote.test"}),
            "451 4.3.0 delivery failed: x@remote.test: enqueue: database is locked; "
            "y@remote.test: enqueue: database is locked");
  EXPECT_THAT(Inbox("Local.test", "Alice"), SizeIs(1));
  queue_->fail = false;
  queue_->explode = true;
  base::testutil::RecordingLogSink logs;
  EXPECT_EQ(Send(*bob, {"x@remote.test"}), "5.7.1 internal error processing message");
  EXPECT_THAT(logs.Text(),
              HasSubstr("[smtp] PANIC in DATA from=bob@local.test: queue exploded (message "
                        "rejected, daemon survives)\n"));
  EXPECT_THAT(queue_->Calls(), IsEmpty());
}

// A local copy the disk could not be made to keep is refused for now and
// leaves nothing visible; a retry then succeeds.
TEST_F(SessionTest, StoreThatCannotSyncAsksTheClientToRetry) {
  auto bob = LoggedIn("bob@local.test");
  {
    // The replaced sync call fails with ENOSPC on every call, so the store cannot get the copy
    // onto the disk.
    const maildir::SyncCall previous = maildir::SetSyncCall([](int) {
      errno = ENOSPC;
      return -1;
    });
    const std::string reply = Send(*bob, {"alice@local.test"});
    maildir::SetSyncCall(previous);
    EXPECT_THAT(reply, StartsWith("451 4.3.0 delivery failed: alice@local.test: "));
    EXPECT_THAT(reply, HasSubstr("No space left on device"));
  }
  EXPECT_THAT(Inbox("Local.test", "Alice"), IsEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path() + "/mail/Local.test/Alice/Maildir/tmp"));
  EXPECT_EQ(Send(*bob, {"alice@local.test"}), "ok");
  EXPECT_THAT(Inbox("Local.test", "Alice"), SizeIs(1));
}

TEST_F(SessionTest, DirectoryIsReplacedAsAWhole) {
  auto before = NewSession();
  ASSERT_TRUE(before->authPlain("alice@local.test", "secret"));
  // Replacing the directory drops local.test and all its accounts in one step. Dave's quota is 1
  // MB, and his mailbox is made separately with Init.
  ReplaceDirectory({"New.Test"}, {{"Dave@New.Test", kSecretHash, 1}});
  ASSERT_TRUE(maildir_->Init("New.Test", "Dave"));

  EXPECT_FALSE(NewSession()->authPlain("alice@local.test", "secret"));
  EXPECT_FALSE(backend_->IsLocalDomain("local.test"));
  EXPECT_TRUE(backend_->IsLocalDomain("new.test"));
  EXPECT_TRUE(backend_->HasUser("dave@new.test"));
  EXPECT_EQ(backend_->QuotaFor("DAVE@new.test"), 1);
  auto dave = LoggedIn("dave@new.test");
  // Mail for local.test is remote now; dave's mailbox takes mail until its
  // quota of 1 MB is used.
  EXPECT_EQ(Send(*dave, {"dave@new.test", "alice@local.test"}, std::string(1100000, 'x')), "ok");
  // The first message, 1,100,000 bytes, is taken whole although it passes the 1 MB mark; the next
  // one then finds the quota used.
  EXPECT_THAT(queue_->Calls(), SizeIs(1));
  EXPECT_THAT(Send(*dave, {"dave@new.test"}), HasSubstr("dave@new.test: mailbox quota exceeded"));
  EXPECT_THAT(Inbox("New.Test", "Dave"), SizeIs(1));
}

// Every address in From and Sender must be the login or a group it belongs
// to (through nested groups too), in any letter case; anything else is
// refused before a copy is kept or queued.
TEST_F(SessionTest, AuthorsMustBeTheLoginOrItsGroups) {
  // all holds team, which holds alice, so all counts as hers through nesting; others holds no
  // alice and is refused.
  lookup_->groups["team@local.test"] = {"Alice@Local.Test", "bob@local.test"};
  lookup_->groups["all@local.test"] = {"team@local.test"};
  lookup_->groups["others@local.test"] = {"bob@local.test", "ext@remote.test"};
  const std::string refused = "550 5.7.1 alice@local.test may not send as ";
  struct Case {
    std::string header, result;
  } cases[] = {
      {"From: Alice <ALICE@local.test>\r\n", "ok"},
      {"From: Team <team@local.test>\r\nSender: alice@local.test\r\n", "ok"},
      {"FROM: all@LOCAL.test\r\n", "ok"},
      {"From: alice@local.test,\r\n team@local.test\r\n", "ok"},
      {"Subject: no author named\r\n", "ok"},
      {"From: Boss <ceo@example.test>\r\n", refused + "ceo@example.test"},
      {"From: Bob <bob@local.test>\r\n", refused + "bob@local.test"},
      {"From: others@local.test\r\n", refused + "others@local.test"},
      {"From: nobody@local.test\r\n", refused + "nobody@local.test"},
      {"From: alice@local.test, Ceo@Example.Test\r\n", refused + "Ceo@Example.Test"},
      {"From: alice@local.test\r\nSender: bob@local.test\r\n", refused + "bob@local.test"},
      {"From: alice@local.test\r\nfrom : ceo@example.test\r\n", refused + "ceo@example.test"},
      {"From: \"alice@local.test\" <ceo@example.test>\r\n", refused + "ceo@example.test"},
      {"From: alice@local.test <ceo@example.test>\r\n",
       "550 5.7.1 unreadable From field: alice@local.test <ceo@example.test>"},
  };
  // Field names match in any case, even with space before the colon, so a second "from :" field is
  // checked too. A message with no From passes, and a From that does not parse is refused as
  // unreadable.
  auto alice = LoggedIn("alice@local.test");
  size_t delivered = 0;
  for (const Case& item : cases) {
    // Each case sends to one local and one remote recipient, so a refusal must leave neither a
    // stored copy nor a queued call.
    EXPECT_EQ(Send(*alice, {"bob@local.test", "carol@remote.test"},
                   item.header + "Subject: x\r\n\r\nbody\r\n"),
              item.result)
        << item.header;
    if (item.result == "ok") ++delivered;
    EXPECT_THAT(Inbox("local.test", "bob"), SizeIs(delivered)) << item.header;
    EXPECT_THAT(queue_->Calls(), SizeIs(delivered)) << item.header;
  }
  // A group lookup that fails may pass later.
  lookup_->fail = true;
  // With lookups failing, a group author gets a 451 temporary reply rather than the 550 of a
  // refused author.
  EXPECT_EQ(Send(*alice, {"carol@remote.test"}, "From: team@local.test\r\n\r\nbody\r\n"),
            "451 4.3.0 group lookup: database is locked");
  EXPECT_THAT(queue_->Calls(), SizeIs(delivered));
}

// Every copy carries a Received field naming the client, this server and
// the one recipient; a message that has passed more than 100 servers is
// refused as a loop.
TEST_F(SessionTest, ReceivedFieldAndHopLimit) {
  // A session with a trace of its own: the HELO name, the client's IP and the server name fill the
  // Received field, and TLS with a login gives ESMTPSA.
  Session alice(*backend_, {.helo = "laptop.test",
                            .peer_ip = "192.0.2.7",
                            .by = "mail.local.test",
                            .tls = true,
                            .authenticated = false});
  ASSERT_TRUE(alice.authPlain("alice@local.test", "secret"));
  std::string received;
  // A hundred Received fields are still accepted; the stored copy then carries 101 with the one
  // added here.
  for (int i = 0; i < 100; ++i) received += "Received: from x ([192.0.2.1]) by y; date\r\n";
  const std::string message =
      "Date: Sun, 13 Dec 2026 02:16:11 +0000\r\nMessage-ID: <a@b>\r\n"
      "Subject: hi\r\n\r\nbody\r\n";

  EXPECT_EQ(Send(alice, {"bob@local.test"}, received + message), "ok");
  auto inbox = Inbox("local.test", "bob");
  ASSERT_THAT(inbox, SizeIs(1));
  EXPECT_THAT(inbox[0], StartsWith("Received: from laptop.test ([192.0.2.7])\r\n"
                                   "\tby mail.local.test with ESMTPSA\r\n"
                                   "\tfor <bob@local.test>; "));
  // The copy is the new field followed by the message exactly as sent, since it already has a Date
  // and a Message-ID.
  EXPECT_THAT(inbox[0], ::testing::EndsWith("\r\n" + received + message));

  // Two recipients are not named.
  EXPECT_EQ(Send(alice, {"bob@local.test", "carol@remote.test"}, message), "ok");
  auto calls = queue_->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_THAT(calls[0].message, StartsWith("Received: from laptop.test ([192.0.2.7])\r\n"
                                           "\tby mail.local.test with ESMTPSA; "));
  EXPECT_THAT(calls[0].message, ::testing::EndsWith("\r\n" + message));

  base::testutil::RecordingLogSink logs;
  // One more incoming Received field makes 101, so the message is refused as a loop before any
  // copy, and the log names the sender and all recipients.
  EXPECT_EQ(Send(alice, {"bob@local.test", "carol@remote.test"},
                 "Received: one more\r\n" + received + message),
            "554 5.4.6 too many hops");
  EXPECT_THAT(logs.Text(),
              HasSubstr("[smtp] REJECT from=alice@local.test to=[bob@local.test carol@remote.test] "
                        "(too many hops)\n"));
  EXPECT_THAT(Inbox("local.test", "bob"), SizeIs(2));
  EXPECT_THAT(queue_->Calls(), SizeIs(1));
}

}  // namespace
}  // namespace smtp
