// Reading the directory the daemon loads and reloads: an error anywhere in
// the read must show, so that a reload keeps what the services hold.
#include "cmd/lumend/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

#include "internal/base/tempdir_for_test.h"
#include "internal/imap/backend.h"
#include "internal/maildir/maildir.h"
#include "internal/mx/backend.h"
#include "internal/shared/authguard.h"
#include "internal/smtp/backend.h"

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

std::vector<std::string> addresses(const shared::Directory& dir) {
  std::vector<std::string> out;
  for (const shared::DirectoryAccount& a : dir.Accounts()) out.push_back(a.Address);
  return out;
}

TEST(ReadDirectory, AnAccountThatCannotBeReadFailsTheRead) {
  FakeSource source;
  const DirectoryRead whole = readDirectory(source);
  EXPECT_FALSE(whole.Failure.has_value());
  EXPECT_THAT(addresses(whole.Dir), ElementsAre("alice@example.test", "bob@example.test"));
  EXPECT_EQ(whole.Dir.Accounts()[1].PasswordHash, "$2b$12$hash-bob");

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
  EXPECT_EQ(removed.AccountsListed, 2u);
}

// bcrypt of "secret" at the lowest cost, so that the logins stay quick.
constexpr char kSecretHash[] = "$2b$04$Hjbb4Y2NV17g4ruS8oyXVeBgvHuPrmjQClVGe6Jw3eo4TifXVyrIC";

// What each back end knows of one domain and one address.
struct Seen {
  bool mx_domain, mx_user, submission_domain, submission_user, imap_login;
  int64_t quota;
  bool operator==(const Seen&) const = default;
  friend void PrintTo(const Seen& s, std::ostream* os) {
    *os << "mx " << s.mx_domain << s.mx_user << ", submission " << s.submission_domain
        << s.submission_user << ", imap " << s.imap_login << ", quota " << s.quota;
  }
};

// The three back ends over the daemon's one holder: a reload's replacement
// reaches each of them at once, with no copy of the old directory left in
// any of them.
TEST(SharedDirectory, EveryBackEndSeesAReplacementAtOnce) {
  base::testutil::TempDir tmp;
  auto mail = std::make_shared<const maildir::Maildir>(tmp.Path());
  auto holder = std::make_shared<shared::DirectoryHolder>();
  auto guard = std::make_shared<shared::AuthGuard>(10, std::chrono::minutes(5), 100,
                                                   std::chrono::minutes(1));
  auto submission = smtp::NewBackend(mail, guard, smtp::BackendOptions{}, holder);
  auto imap = imap::NewBackend(*mail, holder);
  auto mx = mx::NewBackend(nullptr, mail, holder);

  const auto publish = [&](std::string_view domain, std::string_view address, int64_t quota) {
    shared::Directory dir;
    dir.AddDomain(domain);
    dir.AddAccount(address, kSecretHash, quota);
    holder->Replace(std::make_shared<const shared::Directory>(std::move(dir)));
  };
  const auto seen = [&](std::string_view domain, std::string_view address) {
    return Seen{mx->HasDomain(domain),
                mx->HasUser(address),
                submission->IsLocalDomain(domain),
                submission->HasUser(address),
                imap->Authenticate(address, "secret", "192.0.2.1").has_value(),
                submission->QuotaFor(address)};
  };
  const Seen everywhere{true, true, true, true, true, 5};
  const Seen nowhere{false, false, false, false, false, 0};

  publish("Old.Test", "Ann@Old.Test", 5);
  EXPECT_EQ(seen("old.test", "ann@old.test"), everywhere);

  publish("New.Test", "Bea@New.Test", 5);
  EXPECT_EQ(seen("NEW.test", "BEA@new.test"), everywhere);
  EXPECT_EQ(seen("old.test", "ann@old.test"), nowhere);
  imap->Close();
}

}  // namespace
}  // namespace serve
