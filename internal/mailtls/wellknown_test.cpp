/*
 * Tests the MTA-STS policy text, the parsing of autoconfig Host headers, the XML escaping and
 * MailHosts fallback. They then serve the documents over a real loopback socket through
 * addWellKnownRoutes. The fixture maps example.test to no mail host of its own and other.test to
 * its own. This shows the fallback to the primary host and exact domain matching through the HTTP
 * path.
 */
#include "internal/mailtls/wellknown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mailtls/mailtls.h"
#include "internal/mailtls/testing_for_test.h"

namespace mailtls {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// " " is dropped as blank, and " mx2.example.test " is trimmed, with order kept.
TEST(STSPolicy, ListsEveryNonEmptyHostInOrder) {
  EXPECT_EQ(stsPolicyText({"mail.example.test", " ", " mx2.example.test "}),
            "version: STSv1\nmode: testing\nmx: mail.example.test\nmx: mx2.example.test\n"
            "max_age: 86400\n");
}

// The prefix match ignores case, surrounding spaces and a port are removed, and any character
// outside the allowed set rejects the whole header.
TEST(AutoconfigDomain, AcceptsOnlyAutoconfigNames) {
  struct Case {
    std::string host;
    std::optional<std::string> domain;
  } cases[] = {
      {"autoconfig.Example.TEST:80", "example.test"},
      {"  autoconfig.example.test  ", "example.test"},
      {"AUTOCONFIG.sub.example.test", "sub.example.test"},
      {"autoconfig.", std::nullopt},
      {"autoconfig.:80", std::nullopt},
      {"example.test", std::nullopt},
      {"www.autoconfig.example.test", std::nullopt},
      {"", std::nullopt},
      {"autoconfig.a/b", std::nullopt},
      {"autoconfig.a b", std::nullopt},
      {"autoconfig.<x>", std::nullopt},
      {"autoconfig.a\"b", std::nullopt},
      {"autoconfig.a&b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(autoconfigDomain(c.host), c.domain) << c.host;
}

// The domain passed in is escaped, so markup in it cannot open elements in the document.
TEST(AutoconfigXML, EscapesWhatItIsGiven) {
  std::string xml = autoconfigXML("a<b>&\"c", "mail.example.test");
  EXPECT_THAT(xml, HasSubstr("<emailProvider id=\"a&lt;b&gt;&amp;&quot;c\">"));
  EXPECT_THAT(xml, Not(HasSubstr("<b>")));
}

// The lookup trims and lowercases its argument. A domain mapped to an empty host and a domain not
// in the map both get the primary host.
TEST(MailHosts, DomainWithoutOwnHostGetsThePrimary) {
  MailHosts hosts{"mail.example.test", {{"other.test", "mx.other.test"}, {"empty.test", ""}}};
  EXPECT_EQ(hosts.For(" Other.TEST "), "mx.other.test");
  EXPECT_EQ(hosts.For("empty.test"), "mail.example.test");
  EXPECT_EQ(hosts.For("unknown.test"), "mail.example.test");
}

// The documents over a real socket, through the same server the provider
// runs in ACME mode.
class WellKnownHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    // example.test has no mail host of its own; other.test has one.
    MailHosts hosts{"mail.example.test", {{"example.test", ""}, {"other.test", "mx.other.test"}}};
    http::Router routes;
    // Two hosts in the policy list, and two hosted domains in the map, for the tests below.
    addWellKnownRoutes(routes, {"mail.example.test", "mx.other.test"}, hosts);
    auto local = http::testing::LocalServer::Start(std::move(routes));
    ASSERT_TRUE(local) << local.error().Message();
    local_ = std::move(*local);
    port_ = local_.port;
  }

  std::string get(const std::string& path, const std::string& host) {
    return local_.Get(path, host);
  }

  http::testing::LocalServer local_;
  int port_ = 0;
};

// The policy handler ignores the Host header, so every host gets the same text.
TEST_F(WellKnownHTTP, PolicyIsTheSameForAnyHost) {
  for (std::string host : {"mta-sts.example.test", "other.test", "anything"}) {
    std::string answer = get("/.well-known/mta-sts.txt", host);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\nversion: STSv1\nmode: testing\nmx: mail.example.test\n"
                                  "mx: mx.other.test\nmax_age: 86400\n"));
  }
}

// example.test is mapped to an empty host, so the document names the primary host,
// mail.example.test. other.test then shows a domain's own host being used.
TEST_F(WellKnownHTTP, AutoconfigForTheHostsDomain) {
  std::string answer =
      get("/.well-known/autoconfig/mail/config-v1.1.xml", "autoconfig.Example.TEST:80");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("Content-Type: application/xml\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<clientConfig version=\"1.1\">\n"
                                "  <emailProvider id=\"example.test\">\n"
                                "    <domain>example.test</domain>\n"
                                "    <displayName>example.test</displayName>\n"
                                "    <incomingServer type=\"imap\">\n"
                                "      <hostname>mail.example.test</hostname>\n"
                                "      <port>993</port>\n"
                                "      <socketType>SSL</socketType>\n"));
  EXPECT_THAT(answer, HasSubstr("    <outgoingServer type=\"smtp\">\n"
                                "      <hostname>mail.example.test</hostname>\n"
                                "      <port>587</port>\n"
                                "      <socketType>STARTTLS</socketType>\n"
                                "      <authentication>password-cleartext</authentication>\n"
                                "      <username>%EMAILADDRESS%</username>\n"));

  std::string other = get("/.well-known/autoconfig/mail/config-v1.1.xml", "autoconfig.other.test");
  EXPECT_THAT(other, HasSubstr("<hostname>mx.other.test</hostname>"));
}

// Each case must get a 404 and no clientConfig. sub.example.test is well-formed, but it is not
// itself a key of the map. Only exact keys match, with no lookup of a parent domain.
TEST_F(WellKnownHTTP, EverythingElseIsNotFound) {
  struct Case {
    std::string path, host;
  } cases[] = {
      {"/.well-known/autoconfig/mail/config-v1.1.xml", "autoconfig."},
      {"/.well-known/autoconfig/mail/config-v1.1.xml", "example.test"},
      {"/.well-known/autoconfig/mail/config-v1.1.xml", "autoconfig.<script>x</script>"},
      {"/.well-known/autoconfig/mail/config-v1.1.xml", "autoconfig.a\"b"},
      {"/.well-known/autoconfig/mail/config-v1.1.xml", "autoconfig.a&amp;b"},
      // A well-formed name of a domain not hosted here.
      {"/.well-known/autoconfig/mail/config-v1.1.xml", "autoconfig.elsewhere.test"},
      {"/.well-known/autoconfig/mail/config-v1.1.xml", "autoconfig.sub.example.test:80"},
      {"/", "autoconfig.example.test"},
      {"/.well-known/mta-sts.txt/x", "example.test"},
      {"/.well-known/acme-challenge/abc", "example.test"},
  };
  for (const auto& c : cases) {
    std::string answer = get(c.path, c.host);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 404 Not Found\r\n")) << c.path << " " << c.host;
    EXPECT_THAT(answer, HasSubstr("\r\n\r\n404 page not found\n")) << c.path << " " << c.host;
    EXPECT_THAT(answer, Not(HasSubstr("clientConfig")));
  }
}

// Routing is by path alone, so a POST to the policy path gets the same 200 document as a GET.
TEST_F(WellKnownHTTP, RoutesByPathWhateverTheMethod) {
  std::string answer =
      testing::RawHTTP(port_,
                       "POST /.well-known/mta-sts.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("version: STSv1\n"));
}

}  // namespace
}  // namespace mailtls
