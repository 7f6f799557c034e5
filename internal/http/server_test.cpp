// The small HTTP server over real sockets: routing, the limits a listener
// open to the internet needs (request deadline, per-address and total
// caps), TLS, and shutdown.
#include "internal/http/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "internal/http/client.h"
#include "internal/http/testing_for_test.h"
#include "internal/net/address.h"
#include "internal/net/testcert.h"

namespace http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

ServerResponse Text(std::string body) { return ServerResponse{200, "text/plain", std::move(body)}; }

TEST(RouterTest, MethodAndPathPickTheRoute) {
  Router router;
  router.Handle("", "/doc", [](const ServerRequest&) { return Text("doc"); });
  router.Handle("", "/files/", [](const ServerRequest& r) { return Text("files " + r.Path); });
  router.Handle("", "/files/private/", [](const ServerRequest&) { return Text("private"); });
  router.Handle("POST", "/files/", [](const ServerRequest&) { return Text("upload"); });
  router.Handle("GET", "/only-get", [](const ServerRequest&) { return Text("got"); });
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/doc", 200, "doc"},
      {"POST", "/doc", 200, "doc"},                   // any method
      {"GET", "/doc/", 404, "404 page not found\n"},  // a plain pattern is its path alone
      {"GET", "/docs", 404, "404 page not found\n"},
      {"GET", "/files/a/b", 200, "files /files/a/b"},
      {"GET", "/files/", 200, "files /files/"},
      {"GET", "/files", 404, "404 page not found\n"},
      {"GET", "/files/private/x", 200, "private"},   // the longest pattern wins
      {"POST", "/files/a", 200, "upload"},           // the method's own route wins
      {"POST", "/files/private/x", 200, "private"},  // but not over a longer pattern
      {"GET", "/only-get", 200, "got"},
      {"HEAD", "/only-get", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    ServerResponse r = router.Serve({c.method, c.path, "example.test"});
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.Body, c.body) << c.method << " " << c.path;
  }
  EXPECT_EQ(router.Serve({"GET", "/", ""}).ContentType, "text/plain; charset=utf-8");
  router.SetFallback([](const ServerRequest& r) { return ServerResponse{410, "", r.Host}; });
  ServerResponse gone = router.Serve({"GET", "/nothing", "h.example.test"});
  EXPECT_EQ(gone.Status, 410);
  EXPECT_EQ(gone.Body, "h.example.test");
}

// A server with one route, "/doc", that answers with what it was asked.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }

  void StartServer(const ServerLimits& limits,
                   std::shared_ptr<const net::TLSServerConfig> tls = nullptr) {
    local_ = {};
    Router routes;
    routes.Handle("", "/doc", [](const ServerRequest& r) {
      return Text("served " + r.Method + " " + r.Path + " for " + r.Host + "\n");
    });
    auto local =
        testing::LocalServer::Start(std::move(routes), {.Limits = limits, .TLS = std::move(tls)});
    ASSERT_TRUE(local) << local.error().Message();
    local_ = std::move(*local);
    port_ = local_.port;
  }

  std::string get(const std::string& path, const std::string& host,
                  const char* from = "127.0.0.1") {
    return local_.Get(path, host, from);
  }

  testing::LocalServer local_;
  int port_ = 0;
};

TEST_F(ServerTest, AnswersThroughItsRoutes) {
  std::string answer = get("/doc?x=1", "example.test:80");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain\r\n"));
  EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nserved GET /doc for example.test:80\n"));
  EXPECT_THAT(get("/other", "example.test"), AllOf(StartsWith("HTTP/1.1 404 Not Found\r\n"),
                                                   HasSubstr("\r\n\r\n404 page not found\n")));
}

// The cap is the configured one, not a fixed size.
TEST_F(ServerTest, RequestCapIsConfigurable) {
  StartServer({.MaxRequestBytes = 1024});
  std::string answer = get("/doc", "example.test\r\nX-Pad: " + std::string(2048, 'x'));
  EXPECT_THAT(answer, Not(HasSubstr("served")));
  EXPECT_THAT(get("/doc", "example.test"), HasSubstr("served"));
}

// Over TLS the same routes answer, and a client that does not trust the
// certificate gets nothing.
TEST_F(ServerTest, ServesOverTLS) {
  auto tls = net::MakeTestTLS({"localhost"});
  ASSERT_TRUE(tls) << tls.error().Message();
  StartServer({}, tls->Server);
  const std::string url = fmt::format("https://localhost:{}/doc", port_);
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto trusted = Client({.RootsPEM = tls->CAPem}).Do(ctx, {.URL = url});
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->Status, 200);
  EXPECT_EQ(trusted->Body, fmt::format("served GET /doc for localhost:{}\n", port_));

  auto untrusted = Client().Do(ctx, {.URL = url});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().Is(base::ErrorKind::kOther));

  // Plain HTTP to the TLS port is not served.
  EXPECT_THAT(get("/doc", "localhost"), Not(HasSubstr("served")));
}

