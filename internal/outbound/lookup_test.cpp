/*
 * Checks the MX look-up against nsd serving far.test on loopback: host order with trailing dots
 * dropped, the address fallback, and failures for a null MX and for names with neither MX nor
 * address. It ends with whole deliveries through the look-up. One nsd is started per suite, and
 * each test builds a resolver that asks only that server.
 */
#include "internal/outbound/lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/log_for_test.h"
#include "internal/dns/test_nsd.h"
#include "internal/outbound/delivery_test_util.h"

namespace outbound {
namespace {

using testing::ElementsAre;

const auto kBackground = base::Context::Background();

// The domains of the tests, served by nsd on loopback.
std::string ZoneText() {
  // Names are relative, so "main.mx" becomes main.mx.far.test. The backup (20) is listed before
  // main (10), so the order test cannot pass by file order. "nothing" has only a TXT record, so it
  // has neither MX nor address.
  return "@        IN SOA ns admin 1 3600 600 86400 300\n"
         "@        IN NS ns\n"
         "ns       IN A 127.0.0.1\n"
         "mx       IN MX 20 backup.mx\n"
         "mx       IN MX 10 main.mx\n"
         "aonly    IN A 127.0.0.1\n"
         "nullmx   IN MX 0 .\n"
         "nothing  IN TXT \"no mail here\"\n";
}

class LookupTest : public DeliveryTest {
 protected:
  static void SetUpTestSuite() {
    auto started = dns::TestNsd::Start({{"far.test", ZoneText()}});
    ASSERT_TRUE(started) << started.error().Message();
    // Ownership moves into a static raw pointer, which TearDownTestSuite deletes once the suite is
    // done.
    nsd_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete nsd_;
    nsd_ = nullptr;
  }
  void SetUp() override {
    DeliveryTest::SetUp();
    ASSERT_NE(nsd_, nullptr);
    // The resolver asks only the test nsd, so no name leaves the loopback server.
    auto made = dns::SystemResolver::ForServers({nsd_->Address()});
    ASSERT_TRUE(made) << made.error().Message();
    lookup_ = LookupMXWith(*made);
  }

  static dns::TestNsd* nsd_;
  MXLookupFunc lookup_;
};

dns::TestNsd* LookupTest::nsd_ = nullptr;

TEST_F(LookupTest, HostsByPreferenceWithoutTheTrailingDot) {
  auto hosts = lookup_(kBackground.WithTimeout(seconds(10)), "mx.far.test");
  ASSERT_TRUE(hosts) << hosts.error().Message();
  EXPECT_THAT(*hosts, ElementsAre("main.mx.far.test", "backup.mx.far.test"));
}

TEST_F(LookupTest, AddressWhenThereIsNoMX) {
  auto hosts = lookup_(kBackground.WithTimeout(seconds(10)), "aonly.far.test");
  ASSERT_TRUE(hosts) << hosts.error().Message();
  // The MX query fails for aonly, and LookupHost supplies its one address.
  EXPECT_THAT(*hosts, ElementsAre("127.0.0.1"));
}

TEST_F(LookupTest, NullMXAndMissingDomainsFail) {
  auto null_mx = lookup_(kBackground.WithTimeout(seconds(10)), "nullmx.far.test");
  ASSERT_FALSE(null_mx);
  EXPECT_EQ(null_mx.error().Message(), "no MX records for nullmx.far.test");
  for (const char* name : {"nothing.far.test", "absent.far.test"}) {
    auto missing = lookup_(kBackground.WithTimeout(seconds(10)), name);
    ASSERT_FALSE(missing) << name;
    // No MX and no address, so the helper returns the MX query's own error, whose kind is expected
    // to be not-found.
    EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound)) << missing.error().Message();
  }
}

// Whole tries through the loopback DNS server: the address-only domain is
// delivered to its address on the mail port, the null-MX domain is deferred.
TEST_F(LookupTest, DeliveryThroughTheLookup) {
  // This must come before MakeDeliverer, which copies the server's port; without a server the port
  // would be "1".
  Serve({});
  auto d = MakeDeliverer();
  d->LookupMX = lookup_;
  const std::string message = "From: a@one.test\r\nSubject: s\r\n\r\nbody\r\n";
  const std::string sent = Enqueue("a@one.test", "user@aonly.far.test", message);
  const std::string refused = Enqueue("a@one.test", "user@nullmx.far.test", message);
  base::testutil::RecordingLogSink logs;
  d->DeliverRow(kBackground, DueRow(sent));
  d->DeliverRow(kBackground, DueRow(refused));
  const std::string log = logs.Text();

  EXPECT_EQ(Column(sent, "status"), "delivered");
  auto sessions = Dialogues(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_THAT(sessions[0].RcptTo, ElementsAre("user@aonly.far.test"));

  EXPECT_EQ(Column(refused, "status"), "deferred");
  // A failed look-up counts as an attempt and defers the row instead of failing it. The reason is
  // stored with the prefix "mx lookup: ".
  EXPECT_EQ(Column(refused, "attempts"), "1");
  EXPECT_EQ(Column(refused, "last_error"), "mx lookup: no MX records for nullmx.far.test");
  EXPECT_THAT(log, testing::HasSubstr("[outbound] user@nullmx.far.test deferred (attempt 1): "
                                      "mx lookup: no MX records for nullmx.far.test (next at "));
}

}  // namespace
}  // namespace outbound
