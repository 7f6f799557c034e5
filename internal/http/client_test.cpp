// The client against small servers on 127.0.0.1: what it sends, what it
// reads, and every way a request ends without a response.
#include "internal/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/http/testing_for_test.h"

namespace http {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// An httplib server on an ephemeral loopback port for the life of the
// object. Handlers may wait for Release(), which the destructor also calls.
class LocalServer {
 public:
  explicit LocalServer(std::function<void(httplib::Server&)> routes) {
    routes(server_);
    // A port of zero or less skips the wait below.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Waiting for is_running keeps a test's first request from arriving before the listen loop has
    // started.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) std::this_thread::yield();
  }
  // Release comes first so that handlers blocked in Hold return, which lets stop finish and the
  // thread join.
  ~LocalServer() {
    Release();
    server_.stop();
    thread_.join();
  }

  std::string URL(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  // Records that a request arrived and holds it until Release.
  void Hold() {
    std::unique_lock lock(mu_);
    ++arrived_;
    // Wakes AwaitArrival before this handler thread blocks on released_.
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void AwaitArrival() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return arrived_ > 0; });
  }
  int Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool released_ = false;
};

base::Context WithTimeout(milliseconds limit) {
  return base::Context::Background().WithTimeout(limit);
}

const auto kTenSeconds = std::chrono::seconds(10);

TEST(ClientRequest, SendsMethodHeadersAndBody) {
  std::mutex mu;
  std::vector<httplib::Request> seen;
  // Handlers run on the server's threads, so each request is copied into seen under mu.
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    // Two Link headers check that repeats survive in order and that Header returns the last one.
    res.set_header("Link", "<a>;rel=up");
    res.set_header("Link", "<b>;rel=index");
    res.set_header("Replay-Nonce", "n1");
    res.status = 201;
    res.set_content("answer", "text/plain");
  };
  LocalServer server([&](httplib::Server& s) {
    s.Get("/get", record);
    s.Post("/post", record);
  });
  Client client({.UserAgent = "lumend-test/1"});
  // The embedded zero byte checks that the POST body is sent by its size and not as a C string.
  const std::string body("a\0b", 3);
  struct Case {
    std::string method, path;
    std::string_view body;
    std::string wantBody;
  } cases[] = {
      {"GET", "/get", {}, "answer"},
      {"HEAD", "/get", {}, ""},
      {"POST", "/post", body, "answer"},
  };
  // The HEAD case expects an empty body but still checks the status and the headers.
  for (const auto& c : cases) {
    Request req{.Method = c.method,
                .URL = server.URL(c.path),
                .Headers = {{"Content-Type", "text/x-test"}, {"X-Extra", "1"}, {"Expect", ""}},
                .Body = c.body};
    auto r = client.Do(WithTimeout(kTenSeconds), req);
    ASSERT_TRUE(r) << c.method << ": " << r.error().Message();
    EXPECT_EQ(r->Status, 201) << c.method;
    EXPECT_EQ(r->Body, c.wantBody) << c.method;
    // Looks up in upper case a header stored in lower case.
    EXPECT_EQ(r->Header("REPLAY-NONCE"), "n1") << c.method;
    EXPECT_EQ(r->Header("link"), "<b>;rel=index") << c.method;  // the last one
    HeaderList links;
    for (const auto& h : r->Headers) {
      if (h.first == "link") links.push_back(h);
    }
    EXPECT_EQ(links, (HeaderList{{"link", "<a>;rel=up"}, {"link", "<b>;rel=index"}}));
    EXPECT_EQ(r->Header("absent"), "");
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].get_header_value("User-Agent"), "lumend-test/1");
    EXPECT_EQ(seen[i].get_header_value("X-Extra"), "1");
    EXPECT_FALSE(seen[i].has_header("Expect"));
  }
  // Only the POST case, the third, carries a body.
  EXPECT_EQ(seen[2].body, body);
  EXPECT_EQ(seen[2].get_header_value("Content-Type"), "text/x-test");
}

TEST(ClientRequest, UnknownMethodIsRefusedUnsent) {
  LocalServer server(
      [](httplib::Server& s) { s.Put("/", [](const httplib::Request&, httplib::Response&) {}); });
  // A PUT route exists, so the failure can only come from the client's method check and not from a
  // missing route.
  auto r = Client().Do(WithTimeout(kTenSeconds), {.Method = "PUT", .URL = server.URL("/")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument));
  EXPECT_EQ(r.error().Message(), "unsupported method \"PUT\"");
}

// The body is read up to the cap and refused past it, however valid it is.
TEST(ClientLimits, BodyPastTheCapIsRefused) {
  const size_t cap = 64 * 1024;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/at", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(cap, 'x'), "text/plain");
    });
    s.Get("/past", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(cap + 1, 'x'), "text/plain");
    });
    s.Get("/default", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kDefaultMaxResponseBytes + 1, 'x'), "text/plain");
    });
  });
  Client client;
  // Exactly cap bytes must pass and cap plus one must fail, which pins the boundary at the
  // comparison in onBody.
  auto at =
      client.Do(WithTimeout(kTenSeconds), {.URL = server.URL("/at"), .MaxResponseBytes = cap});
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->Body.size(), cap);

  auto past =
      client.Do(WithTimeout(kTenSeconds), {.URL = server.URL("/past"), .MaxResponseBytes = cap});
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(base::ErrorKind::kLimitExceeded));
  EXPECT_EQ(past.error().Message(), "response body larger than 65536 bytes");

  // No MaxResponseBytes is given, so the default applies: 1048577 bytes fail, with 1048576 in the
  // message.
  auto byDefault = client.Do(WithTimeout(kTenSeconds), {.URL = server.URL("/default")});
  ASSERT_FALSE(byDefault);
  EXPECT_EQ(byDefault.error().Message(), "response body larger than 1048576 bytes");
}

