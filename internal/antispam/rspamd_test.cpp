// The scanner against a small local HTTP server: request shape, reply
// decoding and every fail-open path.
#include "internal/antispam/rspamd.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/antispam/test_http_server.h"
#include "internal/base/log_for_test.h"

namespace antispam {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Must equal the prefix failOpenText logs, because fail-open lines are counted by searching for
// it.
constexpr std::string_view kFailOpenTag = "[antispam] scanner fail-open: ";

// The log lines written while scanning, and the verdict.
struct Observed {
  Verdict verdict;
  std::string log;
  // The number of times the fail-open tag occurs in log.
  int fail_open_lines = 0;
};

Observed ScanLogged(const RspamdScanner& scanner, std::string_view message,
                    const base::Context& ctx = base::Context::Background()) {
  // The sink is installed before the scan and read after it, so log holds only what this scan
  // wrote.
  base::testutil::RecordingLogSink logs;
  Observed seen;
  seen.verdict = scanner.Scan(ctx, message);
  seen.log = logs.Text();
  // Each search resumes one byte past the previous hit, so every occurrence is counted exactly
  // once.
  for (size_t at = seen.log.find(kFailOpenTag); at != std::string::npos;
       at = seen.log.find(kFailOpenTag, at + 1)) {
    ++seen.fail_open_lines;
  }
  return seen;
}

// An empty password means Scan sends no Password header.
RspamdScanner ScannerFor(std::string url, std::string password = "") {
  RspamdScanner scanner;
  scanner.URL = std::move(url);
  scanner.Password = std::move(password);
  return scanner;
}

TEST(RspamdScanTest, PostsMessageToCheckv2WithHeaders) {
  TestHTTPServer server(TestHTTPServer::Reply(200, R"({"action":"no action","score":0.5})"));
  // The explicit length keeps the bytes after the embedded NUL, where a plain C-string constructor
  // would stop. This checks the body is posted byte for byte.
  const std::string message("From: a@example.org\r\n\r\nbody with a \0 byte\r\n", 41);

  // The trailing slash is dropped before "/checkv2" is appended, so both scanners hit the same
  // target.
  const Verdict with_slash =
      ScannerFor(server.URL() + "/", "pw").Scan(base::Context::Background(), message);
  const Verdict without = ScannerFor(server.URL()).Scan(base::Context::Background(), message);
  EXPECT_EQ(ActionText(with_slash.Action), "accept");
  EXPECT_EQ(with_slash.Score, 0.5);
  EXPECT_EQ(with_slash.Reason, "");
  EXPECT_EQ(ActionText(without.Action), "accept");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/checkv2");
    EXPECT_EQ(r.headers.at("content-type"), "text/plain");
    EXPECT_EQ(r.body, message);
  }
  // The Password header is sent only when a password is configured.
  EXPECT_EQ(requests[0].headers.at("password"), "pw");
  EXPECT_EQ(requests[1].headers.count("password"), 0u);
}

TEST(RspamdScanTest, BasePathKeepsItsPrefix) {
  TestHTTPServer server(TestHTTPServer::Reply(200, "{}"));
  // Only one trailing slash is removed and the base path is kept: "/rspamd/" becomes
  // "/rspamd/checkv2".
  ScannerFor(server.URL() + "/rspamd/").Scan(base::Context::Background(), "x");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/rspamd/checkv2");
}

struct ReplyCase {
  std::string name;
  std::string body;
  std::string action;
  double score;
  std::string reason;  // for fail-open rows, the start of it
  // When true, the verdict must be a logged fail-open.
  bool fails_open;
};

// Makes gtest print the row's name instead of the struct's bytes when a row fails.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class RspamdReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(RspamdReplyTest, BecomesVerdict) {
  const ReplyCase& c = GetParam();
  TestHTTPServer server(TestHTTPServer::Reply(200, c.body));
  const Observed seen = ScanLogged(ScannerFor(server.URL()), "msg");
  EXPECT_EQ(ActionText(seen.verdict.Action), c.action);
  EXPECT_EQ(seen.verdict.Score, c.score);
  // A fail-open row must log exactly one line, and that line carries the verdict's full reason.
  if (c.fails_open) {
    EXPECT_TRUE(seen.verdict.Reason.starts_with(c.reason)) << seen.verdict.Reason;
    EXPECT_EQ(seen.fail_open_lines, 1) << seen.log;
    EXPECT_NE(seen.log.find(std::string(kFailOpenTag) + seen.verdict.Reason + "\n"),
              std::string::npos)
        << seen.log;
  } else {
    EXPECT_EQ(seen.verdict.Reason, c.reason);
    // A decoded verdict writes nothing to the log.
    EXPECT_EQ(seen.log, "");
  }
}

