// Reading the directory the daemon loads and reloads: an error anywhere in
// the read must show, so that a reload keeps what the services hold.
#include "cmd/lumend/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace serve {
namespace {

using testing::ElementsAre;

// Two accounts in one domain; reading an account row fails as told.
class FakeSource : public DirectorySource {
 public:
  base::Result<std::vector<store::Domain>> ListDomains() override {
    store::Domain d;
    d.ID = "d1";
    d.Name = "example.test";
    return std::vector<store::Domain>{d};
  }
  base::Result<std::vector<store::EmailAccount>> ListAccounts() override {
    std::vector<store::EmailAccount> listed;
    for (const char* local : {"alice", "bob"}) {
      store::EmailAccount a;
      a.ID = local;
      a.LocalPart = local;
      a.DomainName = "example.test";
      listed.push_back(a);
    }
    return listed;
  }
  base::Result<store::EmailAccount> GetAccount(std::string_view id) override {
    if (auto it = failures.find(std::string(id)); it != failures.end()) {
      return base::Fail(it->second);
    }
    store::EmailAccount a;
    a.ID = id;
    a.PasswordHash = "$2b$12$hash-" + std::string(id);
    a.QuotaMB = 10;
    return a;
  }

  std::map<std::string, base::Error> failures;
};

std::vector<std::string> addresses(const Directory& dir) {
  std::vector<std::string> out;
  for (const AccountEntry& a : dir.Accounts) out.push_back(a.Address);
  return out;
}

TEST(ReadDirectory, AnAccountThatCannotBeReadFailsTheRead) {
  FakeSource source;
  const DirectoryRead whole = readDirectory(source);
  EXPECT_FALSE(whole.Failure.has_value());
  EXPECT_THAT(addresses(whole.Dir), ElementsAre("alice@example.test", "bob@example.test"));
  EXPECT_EQ(whole.Dir.Accounts[1].PasswordHash, "$2b$12$hash-bob");

  // A database that is busy for a moment: bob is not known to be gone.
  source.failures.emplace("bob", base::Error("database is locked", base::ErrorKind::kTimeout));
  const DirectoryRead busy = readDirectory(source);
  ASSERT_TRUE(busy.Failure.has_value());
  EXPECT_TRUE(busy.Failure->DomainsRead);
  EXPECT_EQ(busy.Failure->Error.Message(), "read account bob@example.test: database is locked");
  EXPECT_NE(busy.Dir, whole.Dir);

  // Removed between the listing and the read: gone, not an error.
  source.failures.clear();
  source.failures.emplace("bob", base::Error("email account not found", base::ErrorKind::kNotFound));
  const DirectoryRead removed = readDirectory(source);
  EXPECT_FALSE(removed.Failure.has_value());
  EXPECT_THAT(addresses(removed.Dir), ElementsAre("alice@example.test"));
  EXPECT_EQ(removed.Dir.AccountsListed, 2u);
}

}  // namespace
}  // namespace serve
