// The back end over a real database and outbound queue: groups read from
// the group table, forwarded and relayed copies land in the queue, and the
// authentication record lands in inbound_auth only for local deliveries.
#include "internal/mx/store_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/log_for_test.h"
#include "internal/mx/fakes_for_test.h"
#include "internal/mx/session.h"
#include "internal/outbound/queue.h"
#include "internal/srs/srs.h"
#include "internal/store/store_test_util.h"

namespace mx {
namespace {

using ::testing::SizeIs;
using ::testing::StartsWith;

// The forwarded copy must end with exactly these bytes after the Received field that the back end
// adds, so the body is fixed here.
const std::string kMessage = "From: alice@sender.test\r\nSubject: hi\r\n\r\nHello.\r\n";

// Each test starts with one domain stored as "Local.Test", an account "Bob" with a 7 MB quota, and
// a group "team" with one local and one remote member. The tests then look these up in other
// letter cases.
class StoreBackedTest : public store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store::Domain domain{
        "d1", "Local.Test", "mail", "", "active", "", std::chrono::system_clock::now()};
    ASSERT_TRUE(st_->CreateDomain(domain));
    store::EmailAccount bob;
    bob.ID = "a1", bob.DomainID = "d1", bob.LocalPart = "Bob", bob.PasswordHash = "h";
    bob.QuotaMB = 7;
    ASSERT_TRUE(st_->CreateEmailAccount(bob));
    ASSERT_TRUE(st_->CreateEmailGroup(
        store::EmailGroup{"g1", "d1", "team", {"bob@local.test", "friend@remote.test"}, {}}));

    // The back end reads users and groups through the resolver, delivers to the maildir, and
    // queues remote copies in the outbound queue on the same database.
    resolver_ = std::make_shared<StoreResolver>(*st_);
    mail_ = std::make_shared<maildir::Maildir>(dir_.Path() + "/mail");
    ASSERT_TRUE(mail_->Init("Local.Test", "Bob"));
    backend_ = NewBackend(resolver_, mail_);
    backend_->SetResolvers(testing::FakeDNS::Of(std::make_shared<testing::FakeDNS>()));
    backend_->AddDomain("Local.Test");
    backend_->AddLocalUser("Bob@Local.Test");
    // The signer gives forwarded copies an SRS0= envelope sender, and the bounce test uses it to
    // build a valid return address.
    signer_ = srs::New("secret", "", 0);
    backend_->SetSRS(signer_);
    queue_ = std::make_shared<outbound::Queue>(st_->Handle());
    backend_->SetOutbound(std::make_shared<EnqueuerOver<outbound::Queue>>(queue_));
  }

  smtpd::SessionResult<void> Send(std::string_view from, const std::string& rcpt) {
    Session session(*backend_, "198.51.100.7", "client.test", "opportunistic");
    EXPECT_TRUE(session.Mail(from, {}));
    EXPECT_TRUE(session.Rcpt(rcpt, {}));
    smtpd::StringDataReader reader(kMessage);
    base::testutil::RecordingLogSink logs;
    auto result = session.Data(reader);
    return result;
  }

  // Takes up to 100 due entries. On failure it returns an empty list, so the size checks fail
  // instead of reading an absent value.
  std::vector<outbound::Queued> Queued() {
    auto due = queue_->FetchDue(base::Context::Background(), 100);
    EXPECT_TRUE(due);
    return due ? *due : std::vector<outbound::Queued>{};
  }

  std::shared_ptr<StoreResolver> resolver_;
  std::shared_ptr<maildir::Maildir> mail_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<const srs::Signer> signer_;
  std::shared_ptr<outbound::Queue> queue_;
};

TEST_F(StoreBackedTest, ResolverAnswersFromTheDatabase) {
  // The quota lookup ignores letter case in both parts. An unknown user gets 0, not an error.
  EXPECT_EQ(resolver_->QuotaFor("BOB", "local.test"), 7);
  EXPECT_EQ(resolver_->QuotaFor("nobody", "local.test"), 0);
  EXPECT_EQ(resolver_->IsLocalDomain("Local.Test"), true);
  EXPECT_EQ(resolver_->IsLocalDomain("remote.test"), false);
  auto group = resolver_->GroupMembers("local.test", "team");
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->Found);
  EXPECT_THAT(group->Members, ::testing::ElementsAre("bob@local.test", "friend@remote.test"));
}

TEST_F(StoreBackedTest, GroupIsDeliveredForwardedAndRecorded) {
  ASSERT_TRUE(Send("alice@sender.test", "team@local.test"));
  auto names = mail_->ListMessages("Local.Test", "Bob", "INBOX");
  ASSERT_TRUE(names);
  ASSERT_THAT(*names, SizeIs(1));

  auto queued = Queued();
  ASSERT_THAT(queued, SizeIs(1));
  EXPECT_EQ(queued[0].EnvTo, "friend@remote.test");
  EXPECT_THAT(queued[0].EnvFrom, StartsWith("SRS0="));
  // As received, under our Received field.
  EXPECT_THAT(queued[0].RawMessage, StartsWith("Received: from client.test ([198.51.100.7])\r\n"));
  EXPECT_THAT(queued[0].RawMessage, ::testing::EndsWith(" +0000\r\n" + kMessage));

  // Records are written in background batches, so the count is only reliable after the flush.
  resolver_->FlushRecords();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inbound_auth"), 1);
  // The row joins the stored message's path to the group address it was sent to, with the From
  // header's domain and the peer address.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inbound_auth WHERE message_path = ? AND env_to = ? "
                  "AND header_from = 'sender.test' AND peer_ip = '198.51.100.7'",
                  {(*names)[0], std::string("team@local.test")}),
            1);
}

// A bounce to an SRS address is relayed to the address inside it and keeps the null sender.
// Nothing is delivered locally, so no record is written.
TEST_F(StoreBackedTest, RelayedBounceIsQueuedWithTheNullSenderAndNotRecorded) {
  auto address =
      signer_->Forward("alice@remote.test", "local.test", std::chrono::system_clock::now());
  ASSERT_TRUE(address);
  ASSERT_TRUE(Send("", *address));
  auto queued = Queued();
  ASSERT_THAT(queued, SizeIs(1));
  EXPECT_EQ(queued[0].EnvFrom, "");
  EXPECT_EQ(queued[0].EnvTo, "alice@remote.test");
  resolver_->FlushRecords();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM inbound_auth"), 0);
}

}  // namespace
}  // namespace mx
