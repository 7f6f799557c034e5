// The back end alone: logins against the account table and the guard, the
// connection limits, and swapping the table at run time.
#include "internal/imap/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/imap/fixture_for_test.h"
#include "internal/shared/authguard.h"

namespace imap {
namespace {

using testing::kPassword;
using testing::PasswordHash;

class BackendTest : public ::testing::Test {
 protected:
  BackendTest() : backend_(store_, clock_.Func()) {
    backend_.AddAccount("Alice@Example.Test", PasswordHash());
  }
  maildir::testing::TempTree tree_;
  maildir::Maildir store_{tree_.path()};
  shared::ManualClock clock_;
  Backend backend_;
};

TEST_F(BackendTest, Authenticate) {
  // A password longer than bcrypt reads: only its first 72 bytes count.
  const std::string longPassword(72, 'p');
  backend_.AddAccount("bob@example.test", *shared::HashPassword(longPassword));
  backend_.AddAccount("no-at-sign", PasswordHash());
  struct Case {
    std::string user;
    std::string password;
    std::string result;  // "local@domain" or the error
  } cases[] = {
      {"alice@example.test", kPassword, "alice@example.test"},
      {" ALICE@Example.TEST ", kPassword, "alice@example.test"},
      {"bob@example.test", longPassword + std::string(28, 'x'), "bob@example.test"},
      {"bob@example.test", std::string(71, 'p'), "invalid credentials"},
      {"alice@example.test", "wrong", "invalid credentials"},
      {"nobody@example.test", kPassword, "invalid credentials"},
      {"no-at-sign", kPassword, "invalid email format"},
  };
  for (const Case& c : cases) {
    auto got = backend_.Authenticate(c.user, c.password);
    EXPECT_EQ(got ? got->user + "@" + got->domain : got.error().Message(), c.result) << c.user;
  }
}

TEST_F(BackendTest, GuardBlocksAfterTenFailures) {
  // Nine failures of an unknown name and of a wrong password alike, then a
  // success, which clears them.
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(backend_.Authenticate(i % 2 ? "ghost@example.test" : "alice@example.test", "x"));
  }
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(backend_.Authenticate("ghost@example.test", "x"));
  EXPECT_TRUE(backend_.Authenticate("alice@example.test", kPassword));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(backend_.Authenticate("alice@example.test", "x"));
  auto blocked = backend_.Authenticate("alice@example.test", kPassword);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(shared::IsTooManyAttempts(blocked.error()));
  // An unknown name has had 14 failures: blocked too.
  EXPECT_TRUE(shared::IsTooManyAttempts(backend_.Authenticate("ghost@example.test", "x").error()));
  clock_.Advance(kFailureWindow + std::chrono::seconds(1));
  EXPECT_TRUE(backend_.Authenticate("alice@example.test", kPassword));
}

TEST_F(BackendTest, ConnectionLimits) {
  for (int i = 0; i < kConnectionsPerIP; ++i) EXPECT_TRUE(backend_.AllowConnection("192.0.2.1"));
  auto refused = backend_.AllowConnection("192.0.2.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "IP rate limit exceeded (30 conns/min per IP)");
  EXPECT_TRUE(backend_.AllowConnection("192.0.2.2"));
  // 31 accepted so far; per-IP refusals took no global slot.
  int accepted = 31;
  for (int ip = 3; accepted < kConnectionsInAll; ++ip) {
    for (int i = 0; i < 10 && accepted < kConnectionsInAll; ++i, ++accepted) {
      ASSERT_TRUE(backend_.AllowConnection("10.0.0." + std::to_string(ip)));
    }
  }
  auto global = backend_.AllowConnection("10.9.9.9");
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().Message(), "system-wide rate limit exceeded (500 conns/min)");
  clock_.Advance(kConnectionWindow + std::chrono::seconds(1));
  EXPECT_TRUE(backend_.AllowConnection("192.0.2.1"));
}

TEST_F(BackendTest, AccountTableIsSwappedWhole) {
  backend_.SetAccounts({{"Carol@Example.Test", PasswordHash()}});
  EXPECT_TRUE(backend_.Authenticate("carol@example.test", kPassword));
  EXPECT_FALSE(backend_.Authenticate("alice@example.test", kPassword));
  backend_.RemoveAccount("CAROL@example.test");
  EXPECT_FALSE(backend_.Authenticate("carol@example.test", kPassword));
}

TEST_F(BackendTest, SessionsShareOneUIDListPerFolder) {
  ASSERT_TRUE(store_.Init("example.test", "alice"));
  auto a = backend_.OpenUIDList("example.test", "alice", "INBOX");
  auto b = backend_.OpenUIDList("example.test", "alice", "INBOX");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->GetUID("m1"), 1u);
  EXPECT_EQ((*b)->GetUID("m2"), 2u);
  auto junk = backend_.OpenUIDList("example.test", "alice", "Junk");
  ASSERT_TRUE(junk);
  EXPECT_NE(junk->get(), a->get());
  EXPECT_FALSE(backend_.OpenUIDList("example.test", "../x", "INBOX"));
}

}  // namespace
}  // namespace imap
