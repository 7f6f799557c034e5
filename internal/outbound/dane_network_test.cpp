// DANE end to end in private namespaces: zones signed with ldns-signzone
// and served by nsd on 127.0.0.1:53, their keys as the validating
// resolver's trust anchors, and a real Postfix as the mail exchanger,
// whose certificate (from a CA nobody trusts) the TLSA records pin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/log_for_test.h"
#include "internal/base/subprocess_for_test.h"
#include "internal/base/tempdir_for_test.h"
#include "internal/base/text.h"
#include "internal/dane/validator.h"
#include "internal/dns/system_resolver.h"
#include "internal/dns/test_nsd.h"
#include "internal/outbound/network_test_util.h"
#include "internal/outbound/test_postfix.h"

namespace outbound {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

const auto kBackground = base::Context::Background();
constexpr std::string_view kMessage =
    "From: alice@one.test\r\nTo: bob@dane.test\r\nSubject: pinned\r\n\r\nHello\r\n";

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DANENetworkTest : public PrivateNetworkTest {
 protected:
  void SetUp() override {
    for (const char* tool :
         {"/usr/bin/ldns-signzone", "/usr/bin/ldns-keygen", "/usr/sbin/postfix"}) {
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    PrivateNetworkTest::SetUp();
  }

  // Signs a zone with a fresh key and returns the signed text. The
  // resolver trusts that key, or, when the zone is to look forged, another
  // key of the same name that signed nothing.
  std::string Signed(const std::string& origin, const std::string& records, bool anchored = true) {
    const std::string dir = tmp_.Path();
    const std::string zone = dir + "/" + origin + ".zone";
    std::ofstream(zone) << "$ORIGIN " << origin << ".\n$TTL 300\n"
                        << "@ IN SOA ns hostmaster 1 3600 600 86400 300\n@ IN NS ns\n"
                        << "ns IN A 127.0.0.1\n"
                        << records;
    auto newKey = [&]() -> std::string {
      auto key = base::testutil::RunProgram(
          {"/bin/sh", "-c", "cd " + dir + " && ldns-keygen -a ECDSAP256SHA256 -k " + origin}, "",
          std::chrono::seconds(30));
      EXPECT_TRUE(key && key->exitCode == 0) << (key ? key->err : key.error().Message());
      if (!key || key->exitCode != 0) return "";
      return dir + "/" + std::string(base::TrimSpace(key->out));
    };
    const std::string base = newKey();
    if (base.empty()) return "";
    auto sign = base::testutil::RunProgram({"/usr/bin/ldns-signzone", zone, base}, "",
                                           std::chrono::seconds(30));
    EXPECT_TRUE(sign && sign->exitCode == 0) << (sign ? sign->err : sign.error().Message());
    const std::string anchor = anchored ? base : newKey();
    // The DNSKEY record, without the comment ldns-keygen puts after it.
    const std::string key_rr = readFile(anchor + ".key");
    anchors_.push_back(std::string(base::TrimSpace(key_rr.substr(0, key_rr.find(';')))));
    return readFile(zone + ".signed");
  }

  base::testutil::TempDir tmp_;
  std::vector<std::string> anchors_;
};

TEST_F(DANENetworkTest, MatchingTLSADeliversAndAMismatchDoesNot) {
  auto postfix = TestPostfix::Start("dane.test", {.CertNames = {"mx.dane.test"}});
  ASSERT_TRUE(postfix) << postfix.error().Message();
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>((*postfix)->LeafDER().data()),
         (*postfix)->LeafDER().size(), reinterpret_cast<unsigned char*>(digest.data()));
  const std::string mx = "@ IN MX 10 mx\nmx IN A 127.0.0.1\n";
  const std::string pinned =
      Signed("dane.test", mx + "_25._tcp.mx IN TLSA 3 0 1 " + hex(digest) + "\n");
  const std::string wrong =
      Signed("bad.test", mx + "_25._tcp.mx IN TLSA 3 0 1 " + std::string(64, '0') + "\n");
  // Signed with a key other than the one the resolver expects: bogus.
  const std::string bogus =
      Signed("bogus.test", mx + "_25._tcp.mx IN TLSA 3 0 1 " + hex(digest) + "\n", false);
  // An unsigned zone: no DANE, whatever its TLSA records say.
  const std::string plain =
      "@ IN SOA ns hostmaster 1 3600 600 86400 300\n@ IN NS ns\nns IN A "
      "127.0.0.1\n" +
      mx + "_25._tcp.mx IN TLSA 3 0 1 " + std::string(64, '0') + "\n";
  ASSERT_FALSE(pinned.empty());
  ASSERT_FALSE(wrong.empty());
  ASSERT_FALSE(bogus.empty());
  auto nsd = dns::TestNsd::StartOnPort(
      {{"dane.test", pinned}, {"bad.test", wrong}, {"bogus.test", bogus}, {"plain.test", plain}},
      53);
  ASSERT_TRUE(nsd) << nsd.error().Message();

  dane::ValidatorOptions options;
  options.AnchorFiles.clear();
  options.Anchors = anchors_;
  for (const char* zone : {"dane.test", "bad.test", "bogus.test", "plain.test"}) {
    options.Stubs.emplace_back(zone, "127.0.0.1@53");
  }
  auto validator = dane::Validator::New(options);
  ASSERT_TRUE(validator) << validator.error().Message();

  auto d = MakeDeliverer();
  auto resolver = dns::SystemResolver::FromSystemConfig();
  ASSERT_TRUE(resolver);
  d->LookupMX = LookupMXWith(*resolver);
  d->Port = (*postfix)->Port();
  d->TLS = nullptr;  // the system's trust store, which knows nothing of the test CA
  d->DANE = std::make_shared<ValidatorLookup>(*validator);

  struct Case {
    std::string to, status, want;
  } cases[] = {
      {"bob@dane.test", "delivered",
       "[outbound] bob@dane.test delivered via mx.dane.test:{port} (policy dane; TLSv1.3, "
       "certificate verified by TLSA)"},
      {"bob@bad.test", "deferred", "STARTTLS: tls: certificate verify failed: "},
      {"bob@bogus.test", "deferred",
       "MX records of bogus.test: DNSSEC validation failed (policy dane)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.to);
    const std::string id = Enqueue("alice@one.test", c.to, kMessage);
    base::testutil::RecordingLogSink logs;
    d->DeliverRow(kBackground, DueRow(id));
    const std::string log = logs.Text();
    EXPECT_EQ(Column(id, "status"), c.status) << log << (*postfix)->Log();
    std::string want = c.want;
    if (auto at = want.find("{port}"); at != std::string::npos) {
      want.replace(at, 6, (*postfix)->Port());
    }
    if (c.status == "delivered") {
      EXPECT_THAT(log, HasSubstr(want));
    } else {
      EXPECT_THAT(Column(id, "last_error"), StartsWith(want)) << log;
      EXPECT_THAT(Column(id, "last_error"), HasSubstr("(policy dane"));
    }
  }
  // An unsigned zone is insecure: its TLSA records would not count.
  auto insecure = dane::LookupTLSA(**validator, kBackground, "mx.plain.test");
  ASSERT_TRUE(insecure) << insecure.error().Message();
  EXPECT_EQ(insecure->security, dane::Security::kInsecure);
  auto secure = dane::LookupTLSA(**validator, kBackground, "mx.dane.test");
  ASSERT_TRUE(secure) << secure.error().Message();
  EXPECT_EQ(secure->security, dane::Security::kSecure);
  ASSERT_EQ(secure->records.size(), 1u);
  EXPECT_EQ(secure->records[0], (net::TLSARecord{3, 0, 1, digest}));

  auto filed = (*postfix)->AwaitMessage(std::chrono::milliseconds(30000));
  ASSERT_TRUE(filed) << (*postfix)->Log();
  EXPECT_THAT(*filed, HasSubstr("Subject: pinned"));
  // The mismatching exchanger never got as far as a transaction.
  EXPECT_THAT((*postfix)->Log(), testing::Not(HasSubstr("to=<bob@bad.test>")));
}

}  // namespace
}  // namespace outbound
