// Test doubles for the submission package: a temporary directory, a
// recording queue, an in-memory directory database, and a fixture with a
// back end over them (hosted domain local.test with alice and bob, whose
// password is "secret"), a login guard on a hand-moved clock and a
// password check that records which hashes it was asked about.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/tempdir_for_test.h"
#include "internal/maildir/maildir.h"
#include "internal/shared/authguard.h"
#include "internal/shared/bcrypt.h"
#include "internal/shared/clock.h"
#include "internal/shared/directory.h"
#include "internal/smtp/backend.h"
#include "internal/smtp/enqueuer.h"

namespace smtp::testing {

// bcrypt hashes of "secret" and of 72 "A"s, at the lowest cost so tests
// stay quick (the daemon's hashes are cost 12).
inline constexpr char kSecretHash[] =
    "$2b$04$Hjbb4Y2NV17g4ruS8oyXVeBgvHuPrmjQClVGe6Jw3eo4TifXVyrIC";
inline constexpr char kLongHash[] = "$2b$04$HO.V0lI.t8KjaLjiuYZOc.HEXOMqk9ybaiSUYhPUKJJC4TKKs4T7u";

using base::testutil::TempDir;

class FakeQueue final : public Enqueuer {
 public:
  struct Call {
    std::string message, from;
    std::vector<std::string> to;
    std::string accountID, domainID;
  };

  base::Result<std::vector<std::string>> Enqueue(const base::Context&, std::string_view message,
                                                 std::string_view env_from,
                                                 const std::vector<std::string>& recipients,
                                                 std::string_view account_id,
                                                 std::string_view domain_id) override {
    std::lock_guard lock(mu_);
    if (explode) throw std::runtime_error("queue exploded");
    if (fail) return base::Fail("database is locked");
    calls_.push_back({std::string(message), std::string(env_from), recipients,
                      std::string(account_id), std::string(domain_id)});
    return std::vector<std::string>(recipients.size(), "fake-id");
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool fail = false;     // set before clients connect
  bool explode = false;  // likewise

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Groups keyed "name@domain"; ids are made from the names.
class FakeLookup final : public DatabaseLookup {
 public:
  base::Result<std::string> GetDomainIDByName(std::string_view name) override {
    return "domain-" + std::string(name);
  }
  base::Result<std::string> GetEmailAccountIDByEmail(std::string_view address) override {
    return "account-" + std::string(address);
  }
  base::Result<store::GroupLookup> GroupMembers(std::string_view domain,
                                                std::string_view name) override {
    if (fail) return base::Fail("database is locked");
    auto found = groups.find(std::string(name) + "@" + std::string(domain));
    if (found == groups.end()) return store::GroupLookup{};
    return store::GroupLookup{found->second, true};
  }

  std::map<std::string, std::vector<std::string>> groups;
  bool fail = false;  // every group lookup fails
};

class SubmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    maildir_ = std::make_shared<maildir::Maildir>(dir_.Path() + "/mail");
    guard_ = std::make_shared<shared::AuthGuard>(10, std::chrono::minutes(5), 100,
                                                 std::chrono::minutes(1), clock_.Func());
    backend_ = NewBackend(maildir_, guard_, Options(), directory_);
    backend_->SetHostname("mail.local.test");
    backend_->AddDomain("Local.Test");
    AddAccount("Alice@Local.test");
    AddAccount("bob@local.test");
    backend_->SetOutbound(queue_, lookup_);
  }

  virtual BackendOptions Options() {
    return BackendOptions{
        .maxPerMin = 60,
        .maxGlobalPerMin = 1000,
        .now = clock_.Func(),
        .comparePassword = [this](std::string_view hash, std::string_view password) {
          {
            std::lock_guard lock(mu_);
            compared_.emplace_back(hash);
          }
          return shared::ComparePassword(hash, password);
        }};
  }

  struct Entry {
    std::string address;
    std::string hash = kSecretHash;
    int64_t quota = 0;
  };
  // Replaces the directory as a whole, as the daemon's reload does.
  void ReplaceDirectory(const std::vector<std::string>& domains,
                        const std::vector<Entry>& accounts) {
    shared::Directory fresh;
    for (const std::string& domain : domains) fresh.AddDomain(domain);
    for (const Entry& account : accounts) {
      fresh.AddAccount(account.address, account.hash, account.quota);
    }
    directory_->Replace(std::make_shared<const shared::Directory>(std::move(fresh)));
  }

  void AddAccount(const std::string& address, const char* hash = kSecretHash, int64_t quota = 0) {
    backend_->AddAccount(address, hash, quota);
    const size_t at = address.find('@');
    ASSERT_TRUE(maildir_->Init(address.substr(at + 1), address.substr(0, at)));
  }

  // The hashes the password check was asked about, oldest first.
  std::vector<std::string> Compared() {
    std::lock_guard lock(mu_);
    return compared_;
  }

  // The messages in a mailbox's new directory.
  std::vector<std::string> Inbox(std::string_view domain, std::string_view user) {
    std::vector<std::string> out;
    auto names = maildir_->ListMessages(domain, user, "INBOX");
    if (!names) return out;
    for (const std::string& name : *names) {
      auto message = maildir_->GetMessage(domain, user, "INBOX", name);
      if (message) out.push_back(*message);
    }
    return out;
  }

  TempDir dir_;
  shared::ManualClock clock_;
  std::shared_ptr<maildir::Maildir> maildir_;
  std::shared_ptr<shared::AuthGuard> guard_;
  std::shared_ptr<shared::DirectoryHolder> directory_ = std::make_shared<shared::DirectoryHolder>();
  std::shared_ptr<FakeQueue> queue_ = std::make_shared<FakeQueue>();
  std::shared_ptr<FakeLookup> lookup_ = std::make_shared<FakeLookup>();
  std::unique_ptr<Backend> backend_;
  std::mutex mu_;
  std::vector<std::string> compared_;
};

}  // namespace smtp::testing
