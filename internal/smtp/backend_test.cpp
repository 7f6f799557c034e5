#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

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

std::string ErrorText(const smtpd::SessionResult<void>& result) {
  return result ? "ok" : result.error().Message();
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
    // A refusal with its own reply shows its codes; a plain error gets 554.
    if (!result && result.error().Smtp()) {
      const smtpd::SmtpError& reply = *result.error().Smtp();
      return fmt::format("{} {} {}", reply.code, reply.enhanced.Text(), reply.message);
    }
    return ErrorText(result);
  }
};

TEST_F(SessionTest, LoginNamesAndPasswords) {
  AddAccount("carol@local.test", kLongHash);
  const std::string longPassword(72, 'A');
  struct Case {
    std::string user, password, result, authed;
  } cases[] = {
      {"alice@local.test", "secret", "ok", "alice@local.test"},
      {"  ALICE@Local.Test\t", "secret", "ok", "alice@local.test"},
      {"alice@local.test", "Secret", "invalid credentials", ""},
      {"alice@local.test", "", "invalid credentials", ""},
      {"nobody@local.test", "secret", "invalid credentials", ""},
      {"carol@local.test", longPassword, "ok", "carol@local.test"},
      {"carol@local.test", longPassword + "anything after byte 72", "ok", "carol@local.test"},
      {"carol@local.test", std::string(71, 'A'), "invalid credentials", ""},
  };
  for (const auto& item : cases) {
    auto session = NewSession();
    EXPECT_EQ(ErrorText(session->authPlain(item.user, item.password)), item.result) << item.user;
    EXPECT_EQ(session->authedUser(), item.authed) << item.user;
  }
}

TEST_F(SessionTest, UnknownNamesAndWrongPasswordsPayOneComparisonEach) {
  auto session = NewSession();
  EXPECT_FALSE(session->authPlain("alice@local.test", "wrong"));
  EXPECT_FALSE(session->authPlain("nobody@local.test", "wrong"));
  EXPECT_THAT(Compared(), ElementsAre(kSecretHash, std::string(shared::DummyHash())));
  EXPECT_TRUE(shared::DummyHash().starts_with("$2b$12$"));
}

TEST_F(SessionTest, GuardRefusesTheEleventhAttemptEvenWithTheRightPassword) {
  auto session = NewSession();
  // Spellings of one name count as one name.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(ErrorText(session->authPlain(i % 2 ? "Alice@Local.Test " : "alice@local.test", "no")),
              "invalid credentials");
  }
  const size_t comparisons = Compared().size();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ErrorText(session->authPlain(" Alice@local.test", "secret")),
            "too many failed attempts, try again later");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[smtp] AUTH throttled for alice@local.test\n"));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
  EXPECT_EQ(Compared().size(), comparisons) << "a throttled login costs no bcrypt";
  EXPECT_EQ(session->authedUser(), "");
  // Another name is not held back, and the window passes.
  EXPECT_TRUE(NewSession()->authPlain("bob@local.test", "secret"));
  clock_.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_TRUE(session->authPlain("alice@local.test", "secret"));
  EXPECT_EQ(session->authedUser(), "alice@local.test");
}

TEST_F(SessionTest, Mechanisms) {
  auto session = NewSession();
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
        {"nope", "invalid credentials"}}},
      {"PLAIN", {{std::nullopt, ""}, {std::string("\0alice@local.test\0secret", 24), "done"}}},
      {"PLAIN", {{std::string("alice@local.test\0alice@local.test\0secret", 40), "done"}}},
      {"PLAIN",
       {{std::string("bob@local.test\0alice@local.test\0secret", 38),
         "identity not equal to username"}}},
      {"PLAIN", {{std::string("\0alice@local.test\0secret\0", 25), "sasl: invalid response"}}},
  };
  for (const auto& item : cases) {
    auto fresh = NewSession();
    auto sasl = fresh->Auth(item.mechanism);
    ASSERT_TRUE(sasl);
    std::string trace;
    for (const auto& [response, expected] : item.steps) {
      auto step =
          (*sasl)->Next(response ? std::optional<std::string_view>(*response) : std::nullopt);
      std::string got = !step ? step.error().Message() : step->done ? "done" : step->challenge;
      EXPECT_EQ(got, expected) << item.mechanism << " " << trace;
      trace += got + " / ";
    }
    EXPECT_EQ(fresh->authedUser(), item.steps.back().second == "done" ? "alice@local.test" : "")
        << trace;
  }
}

TEST_F(SessionTest, MailNeedsLoginAndCountsAgainstBothLimits) {
  EXPECT_EQ(ErrorText(NewSession()->Mail("a@b.test", {})), "authentication required");

  auto alice = LoggedIn("alice@local.test");
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(alice->Mail("a@b.test", {})) << i;
  EXPECT_EQ(ErrorText(alice->Mail("a@b.test", {})), "rate limit exceeded (60 msg/min per user)");
  // Another user has a budget of their own.
  EXPECT_TRUE(LoggedIn("bob@local.test")->Mail("a@b.test", {}));
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(alice->Mail("a@b.test", {}));
  clock_.Advance(std::chrono::seconds(1));  // 60 s after the counted ones
  EXPECT_TRUE(alice->Mail("a@b.test", {}));
}

class SmallSystemLimitTest : public SessionTest {
 protected:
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
  EXPECT_EQ(ErrorText(alice->Mail("a@b.test", {})), "system-wide rate limit exceeded (3 msg/min)");
  // That refusal still counted against alice's own two.
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(alice->Mail("a@b.test", {}));
  EXPECT_TRUE(alice->Mail("a@b.test", {}));
  EXPECT_EQ(ErrorText(alice->Mail("a@b.test", {})), "rate limit exceeded (2 msg/min per user)");
}

