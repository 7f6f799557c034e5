#include "internal/mailtls/wellknown.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "internal/mailtls/challenge_server.h"
#include "internal/mailtls/mailtls.h"
#include "internal/mailtls/testing_for_test.h"
#include "internal/net/address.h"

namespace mailtls {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(STSPolicy, ListsEveryNonEmptyHostInOrder) {
  EXPECT_EQ(stsPolicyText({"mail.example.test", " ", " mx2.example.test "}),
            "version: STSv1\nmode: testing\nmx: mail.example.test\nmx: mx2.example.test\n"
            "max_age: 86400\n");
}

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

TEST(AutoconfigXML, EscapesWhatItIsGiven) {
  std::string xml = autoconfigXML("a<b>&\"c", "mail.example.test");
  EXPECT_THAT(xml, HasSubstr("<emailProvider id=\"a&lt;b&gt;&amp;&quot;c\">"));
  EXPECT_THAT(xml, Not(HasSubstr("<b>")));
}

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
  void SetUp() override { StartServer({}); }

  void StartServer(const ChallengeLimits& limits) {
    server_.reset();
    auto listener = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().Message();
    // example.test has no mail host of its own; other.test has one.
    MailHosts hosts{"mail.example.test", {{"example.test", ""}, {"other.test", "mx.other.test"}}};
    auto srv = ChallengeServer::Start(
        std::move(*listener), wellKnownMux({"mail.example.test", "mx.other.test"}, hosts), limits);
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = *srv;
    port_ = *net::ParsePort(net::SplitHostPort(server_->Addr())->port);
  }

  std::string get(const std::string& path, const std::string& host,
                  const char* from = "127.0.0.1") {
    return testing::RawHTTP(
        port_, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
        from);
  }

  std::shared_ptr<ChallengeServer> server_;
  int port_ = 0;
};

TEST_F(WellKnownHTTP, PolicyIsTheSameForAnyHost) {
  for (std::string host : {"mta-sts.example.test", "other.test", "anything"}) {
    std::string answer = get("/.well-known/mta-sts.txt", host);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\nversion: STSv1\nmode: testing\nmx: mail.example.test\n"
                                  "mx: mx.other.test\nmax_age: 86400\n"));
  }
}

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