// A client that stalls in the TLS handshake is cut off at the request's
// deadline too.
TEST_F(ServerTest, StalledHandshakeIsCutOff) {
  auto tls = net::MakeTestTLS({"localhost"});
  ASSERT_TRUE(tls) << tls.error().Message();
  StartServer(
      {.IOTimeout = std::chrono::seconds(60), .RequestDeadline = std::chrono::milliseconds(300)},
      tls->Server);
  int fd = testing::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  std::string answer;
  // The server must close the connection (end of file), not our 30 s limit.
  EXPECT_TRUE(testing::ReadToEOF(fd, answer) || errno == ECONNRESET) << std::strerror(errno);
  ::close(fd);
}

// A request must arrive whole within its deadline, not merely each piece
// within the read time-out: a client that stops half-way, or one that
// trickles header lines for ever, is cut off then.
TEST_F(ServerTest, StalledClientIsCutOff) {
  const auto deadline = std::chrono::milliseconds(300);
  StartServer({.IOTimeout = std::chrono::seconds(60), .RequestDeadline = deadline});
  // Taken before the server can have accepted, so its deadline ends later.
  const auto start = std::chrono::steady_clock::now();
  int fd = testing::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  std::string half = "GET /doc HTTP/1.1\r\nHost: exa";
  ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
  std::string answer;
  // The server must close the connection (end of file), not our 30 s limit.
  EXPECT_TRUE(testing::ReadToEOF(fd, answer));
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_GE(waited, deadline);
  EXPECT_THAT(answer, Not(HasSubstr("served")));
}

TEST_F(ServerTest, TricklingClientIsCutOffAtTheDeadline) {
  StartServer(
      {.IOTimeout = std::chrono::seconds(60), .RequestDeadline = std::chrono::milliseconds(300)});
  int fd = testing::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const std::string start = "GET /doc HTTP/1.1\r\nHost: example.test\r\n";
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
  EXPECT_THAT(answer, Not(HasSubstr("served")));
  EXPECT_THAT(answer, Not(HasSubstr("200 OK")));
}

// A request larger than the cap is not read to its end, however many small
// header lines make it up.
TEST_F(ServerTest, OversizedRequestIsRefused) {
  std::string request = "GET /doc HTTP/1.1\r\nHost: x\r\n";
  while (request.size() < 200 * 1024) request += "X-Pad: " + std::string(90, 'p') + "\r\n";
  request += "Connection: close\r\n\r\n";
  EXPECT_THAT(testing::RawHTTP(port_, request), Not(HasSubstr("served")));
  // The same request within the cap is answered.
  EXPECT_THAT(
      testing::RawHTTP(port_, request.substr(0, request.rfind("\r\n", 8 * 1024) + 2) + "\r\n"),
      HasSubstr("served"));
}

// 300 slow connections from one address hold only its share of the
// listener: the rest are closed at once, and other addresses are served.
TEST_F(ServerTest, OneAddressHoldsAtMostItsShare) {
  // Held connections stay held for the whole test.
  StartServer({.IOTimeout = std::chrono::seconds(60), .RequestDeadline = std::chrono::seconds(60)});
  std::vector<int> slow;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{slow};
  const std::string part = "GET /doc HTTP/1.1\r\nHost: exa";
  for (int i = 0; i < 300; ++i) {
    int fd = testing::ConnectLoopback(port_);
    ASSERT_GE(fd, 0) << i;
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // Accepted after all of them, and answered while they are held.
  EXPECT_THAT(get("/doc", "x", "127.0.0.2"), HasSubstr("served"));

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
  EXPECT_EQ(get("/doc", "x"), "");

  // Once the held ones end (the clients stop sending), the address is served again.
  for (int fd : held) {
    ::shutdown(fd, SHUT_WR);
    std::string rest;
    EXPECT_TRUE(testing::ReadToEOF(fd, rest));
  }
  EXPECT_THAT(get("/doc", "x"), HasSubstr("served"));
}

// A failing accept ends serving with a line, under the server's name, that
// says why.
TEST(ServerStop, LogsTheCause) {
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
  auto srv = Server::Start(std::move(listener), Router(), {.Name = "[test] listener"});
  ASSERT_TRUE(srv) << srv.error().Message();
  // Something that is no socket takes the listener's place: accept fails.
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ::dup2(null, fd);
  ::close(null);
  // A poll already waiting still watches the socket: a client wakes it.
  ::close(testing::ConnectLoopback(ntohs(addr.sin_port)));
  const std::string line =
      "[test] listener server stopped: accept: Socket operation on non-socket\n";
  EXPECT_THAT(log.AwaitText(line, std::chrono::milliseconds(10000)), HasSubstr(line));
  (*srv)->Shutdown(std::chrono::seconds(0));
}

TEST_F(ServerTest, ShutdownEndsServing) {
  local_.server->Shutdown(std::chrono::seconds(5));
  EXPECT_EQ(testing::ConnectLoopback(port_), -1);
}

}  // namespace
}  // namespace http
