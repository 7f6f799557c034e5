// Host name lookups of net through the DNS client: answered by the
// configured server, and ended by the deadline on the caller's own thread
// when the server stays silent.
#include "internal/dns/net_resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/dns/resolver.h"
#include "internal/dns/test_nsd.h"
#include "internal/dns/test_stub_server.h"
#include "internal/net/dial.h"

namespace dns {
namespace {

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Wires the DNS client into net for one test and restores the defaults.
class NetHostResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { net::SetHostResolver(NetHostResolver()); }
  void TearDown() override {
    net::SetHostResolver(nullptr);
    Configure("", "", {}, "");
  }
};

TEST_F(NetHostResolverTest, NamesAreAnsweredByTheConfiguredServer) {
  auto nsd = TestNsd::Start({{"example.test",
                              "@ IN SOA ns admin 1 3600 600 86400 300\n@ IN NS ns\n"
                              "ns IN A 127.0.0.1\nmail IN A 127.0.0.9\nmail IN AAAA ::1\n"}});
  ASSERT_TRUE(nsd) << nsd.error().Message();
  Configure("", (*nsd)->Address(), {}, "");
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto found = net::ResolveHost(ctx, "mail.example.test", 25);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].storage.ss_family, AF_INET);
  EXPECT_EQ((*found)[1].storage.ss_family, AF_INET6);

  auto missing = net::ResolveHost(ctx, "nothing.example.test", 25);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound)) << missing.error().Message();
}

TEST_F(NetHostResolverTest, SilentServerEndsAtTheDeadlineWithNoThreadLeft) {
  auto silent = SilentSocket::Bind();
  ASSERT_TRUE(silent) << silent.error().Message();
  Configure("", (*silent)->Address(), {}, "");
  const size_t before = ThreadCount();
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto conn = net::Dial(ctx, "mail.example.test:25");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::ErrorKind::kTimeout)) << conn.error().Message();
  // The question did go out, and nothing kept working on it afterwards.
  EXPECT_FALSE((*silent)->Receive().empty());
  EXPECT_EQ(ThreadCount(), before);

  // A stop ends it the same way.
  std::stop_source stop;
  stop.request_stop();
  auto stopped =
      net::ResolveHost(base::Context::Background().WithStopToken(stop.get_token()), "a.test", 25);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrorKind::kCanceled)) << stopped.error().Message();
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace dns