// The action is trimmed and lower-cased. The score may be a number or {"total": n}. Empty or null
// members give accept with score 0. Any action other than "no action" or "reject" quarantines. A
// wrong type, non-JSON, a truncated body or an array fails open with score 0. The last argument
// names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Replies, RspamdReplyTest,
    testing::Values(
        ReplyCase{"NoAction", R"({"action":"no action","score":1.5})", "accept", 1.5, "", false},
        ReplyCase{"NoActionAnyCase", R"({"action":"  No Action ","score":{"total":2}})", "accept",
                  2, "", false},
        ReplyCase{"EmptyObject", "{}", "accept", 0, "", false},
        ReplyCase{"NullMembers", R"({"action":null,"score":null})", "accept", 0, "", false},
        ReplyCase{"RejectAnyCase", R"({"action":"ReJeCt","score":{"total":17.25}})", "reject",
                  17.25, "rspamd action=reject", false},
        ReplyCase{"Greylist", R"({"action":"greylist","score":4})", "quarantine", 4,
                  "rspamd action=greylist", false},
        ReplyCase{"AddHeader", R"({"action":"Add Header","score":7,"symbols":{}})", "quarantine", 7,
                  "rspamd action=add header", false},
        ReplyCase{"ScoreString", R"({"action":"reject","score":"high"})", "accept", 0,
                  "rspamd bad JSON: ", true},
        ReplyCase{"TotalString", R"({"action":"reject","score":{"total":"9"}})", "accept", 0,
                  "rspamd bad JSON: ", true},
        ReplyCase{"ActionNumber", R"({"action":5})", "accept", 0, "rspamd bad JSON: ", true},
        ReplyCase{"NotJSON", "<html>oops</html>", "accept", 0, "rspamd bad JSON: ", true},
        ReplyCase{"Truncated", R"({"action":"reject")", "accept", 0, "rspamd bad JSON: ", true},
        ReplyCase{"Array", "[1,2]", "accept", 0, "rspamd bad JSON: ", true}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// A non-200 status fails open even though the body says reject, and the body is never decoded.
TEST(RspamdFailOpenTest, ServerError) {
  TestHTTPServer server(TestHTTPServer::Reply(500, R"({"action":"reject"})"));
  const Observed seen = ScanLogged(ScannerFor(server.URL()), "msg");
  EXPECT_EQ(ActionText(seen.verdict.Action), "accept");
  EXPECT_EQ(seen.verdict.Score, 0);
  EXPECT_EQ(seen.verdict.Reason, "rspamd status 500");
  EXPECT_EQ(seen.fail_open_lines, 1);
  EXPECT_TRUE(seen.log.ends_with("[antispam] scanner fail-open: rspamd status 500\n")) << seen.log;
}

TEST(RspamdFailOpenTest, ScannerTimeout) {
  // The server built with std::nullopt is used as one that never replies, so only the deadline
  // ends the scan.
  TestHTTPServer server(std::nullopt);
  RspamdScanner scanner = ScannerFor(server.URL());
  scanner.Timeout = milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  const Observed seen = ScanLogged(scanner, "msg");
  // Finishing well under the ten-second default shows the 200 ms Timeout ended the scan.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_EQ(ActionText(seen.verdict.Action), "accept");
  // The reason is "rspamd unreachable: " followed by http_client's wrapped error, which starts
  // with the quoted endpoint.
  EXPECT_TRUE(seen.verdict.Reason.starts_with("rspamd unreachable: Post \"" + server.URL() +
                                              "/checkv2\": "))
      << seen.verdict.Reason;
  EXPECT_NE(seen.verdict.Reason.find("timed out"), std::string::npos) << seen.verdict.Reason;
  EXPECT_EQ(seen.fail_open_lines, 1);
}

// Timeout is zero, so the ten-second default applies, but it is nested under the caller's 200 ms
// deadline, which expires first.
TEST(RspamdFailOpenTest, CallerDeadlineBeatsDefaultTimeout) {
  TestHTTPServer server(std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  const Observed seen = ScanLogged(ScannerFor(server.URL()), "msg",
                                   base::Context::Background().WithTimeout(milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(seen.verdict.Reason.starts_with("rspamd unreachable: ")) << seen.verdict.Reason;
}

TEST(RspamdFailOpenTest, OversizedReplyIsRefusedNotRead) {
  // A valid verdict padded past the cap: read whole, it would say "reject".
  const std::string padded =
      R"({"action":"reject","score":20,"pad":")" + std::string(kMaxResponseBody, 'x') + R"("})";
  TestHTTPServer server(TestHTTPServer::Reply(200, padded));
  const Observed seen = ScanLogged(ScannerFor(server.URL()), "msg");
  EXPECT_EQ(ActionText(seen.verdict.Action), "accept");
  EXPECT_TRUE(seen.verdict.Reason.ends_with("response body larger than 1048576 bytes"))
      << seen.verdict.Reason;
  EXPECT_EQ(seen.fail_open_lines, 1);
}

TEST(RspamdFailOpenTest, StoppedContext) {
  TestHTTPServer server(TestHTTPServer::Reply(200, "{}"));
  std::stop_source stop;
  // The token is stopped before the scan, so no request reaches the server.
  stop.request_stop();
  const Observed seen = ScanLogged(ScannerFor(server.URL()), "msg",
                                   base::Context::Background().WithStopToken(stop.get_token()));
  EXPECT_TRUE(seen.verdict.Reason.ends_with(": context canceled")) << seen.verdict.Reason;
  EXPECT_TRUE(server.Requests().empty());
}

TEST(RspamdFailOpenTest, UnreachablePort) {
  // Used as a port where connections are refused.
  RefusingPort closed;
  const Observed seen =
      ScanLogged(ScannerFor(fmt::format("http://127.0.0.1:{}", closed.port())), "msg");
  EXPECT_EQ(ActionText(seen.verdict.Action), "accept");
  EXPECT_TRUE(seen.verdict.Reason.starts_with("rspamd unreachable: Post ")) << seen.verdict.Reason;
  EXPECT_EQ(seen.fail_open_lines, 1);
}

TEST(RspamdFailOpenTest, RequestCannotBeBuilt) {
  // Each URL fails http::ValidateURL once "/checkv2" is appended: no scheme, an ftp scheme, an
  // unclosed bracket, and a leading space. The URL is trimmed only for the emptiness check, so the
  // space stays.
  for (const std::string url : {"not a url", "ftp://127.0.0.1/", "http://[::1", " http://h"}) {
    const Observed seen = ScanLogged(ScannerFor(url), "msg");
    EXPECT_EQ(ActionText(seen.verdict.Action), "accept");
    EXPECT_TRUE(seen.verdict.Reason.starts_with("request build: "))
        << url << ": " << seen.verdict.Reason;
    EXPECT_EQ(seen.fail_open_lines, 1);
  }
}

TEST(RspamdFailOpenTest, PasswordWithLineBreakIsNotSent) {
  TestHTTPServer server(TestHTTPServer::Reply(200, "{}"));
  // The CR/LF check fails before any request is built, and the password never reaches the log.
  const Observed seen = ScanLogged(ScannerFor(server.URL(), "hunter2\r\nX-Injected: yes"), "msg");
  EXPECT_EQ(seen.verdict.Reason, "request build: invalid value for header \"Password\"");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(seen.log.find("hunter2"), std::string::npos);
}

TEST(RspamdScanTest, DisabledWithoutURL) {
  // A URL of only whitespace disables the scanner without a log line.
  const Observed seen = ScanLogged(ScannerFor(" \t"), "msg");
  EXPECT_EQ(ActionText(seen.verdict.Action), "accept");
  EXPECT_EQ(seen.verdict.Score, 0);
  EXPECT_EQ(seen.verdict.Reason, "scanner disabled");
  EXPECT_EQ(seen.log, "");
}

TEST(RspamdScanTest, PasswordNeverLoggedOrReturned) {
  const std::string password = "s3cret-rspamd-pw";
  // This server's error body contains the password; the reason carries only the status, so the
  // body never reaches the log or the reason.
  TestHTTPServer error(TestHTTPServer::Reply(500, password));
  TestHTTPServer bad_json(TestHTTPServer::Reply(200, "{\"x\":"));
  TestHTTPServer silent(std::nullopt);
  RefusingPort closed;
  // One URL for each fail-open path after the request is built: bad status, bad JSON, no reply and
  // refused connection.
  for (const std::string& url : {error.URL(), bad_json.URL(), silent.URL(),
                                 fmt::format("http://127.0.0.1:{}", closed.port())}) {
    RspamdScanner scanner = ScannerFor(url, password);
    // Keeps the silent server's case short.
    scanner.Timeout = milliseconds(200);
    const Observed seen = ScanLogged(scanner, "msg");
    EXPECT_EQ(seen.fail_open_lines, 1) << url;
    EXPECT_EQ(seen.log.find(password), std::string::npos) << seen.log;
    EXPECT_EQ(seen.verdict.Reason.find(password), std::string::npos) << seen.verdict.Reason;
  }
}

}  // namespace
}  // namespace antispam
