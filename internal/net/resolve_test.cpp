// Host name lookup: literals, the hosts file, and the resolver the program
// hands in for every other name.
#include "internal/net/resolve.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/tempdir_for_test.h"

namespace net {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Formats an address as "<ip> <port>" for comparison; any family other than AF_INET is read as
// IPv6.
std::string Text(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (address.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return std::string(text) + " " + std::to_string(port);
}

std::vector<std::string> Texts(const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(Text(a));
  return out;
}

TEST(HostsFileTest, NamesAliasesCommentsAndLocalhost) {
  base::testutil::TempDir dir;
  const std::string path = dir.Path() + "/hosts";
  // The file holds a comment line, tabs and runs of spaces, an alias in another case and a
  // trailing comment. It also holds a zone-indexed address and a non-address, both of which must
  // be skipped, and a blank line.
  std::ofstream(path) << "# comment line\n"
                         "127.0.0.1\tlocalhost\n"
                         "::1 localhost ip6-localhost\n"
                         "10.0.0.5  relay.internal Relay  # the smarthost\n"
                         "fe80::1%eth0 relay.internal\n"
                         "not-an-address relay.internal\n"
                         "10.0.0.6 other.internal\n"
                         "\n";
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  // "RELAY.internal." shows that case and a final dot are ignored, and "relay" matches only
  // through the "Relay" alias. Words inside comments ("comment", "the") never match, and the empty
  // name matches nothing.
  const Case cases[] = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"relay.internal", {"10.0.0.5"}},
      {"RELAY.internal.", {"10.0.0.5"}},
      {"relay", {"10.0.0.5"}},
      {"other.internal", {"10.0.0.6"}},
      {"comment", {}},
      {"the", {}},
      {"", {}},
      {"missing.internal", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostsFileAddresses(path, c.name), c.want) << c.name;
  }
  // localhost is the loopback even where the file does not say so.
  EXPECT_THAT(HostsFileAddresses(dir.Path() + "/none", "localhost"),
              ElementsAre("127.0.0.1", "::1"));
  EXPECT_THAT(HostsFileAddresses(dir.Path() + "/none", "mail.localhost"),
              ElementsAre("127.0.0.1", "::1"));
  EXPECT_THAT(HostsFileAddresses(dir.Path() + "/none", "example.test"), IsEmpty());
}

// Answers from a table and remembers what it was asked.
class FakeResolver final : public HostResolver {
 public:
  // Records each name asked and whether the context carried a deadline. "junk.example.test"
  // returns text that does not parse, and any name outside the table is kNotFound.
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    std::string_view name) const override {
    asked.emplace_back(name);
    had_deadline = ctx.HasDeadline();
    if (name == "mx.example.test") return std::vector<std::string>{"192.0.2.25", "2001:db8::25"};
    if (name == "junk.example.test") return std::vector<std::string>{"not an address"};
    return base::Fail(std::string("lookup ") + std::string(name) + ": no such host",
                      base::ErrorKind::kNotFound);
  }
  // mutable because LookupHost is const in the interface, yet the fake must record each call.
  mutable std::vector<std::string> asked;
  mutable bool had_deadline = false;
};

TEST(ResolveHostTest, LiteralsHostsFileThenTheResolver) {
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(5));
  // Without a resolver only literals and the hosts file answer, at once.
  SetHostResolver(nullptr);
  EXPECT_THAT(Texts(*ResolveHost(ctx, "192.0.2.1", 25)), ElementsAre("192.0.2.1 25"));
  EXPECT_THAT(Texts(*ResolveHost(ctx, "::1", 587)), ElementsAre("::1 587"));
  auto local = ResolveHost(ctx, "localhost", 2525);
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_FALSE(local->empty());
  auto unknown = ResolveHost(ctx, "mx.example.test", 25);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(base::ErrorKind::kNotFound)) << unknown.error().Message();

  auto fake = std::make_shared<FakeResolver>();
  SetHostResolver(fake);
  auto found = ResolveHost(ctx, "mx.example.test", 25);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_THAT(Texts(*found), ElementsAre("192.0.2.25 25", "2001:db8::25 25"));
  // The caller's 5-second timeout reaches the resolver as a deadline.
  EXPECT_TRUE(fake->had_deadline);
  // Literals and the hosts file never reach it.
  ASSERT_TRUE(ResolveHost(ctx, "localhost", 25));
  ASSERT_TRUE(ResolveHost(ctx, "10.1.2.3", 25));
  // Only the one name outside the literals and the hosts file reached the resolver.
  EXPECT_THAT(fake->asked, ElementsAre("mx.example.test"));

  auto missing = ResolveHost(ctx, "gone.example.test", 25);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
  auto junk = ResolveHost(ctx, "junk.example.test", 25);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "lookup junk.example.test: no addresses");

  // A finished context is not looked up at all.
  std::stop_source stop;
  stop.request_stop();
  auto stopped =
      ResolveHost(base::Context::Background().WithStopToken(stop.get_token()), "x.test", 25);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrorKind::kCanceled));
  // Three names reached the resolver: the mx, gone and junk lookups; the stopped lookup added
  // none.
  EXPECT_EQ(fake->asked.size(), 3u);
  SetHostResolver(nullptr);
}

}  // namespace
}  // namespace net