TEST_F(WellKnownHTTP, RoutesByPathWhateverTheMethod) {
  std::string answer =
      testing::RawHTTP(port_,
                       "POST /.well-known/mta-sts.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("version: STSv1\n"));
}

// A request must arrive whole within its deadline, not merely each piece
// within the read time-out: a client that stops half-way, or one that
// trickles header lines for ever, is cut off then.
TEST_F(WellKnownHTTP, StalledClientIsCutOff) {
  const auto deadline = std::chrono::milliseconds(300);
  StartServer({.IOTimeout = std::chrono::seconds(60), .RequestDeadline = deadline});
  // Taken before the server can have accepted, so its deadline ends later.
  const auto start = std::chrono::steady_clock::now();
  int fd = testing::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  std::string half = "GET /.well-known/mta-sts.txt HTTP/1.1\r\nHost: exa";
  ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
  std::string answer;
  // The server must close the connection (end of file), not our 30 s limit.
  EXPECT_TRUE(testing::ReadToEOF(fd, answer));
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_GE(waited, deadline);
  EXPECT_THAT(answer, Not(HasSubstr("STSv1")));
}

TEST_F(WellKnownHTTP, TricklingClientIsCutOffAtTheDeadline) {
  StartServer(
      {.IOTimeout = std::chrono::seconds(60), .RequestDeadline = std::chrono::milliseconds(300)});
  int fd = testing::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const std::string start = "GET /.well-known/mta-sts.txt HTTP/1.1\r\nHost: example.test\r\n";
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  // One byte of an endless header whenever the server has been quiet for
  // 20 ms, far within the read time-out; at most 30 s of it.
  const std::string header = "X-Slow: a\r\n";
  bool ended = false;
  for (size_t i = 0; i < 1500 && !ended; ++i) {
    if (::send(fd, &header[i % header.size()], 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{fd, POLLIN, 0};
    ended = ::poll(&p, 1, 20) > 0;
  }
  // The server gave up on the request (it may say so) and closed, with a
  // reset when trickled bytes were left unread; not our 30 s read limit.
  std::string answer;
  const bool closed = testing::ReadToEOF(fd, answer) || errno == ECONNRESET;
  EXPECT_TRUE(ended);
  EXPECT_TRUE(closed) << std::strerror(errno);
  ::close(fd);
  EXPECT_THAT(answer, Not(HasSubstr("STSv1")));
  EXPECT_THAT(answer, Not(HasSubstr("200 OK")));
}

// A request larger than the cap is not read to its end, however many small
// header lines make it up.
TEST_F(WellKnownHTTP, OversizedRequestIsRefused) {
  std::string request = "GET /.well-known/mta-sts.txt HTTP/1.1\r\nHost: x\r\n";
  while (request.size() < 200 * 1024) request += "X-Pad: " + std::string(90, 'p') + "\r\n";
  request += "Connection: close\r\n\r\n";
  EXPECT_THAT(testing::RawHTTP(port_, request), Not(HasSubstr("STSv1")));
  // The same request within the cap is answered.
  EXPECT_THAT(
      testing::RawHTTP(port_, request.substr(0, request.rfind("\r\n", 8 * 1024) + 2) + "\r\n"),
      HasSubstr("STSv1"));
}

// 300 slow connections from one address hold only its share of the
// listener: the rest are closed at once, and other addresses are served.
TEST_F(WellKnownHTTP, OneAddressHoldsAtMostItsShare) {
  // Held connections stay held for the whole test.
  StartServer({.IOTimeout = std::chrono::seconds(60), .RequestDeadline = std::chrono::seconds(60)});
  std::vector<int> slow;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{slow};
  const std::string part = "GET /.well-known/mta-sts.txt HTTP/1.1\r\nHost: exa";
  for (int i = 0; i < 300; ++i) {
    int fd = testing::ConnectLoopback(port_);
    ASSERT_GE(fd, 0) << i;
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // Accepted after all of them, and answered while they are held.
  EXPECT_THAT(get("/.well-known/mta-sts.txt", "x", "127.0.0.2"), HasSubstr("STSv1"));

  // All but 8 are closed by the server (waiting 20 s at most for that);
  // those 8 stay open.
  std::vector<int> open = slow;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open.size() > 8 && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> polled;
    for (int fd : open) polled.push_back({fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    std::vector<int> still;
    for (const pollfd& p : polled) {
      if (!testing::ClosedWithin(p.fd, std::chrono::milliseconds(0))) still.push_back(p.fd);
    }
    open = std::move(still);
  }
  ASSERT_EQ(open.size(), 8u);
  for (int fd : open) EXPECT_FALSE(testing::ClosedWithin(fd, std::chrono::milliseconds(0)));
  const std::vector<int> held = open;

  // The address is still at its share: its next connection is closed unanswered.
  EXPECT_EQ(get("/.well-known/mta-sts.txt", "x"), "");

  // Once the held ones end (the clients stop sending), the address is served again.
  for (int fd : held) {
    ::shutdown(fd, SHUT_WR);
    std::string rest;
    EXPECT_TRUE(testing::ReadToEOF(fd, rest));
  }
  EXPECT_THAT(get("/.well-known/mta-sts.txt", "x"), HasSubstr("STSv1"));
}

// A failing accept ends serving with a line that says why.
TEST(ChallengeServerStop, LogsTheCause) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto listener = std::make_unique<net::Listener>(
      base::Fd(fd), base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), "127.0.0.1:0");

  testing::StderrPipe log;
  auto srv = ChallengeServer::Start(std::move(listener), wellKnownMux({"mail.example.test"}, {}));
  ASSERT_TRUE(srv) << srv.error().Message();
  // Something that is no socket takes the listener's place: accept fails.
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ::dup2(null, fd);
  ::close(null);
  // A poll already waiting still watches the socket: a client wakes it.
  ::close(testing::ConnectLoopback(ntohs(addr.sin_port)));
  const std::string line =
      "[mailtls] challenge server stopped: accept: Socket operation on non-socket\n";
  EXPECT_THAT(log.AwaitText(line, std::chrono::milliseconds(10000)), HasSubstr(line));
  (*srv)->Shutdown(std::chrono::seconds(0));
}

TEST_F(WellKnownHTTP, ShutdownEndsServing) {
  server_->Shutdown(std::chrono::seconds(5));
  EXPECT_EQ(testing::ConnectLoopback(port_), -1);
}

}  // namespace
}  // namespace mailtls
