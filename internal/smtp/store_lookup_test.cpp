// The back end over a real database and outbound queue: ids and groups come
// from the store, and one message to a local and a remote recipient leaves
// one mailbox copy and one queue row whose sender is the login name.
#include "internal/smtp/store_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "internal/outbound/queue.h"
#include "internal/smtp/fakes_for_test.h"
#include "internal/smtp/session.h"
#include "internal/store/store_test_util.h"

namespace smtp {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

const auto kBackground = base::Context::Background();

class StoreBackedTest : public store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The domain and Alice's local part are stored in mixed case, while the sends below use other
    // cases. The expected mailbox copies and account ids therefore depend on the lookups ignoring
    // case.
    ASSERT_TRUE(st_->CreateDomain(
        {"d1", "Local.Test", "mail", "", "active", "", std::chrono::system_clock::now()}));
    for (const auto& [id, local] : {std::pair{"a1", "Alice"}, std::pair{"a2", "bob"}}) {
      store::EmailAccount account;
      account.ID = id, account.DomainID = "d1", account.LocalPart = local;
      account.PasswordHash = testing::kSecretHash;
      ASSERT_TRUE(st_->CreateEmailAccount(account));
    }
    // The group has one local and one remote member, so a message to it must split between a
    // mailbox copy and a queue row.
    ASSERT_TRUE(st_->CreateEmailGroup(
        store::EmailGroup{"g1", "d1", "team", {"bob@local.test", "friend@remote.test"}, {}}));

    mail_ = std::make_shared<maildir::Maildir>(dir_.Path() + "/mail");
    ASSERT_TRUE(mail_->Init("Local.Test", "Alice"));
    ASSERT_TRUE(mail_->Init("Local.Test", "bob"));
    auto guard = std::make_shared<shared::AuthGuard>(10, std::chrono::minutes(5), 100,
                                                     std::chrono::minutes(1));
    backend_ = NewBackend(mail_, guard);
    backend_->AddDomain("Local.Test");
    // The back end keeps its own domain and account list beside the database. Both use the hash
    // that the login in Send checks "secret" against.
    backend_->AddAccount("Alice@Local.Test", testing::kSecretHash);
    backend_->AddAccount("bob@Local.Test", testing::kSecretHash);
    queue_ = std::make_shared<outbound::Queue>(st_->Handle());
    // Through StoreLookup, the queue rows get FromAccountID and DomainID from the database rows
    // created above.
    backend_->SetOutbound(std::make_shared<EnqueuerOver<outbound::Queue>>(queue_),
                          std::make_shared<StoreLookup>(*st_));
  }

  std::string Send(const std::vector<std::string>& to) {
    Session session(*backend_);
    EXPECT_TRUE(session.authPlain("ALICE@local.test", "secret"));
    // The MAIL FROM is someone else's address; the queue assertions show that the login name
    // replaces it.
    EXPECT_TRUE(session.Mail("someone.else@remote.test", {}));
    for (const std::string& address : to) EXPECT_TRUE(session.Rcpt(address, {}));
    smtpd::StringDataReader reader("Subject: hi\r\n\r\nHello.\r\n");
    auto result = session.Data(reader);
    // Returning the error message rather than a bool makes a failed send print its reason in
    // EXPECT_EQ.
    return result ? "ok" : result.error().Message();
  }

  size_t Files(std::string_view user) {
    auto names = mail_->ListMessages("Local.Test", user, "INBOX");
    // A failed listing counts as zero messages, so the assertion fails instead of crashing.
    return names ? names->size() : 0;
  }

  std::shared_ptr<maildir::Maildir> mail_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<outbound::Queue> queue_;
};

TEST_F(StoreBackedTest, OneLocalCopyAndOneQueueRowFromTheLoginName) {
  EXPECT_EQ(Send({"bob@local.test", "carol@remote.test"}), "ok");
  EXPECT_EQ(Files("bob"), 1u);
  // One message to a local and a remote recipient must leave exactly one row, for the remote one
  // only.
  auto due = queue_->FetchDue(kBackground, 25);
  ASSERT_TRUE(due) << due.error().Message();
  ASSERT_THAT(*due, SizeIs(1));
  EXPECT_EQ((*due)[0].EnvFrom, "alice@local.test");
  EXPECT_EQ((*due)[0].EnvTo, "carol@remote.test");
  EXPECT_EQ((*due)[0].FromAccountID, "a1");
  EXPECT_EQ((*due)[0].DomainID, "d1");
}

TEST_F(StoreBackedTest, GroupFromTheGroupTable) {
  EXPECT_EQ(Send({"Team@Local.Test"}), "ok");
  EXPECT_EQ(Files("bob"), 1u);
  auto due = queue_->FetchDue(kBackground, 25);
  ASSERT_TRUE(due);
  std::vector<std::string> to;
  for (const auto& row : *due) to.push_back(row.EnvTo);
  // The group is expanded: bob's copy goes to his mailbox, and only the remote member is queued.
  EXPECT_THAT(to, ElementsAre("friend@remote.test"));
}

}  // namespace
}  // namespace smtp
