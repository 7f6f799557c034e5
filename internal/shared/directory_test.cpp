// The shared directory: lookups as the back ends make them (names and
// addresses in any letter case), the mail host map, and a holder whose
// replacement leaves a directory already handed out as it was.
#include "internal/shared/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace shared {
namespace {

using testing::ElementsAre;
using testing::Pair;

// The sample spells names in mixed case and pads some with white space, so the tests below can
// check that lookups ignore both while the stored spelling is kept; the third address has an "@"
// inside its quoted local part.
Directory sample() {
  Directory dir;
  dir.AddDomain("Example.Test");
  dir.AddDomain("other.test", " MX.Other.Test ");
  dir.AddAccount(" Alice@Example.Test ", "hash-a", 10);
  dir.AddAccount("bob@other.test", "hash-b");
  dir.AddAccount("\"a@b\"@other.test", "hash-q");
  return dir;
}

// HasDomain matches whole domain names only: a mail host name is not a hosted domain, a trailing
// dot makes a different name, and the empty string matches none.
TEST(DirectoryTest, DomainsMatchInAnyCase) {
  const Directory dir = sample();
  struct Case {
    std::string name;
    bool hosted;
  } cases[] = {
      {"example.test", true},   {"EXAMPLE.TEST", true},   {"Other.Test", true},
      {"mx.other.test", false}, {"example.test.", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(dir.HasDomain(c.name), c.hosted) << c.name;
}

TEST(DirectoryTest, AccountsMatchInAnyCaseAndKeepTheirSpelling) {
  const Directory dir = sample();
  struct Case {
    std::string address;
    std::string found;  // the stored address, or empty for none
  } cases[] = {
      {"alice@example.test", "Alice@Example.Test"},
      {"  ALICE@EXAMPLE.TEST\t", "Alice@Example.Test"},
      {"Bob@Other.Test", "bob@other.test"},
      {"\"A@B\"@other.test", "\"a@b\"@other.test"},
      {"alice@other.test", ""},
      {"alice", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const DirectoryAccount* account = dir.FindAccount(c.address);
    EXPECT_EQ(account ? account->Address : "", c.found) << c.address;
  }
  const DirectoryAccount* alice = dir.FindAccount("alice@example.test");
  ASSERT_NE(alice, nullptr);
  // The split into "Example.Test" and "Alice" comes from the trimmed address as added, not from
  // the spelling of the lookup.
  EXPECT_EQ(*alice,
            (DirectoryAccount{"Alice@Example.Test", "Example.Test", "Alice", "hash-a", 10}));
  // The last "@" separates local part and domain.
  const DirectoryAccount* quoted = dir.FindAccount("\"a@b\"@other.test");
  ASSERT_NE(quoted, nullptr);
  EXPECT_EQ(quoted->LocalPart, "\"a@b\"");
  EXPECT_EQ(quoted->Domain, "other.test");
}

TEST(DirectoryTest, AnAddressAddedAgainInAnotherCaseReplacesTheFirst) {
  Directory dir = sample();
  dir.AddAccount("ALICE@example.test", "hash-new", 0);
  EXPECT_EQ(dir.Accounts().size(), 3u);
  const DirectoryAccount* alice = dir.FindAccount("alice@example.test");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->Address, "ALICE@example.test");
  EXPECT_EQ(alice->PasswordHash, "hash-new");
  EXPECT_EQ(alice->QuotaMB, 0);
}

// With the default " Mail.Example.Test ", example.test (no host of its own) and fourth.test (same
// host after lower-casing) both map to "mail.example.test". Hosts is a std::map, so it iterates
// sorted by domain. ExtraNames lists "mx.other.test" once, though two domains use it.
TEST(DirectoryTest, MailHostsFallBackToTheDefaultHost) {
  Directory dir = sample();
  dir.AddDomain("third.test", "mx.other.test");
  dir.AddDomain("fourth.test", "Mail.Example.Test");
  const MailHostMap map = dir.MailHosts(" Mail.Example.Test ");
  EXPECT_THAT(map.Hosts, ElementsAre(Pair("example.test", "mail.example.test"),
                                     Pair("fourth.test", "mail.example.test"),
                                     Pair("other.test", "mx.other.test"),
                                     Pair("third.test", "mx.other.test")));
  EXPECT_THAT(map.ExtraNames, ElementsAre("mx.other.test"));
}

// Re-adding bob with a new hash replaces his account in place, so the count stays the same, yet
// the changed hash alone makes the directories unequal.
TEST(DirectoryTest, EqualityComparesDomainsAndAccounts) {
  EXPECT_EQ(sample(), sample());
  Directory other_host = sample();
  other_host.AddDomain("new.test");
  EXPECT_NE(other_host, sample());
  Directory other_hash = sample();
  other_hash.AddAccount("bob@other.test", "hash-changed");
  EXPECT_NE(other_hash, sample());
}

TEST(DirectoryHolderTest, ReplacementLeavesADirectoryHandedOutAsItWas) {
  DirectoryHolder holder(std::make_shared<const Directory>(sample()));
  const std::shared_ptr<const Directory> before = holder.Current();
  ASSERT_TRUE(before->HasDomain("example.test"));

  Directory fresh;
  fresh.AddDomain("new.test");
  holder.Replace(std::make_shared<const Directory>(std::move(fresh)));
  EXPECT_TRUE(holder.Current()->HasDomain("new.test"));
  EXPECT_FALSE(holder.Current()->HasDomain("example.test"));
  // A lookup under way keeps the directory it started with.
  EXPECT_TRUE(before->HasDomain("example.test"));
  EXPECT_NE(before->FindAccount("alice@example.test"), nullptr);

  // Edit applies its change to a copy of the current directory, so new.test is still there
  // afterwards and the pointer taken before the edit does not see carol.
  const std::shared_ptr<const Directory> replaced = holder.Current();
  holder.Edit([](Directory& dir) { dir.AddAccount("carol@new.test", "hash-c"); });
  EXPECT_NE(holder.Current()->FindAccount("carol@new.test"), nullptr);
  EXPECT_TRUE(holder.Current()->HasDomain("new.test"));
  EXPECT_EQ(replaced->FindAccount("carol@new.test"), nullptr);
}

}  // namespace
}  // namespace shared