TEST_F(SessionTest, RecipientsAreCheckedOnlyForTheirShape) {
  auto session = LoggedIn("alice@local.test");
  ASSERT_TRUE(session->Mail("a@b.test", {}));
  EXPECT_EQ(ErrorText(session->Rcpt("bob", {})), "invalid recipient: bob");
  EXPECT_EQ(ErrorText(session->Rcpt("bob@", {})), "invalid recipient domain");
  EXPECT_TRUE(session->Rcpt("@local.test", {}));
  EXPECT_TRUE(session->Rcpt("Nobody@Anywhere.Test", {}));
  EXPECT_THAT(session->recipients(), ElementsAre("@local.test", "Nobody@Anywhere.Test"));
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
  EXPECT_THAT(inbox[0], StartsWith("Date: "));
  EXPECT_THAT(inbox[0], HasSubstr("\r\nMessage-ID: <"));
  EXPECT_THAT(inbox[0], HasSubstr("@mail.local.test>\r\nSubject: hi\r\n\r\nbody\r\n"));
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
  EXPECT_EQ(Send(*bob, {"nobody@local.test", "Team@Local.Test", "@local.test", "../x@local.test"}),
            "delivery failed: ghost@local.test: unknown group member; @local.test: invalid "
            "recipient address; nobody@local.test: no such mailbox; ../x@local.test: no such "
            "mailbox");
  EXPECT_THAT(Inbox("Local.test", "Alice"), SizeIs(1));
  auto calls = queue_->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_THAT(calls[0].to, ElementsAre("ext@remote.test"));
  // A client-chosen local part names no directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/mail/local.test/nobody"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/mail/x"));
}

TEST_F(SessionTest, AnAddressNamedTwiceGetsOneCopy) {
  lookup_->groups["team@local.test"] = {"alice@local.test", "ext@remote.test"};
  auto bob = LoggedIn("bob@local.test");
  EXPECT_EQ(Send(*bob, {"Alice@Local.Test", "team@local.test", "EXT@Remote.Test",
                        "alice@local.test", "nobody@local.test", "Nobody@local.test"}),
            "delivery failed: nobody@local.test: no such mailbox");
  EXPECT_THAT(Inbox("Local.test", "Alice"), SizeIs(1));
  auto calls = queue_->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_THAT(calls[0].to, ElementsAre("ext@remote.test"));
}

TEST_F(SessionTest, QueueFailuresAndFaults) {
  auto bob = LoggedIn("bob@local.test");
  // A queue that cannot keep the message asks the client to try again.
  queue_->fail = true;
  EXPECT_EQ(Send(*bob, {"alice@local.test", "x@remote.test", "y@remote.test"}),
            "451 4.3.0 delivery failed: x@remote.test: enqueue: database is locked; "
            "y@remote.test: enqueue: database is locked");
  EXPECT_THAT(Inbox("Local.test", "Alice"), SizeIs(1));
  queue_->fail = false;
  queue_->explode = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Send(*bob, {"x@remote.test"}), "5.7.1 internal error processing message");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[smtp] PANIC in DATA from=bob@local.test: queue exploded (message "
                        "rejected, daemon survives)\n"));
  EXPECT_THAT(queue_->Calls(), IsEmpty());
}

// A local copy the disk could not be made to keep is refused for now and
// leaves nothing visible; refusals for the mailbox's sake stay permanent.
TEST_F(SessionTest, StoreThatCannotSyncAsksTheClientToRetry) {
  auto bob = LoggedIn("bob@local.test");
  {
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
  EXPECT_EQ(Send(*bob, {"nobody@local.test"}),
            "delivery failed: nobody@local.test: no such mailbox");
  EXPECT_EQ(Send(*bob, {"alice@local.test"}), "ok");
  EXPECT_THAT(Inbox("Local.test", "Alice"), SizeIs(1));
}

TEST_F(SessionTest, DirectoryIsReplacedAsAWhole) {
  auto before = NewSession();
  ASSERT_TRUE(before->authPlain("alice@local.test", "secret"));
  backend_->SetDirectory({"New.Test"}, {{"Dave@New.Test", kSecretHash, 1}});
  ASSERT_TRUE(maildir_->Init("New.Test", "Dave"));

  EXPECT_FALSE(NewSession()->authPlain("alice@local.test", "secret"));
  EXPECT_FALSE(backend_->IsLocalDomain("local.test"));
  EXPECT_TRUE(backend_->IsLocalDomain("new.test"));
  EXPECT_TRUE(backend_->HasUser("dave@new.test"));
  EXPECT_EQ(backend_->quotaFor("DAVE@new.test"), 1);
  auto dave = LoggedIn("dave@new.test");
  // Mail for local.test is remote now; dave's mailbox takes mail until its
  // quota of 1 MB is used.
  EXPECT_EQ(Send(*dave, {"dave@new.test", "alice@local.test"}, std::string(1100000, 'x')), "ok");
  EXPECT_THAT(queue_->Calls(), SizeIs(1));
  EXPECT_THAT(Send(*dave, {"dave@new.test"}), HasSubstr("dave@new.test: mailbox quota exceeded"));
  EXPECT_THAT(Inbox("New.Test", "Dave"), SizeIs(1));
}

}  // namespace
}  // namespace smtp
