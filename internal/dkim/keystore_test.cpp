// The key store on a real migrated database: creating a key once, finding
// the newest active one by domain name in any case, and its error texts.
#include "internal/dkim/keystore.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/dkim/fake_resolver_for_test.h"
#include "internal/dkim/shared_key_for_test.h"
#include "internal/dkim/sign.h"
#include "internal/dkim/temp_store_for_test.h"
#include "internal/dkim/verify.h"

namespace dkim {
namespace {

using testing::sharedKey;
using testing::TempStore;

const std::string kDomainID(64, 'a');

class DKIMKeyStore : public ::testing::Test {
 protected:
  void SetUp() override { temp_.AddDomain(kDomainID, "example.test"); }

  int64_t count(const std::string& sql, const store::Args& args = {}) {
    int64_t n = -1;
    auto done = temp_.db()->Query(sql, args, [&](const store::Row& row) -> base::Result<void> {
      n = row.Int(0);
      return {};
    });
    EXPECT_TRUE(done.has_value()) << sql;
    return n;
  }
  void exec(const std::string& sql, const store::Args& args = {}) {
    auto done = temp_.db()->Exec(sql, args);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
  }
  // Stores a key row directly, as another writer of the file might.
  void insertKey(const std::string& id, const std::string& domainID, const std::string& selector,
                 const std::string& privatePEM, int active, const std::string& createdAt) {
    exec(
        "INSERT INTO dkim_keys (id, domain_id, selector, private_pem, public_pem, active, "
        "created_at) "
        "VALUES (?, ?, ?, ?, 'unused', ?, ?)",
        {id, domainID, selector, privatePEM, int64_t{active}, createdAt});
  }

  TempStore temp_;
  KeyStore keys_{temp_.db()};
};

TEST_F(DKIMKeyStore, EnsureCreatesOnceWithTheDefaultSelector) {
  auto first = keys_.EnsureDomainKey(kDomainID, "Example.TEST", "");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Domain, "example.test");
  EXPECT_EQ(first->Selector, "tolven-example.test");