TEST(ClientDeadline, ServerThatNeverAnswersTimesOut) {
  LocalServer server([&](httplib::Server& s) {
    // The handler blocks until the server's destructor releases it, so only the 200 ms deadline
    // can end the request.
    s.Get("/", [&](const httplib::Request&, httplib::Response&) { server.Hold(); });
  });
  auto r = Client().Do(WithTimeout(milliseconds(200)), {.URL = server.URL("/")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kTimeout));
  EXPECT_THAT(r.error().Message(), HasSubstr("timed out"));
}

TEST(ClientDeadline, StopTokenEndsARequestUnderWay) {
  LocalServer server([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request&, httplib::Response&) { server.Hold(); });
  });
  std::stop_source stop;
  // Do runs on another thread because it blocks until the stop fires.
  auto pending = std::async(std::launch::async, [&] {
    return Client().Do(base::Context::Background().WithStopToken(stop.get_token()),
                       {.URL = server.URL("/")});
  });
  // Stopping only after the request reached the server tests cancellation mid-transfer rather than
  // the context check at the start of Do.
  server.AwaitArrival();
  stop.request_stop();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled));
  // A cancel from the progress callback reports base::Canceled(), which carries this message.
  EXPECT_EQ(r.error().Message(), "context canceled");
}

TEST(ClientDeadline, FinishedContextSendsNothing) {
  LocalServer server([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request&, httplib::Response&) { server.Hold(); });
  });
  std::stop_source stop;
  stop.request_stop();
  struct Case {
    base::Context ctx;
    base::ErrorKind kind;
    std::string message;
  } cases[] = {
      {base::Context::Background().WithStopToken(stop.get_token()), base::ErrorKind::kCanceled,
       "context canceled"},
      {base::Context::Background().WithDeadline(std::chrono::steady_clock::now()),
       base::ErrorKind::kTimeout, "context deadline exceeded"},
  };
  // Both contexts are finished before Do is called, so each fails with the context's own error.
  for (const auto& c : cases) {
    auto r = Client().Do(c.ctx, {.URL = server.URL("/")});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.kind)) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // No request arrived, which shows that the early return sends nothing.
  EXPECT_EQ(server.Arrived(), 0);
}

TEST(ClientRedirects, FollowedOnlyWhenAllowed) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/from",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", 302); });
    s.Get("/to", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("arrived", "text/plain");
    });
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  });
  Client client;
  // Without FollowRedirects, the 302 itself is the response.
  auto stay = client.Do(WithTimeout(kTenSeconds), {.URL = server.URL("/from")});
  ASSERT_TRUE(stay) << stay.error().Message();
  EXPECT_EQ(stay->Status, 302);
  EXPECT_EQ(stay->Header("Location"), "/to");

  auto follow =
      client.Do(WithTimeout(kTenSeconds), {.URL = server.URL("/from"), .FollowRedirects = true});
  ASSERT_TRUE(follow) << follow.error().Message();
  EXPECT_EQ(follow->Status, 200);
  EXPECT_EQ(follow->Body, "arrived");
  // The header set was cleared at the second status line.
  EXPECT_EQ(follow->Header("location"), "");  // the headers are the final response's

  // /loop redirects to itself and exceeds the five allowed redirects, and libcurl's message names
  // redirects.
  auto loop =
      client.Do(WithTimeout(kTenSeconds), {.URL = server.URL("/loop"), .FollowRedirects = true});
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().Message(), HasSubstr("redirects"));
}

TEST(ClientErrors, NoResponseIsAnError) {
  testing::RefusingPort closed;
  struct Case {
    std::string url, detail;
  } cases[] = {
      {fmt::format("http://127.0.0.1:{}/", closed.port()), "127.0.0.1"},
      {"ftp://127.0.0.1/", "ftp"},
      {"not a url", ""},
  };
  // Do does not call ValidateURL. The refused connection, the ftp scheme barred by the protocol
  // option and the unparsable URL all fail inside libcurl as kOther.
  for (const auto& c : cases) {
    auto r = Client().Do(WithTimeout(kTenSeconds), {.URL = c.url});
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kOther)) << c.url;
    // The unparsable URL has an empty detail, so this line is the only check on it.
    EXPECT_FALSE(r.error().Message().empty()) << c.url;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.detail)) << c.url;
  }
}

TEST(ValidateURL, OnlyAbsoluteHTTPAndHTTPS) {
  struct Case {
    std::string url, error;
  } cases[] = {
      {"http://127.0.0.1:11333/checkv2", ""},
      {"HTTPS://example.test/", ""},
      {"ftp://127.0.0.1/", "unsupported protocol scheme \"ftp\""},
      {"not a url", "parse \"not a url\": "},
      {"http://[::1", "parse \"http://[::1\": "},
      {" http://h", "parse \" http://h\": "},
  };
  // The expected errors are prefixes, because each parse failure ends with libcurl's own reason,
  // which the test does not pin.
  for (const auto& c : cases) {
    auto r = ValidateURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error)) << c.url;
    }
  }
}

}  // namespace
}  // namespace http
