// Key generation, import and export: our texts must match what dkimpy's
// own test keys publish, and every malformed key text gives its error
// without quoting the key.
#include "internal/dkim/key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "internal/base/text.h"
#include "internal/dkim/encoding.h"
#include "internal/dkim/pem.h"
#include "internal/dkim/rsa.h"
#include "internal/dkim/shared_key_for_test.h"

namespace dkim {
namespace {

using testing::dkimpyData;
using testing::sharedKey;

// The p= value of a key record.
std::string recordP(std::string_view record) {
  const size_t p = record.find("p=");
  return std::string(base::TrimSpace(record.substr(p == record.npos ? record.size() : p + 2)));
}

// PEM text that OpenSSL writes for a key, by one of its writer functions.
template <typename Write>
std::string opensslPEM(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

TEST(DKIMKey, NewKeyIsRSA2048AndRoundTripsThroughStoredPEM) {
  const Key& key = sharedKey();
  ASSERT_TRUE(key.Private);
  EXPECT_EQ(key.Domain, "example.test");
  EXPECT_EQ(key.Selector, "sel");
  EXPECT_EQ(key.Algorithm, "rsa-sha256");
  EXPECT_TRUE(isRSA(key.Private));
  EXPECT_EQ(EVP_PKEY_get_bits(key.Private.get()), 2048);

  auto pem = privateKeyPEM(key);
  ASSERT_TRUE(pem.has_value());
  EXPECT_TRUE(pem->starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  auto again = NewKeyFromPEM(*pem, "other.test", "s2");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Domain, "other.test");
  EXPECT_EQ(again->Selector, "s2");
  EXPECT_EQ(*DNSRecord(*again), *DNSRecord(key));
  EXPECT_EQ(EVP_PKEY_eq(again->Private.get(), key.Private.get()), 1);
}

TEST(DKIMKey, DNSRecordIsThePublicPEMBodyWithoutArmourOrBreaks) {
  auto pem = PublicKeyPEM(sharedKey());
  ASSERT_TRUE(pem.has_value());
  ASSERT_TRUE(pem->starts_with("-----BEGIN PUBLIC KEY-----\n"));
  std::string body;
  for (const std::string& line : base::Split(*pem, '\n')) {
    if (!line.starts_with("-----")) body += line;
  }
  auto record = DNSRecord(sharedKey());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, "v=DKIM1; k=rsa; p=" + body);
  EXPECT_EQ(record->find_first_of("\r\n-"), std::string::npos);
}

TEST(DKIMKey, DkimpyTestKeysPublishTheRecordsDkimpyShips) {
  struct Case {
    const char* key;
    const char* record;
  };
  const Case cases[] = {
      {"2048_testkey.key", "2048_testkey_wo_markers.pub.txt"},       // PKCS#1
      {"2048_testkey_PKCS8.key", "2048_testkey_PKCS8.key.pub.txt"},  // PKCS#8
      {"test.private", "test.txt"},                                  // 1024-bit PKCS#1
  };
  for (const Case& c : cases) {
    auto key = NewKeyFromPEM(dkimpyData(c.key), "example.com", "test");
    ASSERT_TRUE(key.has_value()) << c.key << ": " << key.error().Message();
    EXPECT_EQ(key->Algorithm, "rsa-sha256");
    EXPECT_EQ(recordP(*DNSRecord(*key)), recordP(dkimpyData(c.record))) << c.key;
  }
}

// Parsed public keys are kept per DER: the same bytes give the same key,
// other bytes never get it, and trailing data is refused as before.
TEST(DKIMKey, ParsedPublicKeysAreKeptPerKeyAndNeverMixed) {
  auto a = generateRSAKey(1024);
  auto b = generateRSAKey(1024);
  ASSERT_TRUE(a && b);
  auto derA = marshalSPKIPublicKey(*a);
  auto derB = marshalSPKIPublicKey(*b);
  ASSERT_TRUE(derA && derB);
  auto first = parseSPKIPublicKey(*derA);
  auto again = parseSPKIPublicKey(*derA);
  auto other = parseSPKIPublicKey(*derB);
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(EVP_PKEY_eq(first->get(), a->get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(other->get(), b->get()), 1);
  EXPECT_NE(EVP_PKEY_eq(other->get(), a->get()), 1);
  auto trailing = parseSPKIPublicKey(*derA + "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Message(), "trailing data after key");
}

TEST(DKIMKey, MalformedAndUnsupportedPEMTexts) {
  auto storedPEM = privateKeyPEM(sharedKey());
  ASSERT_TRUE(storedPEM.has_value());
  const std::string der = *base::Base64Decode(recordP(*DNSRecord(sharedKey())));  // public DER
  auto privateDER = [&] { return decodePEM(*storedPEM)->der; };

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  ASSERT_TRUE(ec);
  const std::string ecPKCS8 = opensslPEM([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  std::string passphrase = "correct horse";
  const std::string encryptedLegacy = opensslPEM([&](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, sharedKey().Private.get(), EVP_aes_128_cbc(),
                                                reinterpret_cast<unsigned char*>(passphrase.data()),
                                                static_cast<int>(passphrase.size()), nullptr,
                                                nullptr);
  });
  const std::string rsaPKCS8 = opensslPEM([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, sharedKey().Private.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr);
  });
  const std::string pkcs8DER = decodePEM(rsaPKCS8)->der;

  struct Case {
    std::string name, pem, want;
  };
  const std::vector<Case> cases = {
      {"empty", "", "no PEM block found"},
      {"not PEM", "MIIEpAIBAAKCAQEA", "no PEM block found"},
      {"bad base64", "-----BEGIN RSA PRIVATE KEY-----\n!!!!\n-----END RSA PRIVATE KEY-----\n",
       "no PEM block found"},
      {"no end line", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n", "no PEM block found"},
      {"encrypted legacy", encryptedLegacy,
       "encrypted PEM not supported (decrypt with passphrase first)"},
      {"EC in PKCS#8", ecPKCS8, "PKCS8 key is not RSA"},
      {"public key", *encodePEM("PUBLIC KEY", der), "unsupported PEM block type \"PUBLIC KEY\""},
      {"certificate type", *encodePEM("CERTIFICATE", der),
       "unsupported PEM block type \"CERTIFICATE\""},
      {"truncated PKCS#1", *encodePEM("RSA PRIVATE KEY", privateDER().substr(0, 300)),
       "parse private key: malformed key data"},
      {"PKCS#1 with trailing bytes", *encodePEM("RSA PRIVATE KEY", privateDER() + "xx"),
       "parse private key: trailing data after key"},
      {"truncated PKCS#8", *encodePEM("PRIVATE KEY", pkcs8DER.substr(0, 40)),
       "parse private key: malformed key data"},
      {"empty DER", *encodePEM("RSA PRIVATE KEY", ""), "no PEM block found"},
  };
  // A stretch of the private key's Base64 that must never show up in an error.
  const std::string secretPiece = base::Split(*storedPEM, '\n')[5];
  for (const Case& c : cases) {
    auto key = NewKeyFromPEM(c.pem, "example.test", "sel");
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error().Message(), c.want) << c.name;
    EXPECT_EQ(key.error().Message().find(secretPiece), std::string::npos) << c.name;
  }
}

TEST(DKIMKey, PKCS8RSAKeyImportsAndPEMBeforeGarbageIsFound) {
  const std::string pkcs8 = opensslPEM([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, sharedKey().Private.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr);
  });
  ASSERT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----"));
  auto key = NewKeyFromPEM("leading text\n" + pkcs8 + "trailing text\n", "example.test", "sel");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(*DNSRecord(*key), *DNSRecord(sharedKey()));
}

}  // namespace
}  // namespace dkim