  int rows = 0;
  auto read = temp_.db()->Query(
      "SELECT id, selector, algorithm, private_pem, public_pem, active, created_at FROM dkim_keys",
      {}, [&](const store::Row& row) -> base::Result<void> {
        ++rows;
        EXPECT_EQ(row.Text(0).size(), 32u);
        EXPECT_EQ(row.Text(0).find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(row.Text(1), "tolven-example.test");
        EXPECT_EQ(row.Text(2), "rsa-sha256");
        EXPECT_TRUE(row.Text(3).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
        EXPECT_TRUE(row.Text(4).starts_with("-----BEGIN PUBLIC KEY-----\n"));
        EXPECT_EQ(row.Int(5), 1);
        EXPECT_FALSE(row.IsNull(6));
        return {};
      });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(rows, 1);

  // A second call finds that key and keeps its selector whatever is asked.
  auto second = keys_.EnsureDomainKey(kDomainID, "example.test", "mail");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Selector, "tolven-example.test");
  EXPECT_EQ(*DNSRecord(*second), *DNSRecord(*first));
  EXPECT_EQ(count("SELECT COUNT(*) FROM dkim_keys"), 1);
}

TEST_F(DKIMKeyStore, ConcurrentEnsureAgreesOnOneKey) {
  // Several writers race to create the first key; every one must come back
  // with the key that was stored.
  constexpr int kWriters = 4;
  std::vector<std::string> records(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      KeyStore own(temp_.db());
      auto key = own.EnsureDomainKey(kDomainID, "example.test", "mail");
      if (!key) {
        records[i] = "error: " + key.error().Message();
        return;
      }
      auto record = DNSRecord(*key);
      records[i] = record ? *record : "error: " + record.error().Message();
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM dkim_keys"), 1);
  for (const auto& r : records) {
    EXPECT_EQ(r, records[0]);
    EXPECT_TRUE(r.starts_with("v=DKIM1; k=rsa; p=")) << r;
  }
}

TEST_F(DKIMKeyStore, EnsureUsesTheGivenSelector) {
  auto key = keys_.EnsureDomainKey(kDomainID, "example.test", "mail");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->Selector, "mail");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dkim_keys WHERE selector = 'mail'"), 1);
}

TEST_F(DKIMKeyStore, GetForDomainFindsTheNewestActiveKeyInAnyCase) {
  const std::string pem = *privateKeyPEM(sharedKey());
  auto other = NewKey("example.test", "x");
  ASSERT_TRUE(other.has_value());
  insertKey("k1", kDomainID, "old", *privateKeyPEM(*other), 1, "2024-01-01 00:00:00");
  insertKey("k2", kDomainID, "new", pem, 1, "2025-01-01 00:00:00");
  insertKey("k3", kDomainID, "newer-but-inactive", *privateKeyPEM(*other), 0,
            "2026-01-01 00:00:00");

  auto key = keys_.GetForDomain("EXAMPLE.Test");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ((*key)->Domain, "example.test");
  EXPECT_EQ((*key)->Selector, "new");
  EXPECT_EQ(*DNSRecord(**key), *DNSRecord(sharedKey()));

  auto none = keys_.GetForDomain("unknown.test");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(DKIMKeyStore, DomainIDsMatchWithoutRegardToCase) {
  temp_.AddDomain("ABCDEF", "upper.test");
  insertKey("k1", "ABCDEF", "sel", *privateKeyPEM(sharedKey()), 1, "2025-01-01 00:00:00");
  exec("PRAGMA foreign_keys=OFF");  // another writer stored the id in lower case
  exec("UPDATE dkim_keys SET domain_id = 'abcdef'");
  auto key = keys_.GetForDomain("upper.test");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->has_value());
}

TEST_F(DKIMKeyStore, ErrorsAreWrappedAndNeverQuoteTheKey) {
  insertKey("bad", kDomainID, "sel", "not a pem at all", 1, "2025-01-01 00:00:00");
  auto broken = keys_.GetForDomain("example.test");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message(), "no PEM block found");
  auto ensured = keys_.EnsureDomainKey(kDomainID, "example.test", "");
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().Message(), "no PEM block found");

  // A domain id with no domains row breaks the foreign key.
  auto orphan = keys_.EnsureDomainKey("no-such-domain", "orphan.test", "");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(orphan.error().Message().starts_with("insert dkim key: "))
      << orphan.error().Message();
  EXPECT_EQ(orphan.error().Message().find("PRIVATE KEY"), std::string::npos);

  exec("DROP TABLE dkim_keys");
  auto lookup = keys_.GetForDomain("example.test");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_TRUE(lookup.error().Message().starts_with("dkim key lookup: "))
      << lookup.error().Message();
  auto check = keys_.EnsureDomainKey(kDomainID, "example.test", "");
  ASSERT_FALSE(check.has_value());
  EXPECT_TRUE(check.error().Message().starts_with("check existing dkim key: "))
      << check.error().Message();
}

TEST_F(DKIMKeyStore, SignerOverTheStoreSignsVerifiably) {
  auto key = keys_.EnsureDomainKey(kDomainID, "example.test", "mail");
  ASSERT_TRUE(key.has_value());
  const Signer signer{[this](std::string_view domain) { return keys_.GetForDomain(domain); }};
  auto signedMessage =
      signer.Sign("From: a@example.test\r\nTo: b@example.org\r\n\r\nhi\r\n", "bounce@Example.Test");
  ASSERT_TRUE(signedMessage.has_value());
  ASSERT_TRUE(signedMessage->starts_with("DKIM-Signature: "));

  auto resolver = std::make_shared<testing::FakeResolver>();
  resolver->records["mail._domainkey.example.test"] = {*DNSRecord(*key)};
  auto results = Verifier(resolver).Verify(base::Context::Background(), *signedMessage);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(VerdictText(results[0].Result), "pass") << results[0].Reason;
}

}  // namespace
}  // namespace dkim
