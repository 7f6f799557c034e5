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
  BackendTest() : backend_(store_, clock_.Func(), Limits(), directory_) {
    backend_.AddAccount("Alice@Example.Test", PasswordHash());
  }
  // The daemon's limits, but no waiting while logins are under attack.
  static shared::LoginLimits Limits() {
    shared::LoginLimits limits;
    limits.slowdown = std::chrono::milliseconds(1);
    // Fewer failures in all than the daemon's, so that tripping the limit
    // takes few slow hashes.
    limits.in_all = 20;
    return limits;
  }
  maildir::testing::TempTree tree_;
  maildir::Maildir store_{tree_.path()};
  shared::ManualClock clock_;
  std::shared_ptr<shared::DirectoryHolder> directory_ = std::make_shared<shared::DirectoryHolder>();
  Backend backend_;
};

constexpr char kClient[] = "192.0.2.10";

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
    auto got = backend_.Authenticate(c.user, c.password, kClient);
    EXPECT_EQ(got ? got->user + "@" + got->domain : got.error().Message(), c.result) << c.user;
  }
}

TEST_F(BackendTest, TheGuardRefusesTheGuesserNotTheUser) {
  // Ten failures from one address, for a real and an unknown name alike.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(backend_.Authenticate(i % 2 ? "ghost@example.test" : "alice@example.test", "x",
                                       "198.51.100.7"));
  }
  auto blocked = backend_.Authenticate("alice@example.test", kPassword, "198.51.100.7");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(shared::IsTooManyAttempts(blocked.error()));
  // Alice, from her own address, is not locked out by them.
  EXPECT_TRUE(backend_.Authenticate("alice@example.test", kPassword, kClient));
  clock_.Advance(std::chrono::seconds(301));
  EXPECT_TRUE(backend_.Authenticate("alice@example.test", kPassword, "198.51.100.7"));
}

TEST_F(BackendTest, AFloodOfFailuresNeverRefusesTheRightPassword) {
  // What once tripped a service-wide lock-out: more failures in a minute
  // than the service allows in all, spread over many addresses and names.
  for (int i = 0; i < 21; ++i) {
    EXPECT_FALSE(backend_.Authenticate(i % 3 ? "alice@example.test" : "u" + std::to_string(i), "x",
                                       "203.0.113." + std::to_string(i % 7)));
  }
  EXPECT_TRUE(backend_.Authenticate("alice@example.test", kPassword, kClient));
  EXPECT_TRUE(backend_.Authenticate("alice@example.test", kPassword, "2001:db8::1"));
}

TEST_F(BackendTest, ConnectionLimits) {
  for (int i = 0; i < kConnectionsPerIP; ++i) EXPECT_TRUE(backend_.AllowConnection("192.0.2.1"));
  auto refused = backend_.AllowConnection("192.0.2.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "IP rate limit exceeded (30 conns/min per IP)");
  EXPECT_TRUE(backend_.AllowConnection("192.0.2.2"));
  // An IPv6 host counts by its /64.
  for (int i = 0; i < kConnectionsPerIP; ++i) {
    EXPECT_TRUE(backend_.AllowConnection(fmt::format("2001:db8:0:1::{:x}", i + 1)));
  }
  EXPECT_FALSE(backend_.AllowConnection("2001:db8:0:1:ffff::1"));
  EXPECT_TRUE(backend_.AllowConnection("2001:db8:0:2::1"));
  // No limit over the whole service: a flood from many addresses refuses no
  // newcomer (the server caps the sessions not yet logged in instead).
  for (int ip = 0; ip < 600; ++ip) {
    ASSERT_TRUE(backend_.AllowConnection(fmt::format("10.0.{}.{}", ip / 250, ip % 250)));
  }
  EXPECT_TRUE(backend_.AllowConnection("10.9.9.9"));
  clock_.Advance(kConnectionWindow + std::chrono::seconds(1));
  EXPECT_TRUE(backend_.AllowConnection("192.0.2.1"));
}

// A login reads the directory the holder has now: a reload's replacement
// applies to the next login, whole.
TEST_F(BackendTest, AccountTableIsSwappedWhole) {
  shared::Directory fresh;
  fresh.AddAccount("Carol@Example.Test", PasswordHash());
  directory_->Replace(std::make_shared<const shared::Directory>(std::move(fresh)));
  EXPECT_TRUE(backend_.Authenticate("carol@example.test", kPassword, kClient));
  EXPECT_FALSE(backend_.Authenticate("alice@example.test", kPassword, kClient));
  directory_->Replace(std::make_shared<const shared::Directory>());
  EXPECT_FALSE(backend_.Authenticate("carol@example.test", kPassword, kClient));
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
