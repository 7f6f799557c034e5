// The split resolver: how New cleans its arguments, the package default,
// and that lookups go to the mesh or the upstream server by name.
#include "internal/dns/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/text.h"
#include "internal/dns/test_nsd.h"
#include "internal/dns/test_stub_server.h"

namespace dns {
namespace {

using base::ErrorKind;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

const std::string kDefaultSuffix = "lumend.internal";

TEST(SplitResolverTest, SuffixesAreCleanedAndNeverEmpty) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {kDefaultSuffix}},
      {{""}, {kDefaultSuffix}},             // an empty setting split at commas
      {{" ", "\t", ""}, {kDefaultSuffix}},  // only commas and blanks
      {{"."}, {kDefaultSuffix}},            // nothing left after the dot
      {{"Mesh.Example."}, {"mesh.example"}},
      {{" a.test ", "B.TEST.", "", "c"}, {"a.test", "b.test", "c"}},
      {{"x.."}, {"x."}},  // only one final dot goes
  };
  for (const Case& c : cases) {
    EXPECT_THAT(New("", "", c.given, kDefaultSuffix)->Suffixes(), ElementsAreArray(c.want))
        << testing::PrintToString(c.given);
  }
}

TEST(SplitResolverTest, ServersGetPort53OnlyWhenTheyNameNoPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"10.0.0.1", "10.0.0.1:53"},
      {" 10.0.0.1 ", "10.0.0.1:53"},
      {"10.0.0.1:5353", "10.0.0.1:5353"},
      {"[fd00::1]:5300", "[fd00::1]:5300"},
      {"dns.mesh", "dns.mesh:53"},  // kept as written; lookups sent to it fail
  };
  for (const auto& [given, want] : cases) {
    auto resolver = New(given, given, {}, kDefaultSuffix);
    EXPECT_EQ(resolver->MeshServer(), want) << given;
    EXPECT_EQ(resolver->UpstreamServer(), want) << given;
  }
}

TEST(SplitResolverTest, IsMeshMatchesTheSuffixAndNamesBelowIt) {
  auto resolver = New("", "", {"mesh.test", "Other.Test."}, kDefaultSuffix);
  const std::pair<std::string, bool> cases[] = {
      {"mesh.test", true},      {"a.mesh.test", true},
      {"A.B.MESH.TEST.", true}, {"x.other.test", true},
      {"evilmesh.test", false}, {"mesh.test.org", false},
      {"test", false},          {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(resolver->isMesh(name), want) << name;
  EXPECT_TRUE(New("", "", {}, kDefaultSuffix)->isMesh("node1." + kDefaultSuffix));
}

TEST(SplitResolverTest, ConfigureReplacesThePackageDefault) {
  // Before any Configure the default is New with nothing: no servers and
  // no mesh names.
  auto initial = Default();
  EXPECT_EQ(initial->MeshServer(), "");
  EXPECT_EQ(initial->UpstreamServer(), "");
  EXPECT_THAT(initial->Suffixes(), ElementsAre());

  Configure("10.0.0.53", "192.0.2.53:5353", {"Mesh.Test."}, kDefaultSuffix);
  auto configured = Default();
  EXPECT_EQ(configured->MeshServer(), "10.0.0.53:53");
  EXPECT_EQ(configured->UpstreamServer(), "192.0.2.53:5353");
  EXPECT_THAT(configured->Suffixes(), ElementsAre("mesh.test"));
  // Holders of the old instance keep an intact object.
  EXPECT_THAT(initial->Suffixes(), ElementsAre());
}

// A live nsd serving both sides; the other side of each resolver is a
// server that never answers, so a lookup sent the wrong way times out.
class SplitRoutingTest : public testing::Test {
 protected:
  void SetUp() override {
    auto nsd = TestNsd::Start({
        {"mesh.test",
         "@ IN SOA ns admin 1 3600 600 86400 300\n@ IN NS ns\nns IN A 127.0.0.1\n"
         "node IN A 100.64.0.7\n@ IN MX 10 node\n"},
        {"example.test",
         "@ IN SOA ns admin 1 3600 600 86400 300\n@ IN NS ns\nns IN A 127.0.0.1\n"
         "www IN A 192.0.2.80\ntxt IN TXT \"up\" \"stream\"\n"},
    });
    ASSERT_TRUE(nsd) << nsd.error().Message();
    nsd_ = std::move(*nsd);
    auto silent = SilentSocket::Bind();
    ASSERT_TRUE(silent);
    silent_ = std::move(*silent);
  }

  static base::Context Quick() {
    return base::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  }
  static base::Context Ample() {
    return base::Context::Background().WithTimeout(std::chrono::seconds(10));
  }

  std::unique_ptr<TestNsd> nsd_;
  std::unique_ptr<SilentSocket> silent_;
};

TEST_F(SplitRoutingTest, MeshNamesGoToTheMeshServer) {
  auto resolver = New(nsd_->Address(), silent_->Address(), {"mesh.test"}, "");
  auto host = resolver->LookupHost(Ample(), "node.mesh.test");
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_THAT(*host, ElementsAre("100.64.0.7"));
  auto mx_hosts = resolver->LookupMXHosts(Ample(), "MESH.test.");
  ASSERT_TRUE(mx_hosts) << mx_hosts.error().Message();
  ASSERT_EQ(mx_hosts->size(), 1u);
  // The server echoes the case of the question in names it compresses.
  EXPECT_TRUE(base::EqualFold((*mx_hosts)[0], "node.mesh.test.")) << (*mx_hosts)[0];

  auto other = resolver->LookupHost(Quick(), "www.example.test");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Kind(), ErrorKind::kTimeout) << other.error().Message();
}

TEST_F(SplitRoutingTest, OtherNamesGoToTheUpstreamServer) {
  auto resolver = New(silent_->Address(), nsd_->Address(), {"mesh.test"}, "");
  auto txt = resolver->LookupTXT(Ample(), "txt.example.test");
  ASSERT_TRUE(txt) << txt.error().Message();
  EXPECT_THAT(*txt, ElementsAre("upstream"));
  auto missing = resolver->LookupMX(Ample(), "www.example.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), ErrorKind::kNotFound) << missing.error().Message();

  auto mesh = resolver->LookupMX(Quick(), "mesh.test");
  ASSERT_FALSE(mesh);
  EXPECT_EQ(mesh.error().Kind(), ErrorKind::kTimeout) << mesh.error().Message();
}

TEST_F(SplitRoutingTest, AServerTextThatIsNoAddressFailsItsLookups) {
  auto resolver = New("dns.mesh", nsd_->Address(), {"mesh.test"}, "");
  auto mesh = resolver->LookupHost(Ample(), "node.mesh.test");
  ASSERT_FALSE(mesh);
  EXPECT_EQ(mesh.error().Kind(), ErrorKind::kOther);
  EXPECT_THAT(mesh.error().Message(), HasSubstr("invalid DNS server address \"dns.mesh:53\""));
  // The other side is unaffected.
  EXPECT_TRUE(resolver->LookupHost(Ample(), "www.example.test"));
}

}  // namespace
}  // namespace dns
