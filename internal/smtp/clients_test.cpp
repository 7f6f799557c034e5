// Clients nobody here wrote, against both submission listeners: Python's
// smtplib (STARTTLS with LOGIN, implicit TLS with PLAIN) and swaks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/base/subprocess_for_test.h"
#include "internal/base/text.h"
#include "internal/smtp/server_fixture_for_test.h"

namespace smtp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ServerTest;
using ::testing::SizeIs;

// The script prints one labelled line per step so the test can compare stdout line by line. The
// first session uses the STARTTLS port and checks that AUTH is advertised only after TLS. The
// second uses the implicit-TLS port. smtplib's sendmail returns a dict of refused recipients, so
// "{}" means every recipient was accepted.
constexpr char kScript[] = R"PY(
import smtplib, ssl, sys
plain_port, tls_port, cafile = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context(cafile=cafile)
msg = b"From: alice@local.test\r\nSubject: from python\r\n\r\nhello\r\n"

s = smtplib.SMTP("127.0.0.1", plain_port, local_hostname="py.client.test", timeout=20)
s.ehlo()
print("auth before tls", s.has_extn("auth"))
s.starttls(context=ctx)
s.ehlo()
print("auth after tls", s.esmtp_features["auth"].strip())
s.user, s.password = "alice@local.test", "secret"
print("login", s.auth("LOGIN", s.auth_login, initial_response_ok=False)[0])
print("refused", s.sendmail("alice@local.test", ["bob@local.test", "carol@remote.test"], msg))
s.quit()

s = smtplib.SMTP_SSL("127.0.0.1", tls_port, context=ctx, timeout=20)
s.ehlo("py.client.test")
s.user, s.password = "bob@local.test", "secret"
print("plain", s.auth("PLAIN", s.auth_plain)[0])
print("refused", s.sendmail("bob@local.test", ["Alice@Local.Test"], msg.replace(b"alice", b"bob")))
s.quit()
)PY";

// Empty pieces are dropped, so the newline after the last print adds no element that would break
// ElementsAre.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : base::Split(text, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string Port(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

TEST_F(ServerTest, PythonSmtplibOnBothPorts) {
  const std::string python(base::testutil::kSystemPython);
  // The test is skipped rather than failed on hosts without this interpreter.
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << python << " is not installed";
  // The CA file lets the script verify the server's certificate through
  // create_default_context(cafile=...).
  const std::string ca = dir_.Path() + "/ca.pem", script = dir_.Path() + "/client.py";
  std::ofstream(ca) << ca_pem_;
  std::ofstream(script) << kScript;
  // The 60-second limit is above the 20-second socket timeouts the script sets on each connection.
  auto run = base::testutil::RunProgram(
      {python, script, Port(plain_addr_), Port(implicit_addr_), ca}, "", std::chrono::seconds(60));
  // An empty result stops the test here, since the run-> accesses below need a value.
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  // "PLAIN LOGIN" is the server's AUTH advertisement after strip(), so the order of mechanisms
  // matters here.
  EXPECT_THAT(Lines(run->out), ElementsAre("auth before tls False", "auth after tls PLAIN LOGIN",
                                           "login 235", "refused {}", "plain 235", "refused {}"))
      << run->err;

  EXPECT_THAT(Inbox("local.test", "bob"), ElementsAre(HasSubstr("Subject: from python")));
  EXPECT_THAT(Inbox("Local.test", "Alice"), ElementsAre(HasSubstr("Subject: from python")));
  auto calls = queue_->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].from, "alice@local.test");
  EXPECT_THAT(calls[0].to, ElementsAre("carol@remote.test"));
}

TEST_F(ServerTest, SwaksOnBothPorts) {
  const std::string swaks = "/usr/bin/swaks";
  if (::access(swaks.c_str(), X_OK) != 0) GTEST_SKIP() << swaks << " is not installed";
  // Each case pairs a port with swaks's matching TLS mode and an auth mechanism. The distinct
  // subjects tell the two deliveries apart in bob's inbox.
  struct Case {
    std::string port, tls, mechanism, subject;
  } cases[] = {
      {Port(plain_addr_), "--tls", "LOGIN", "swaks starttls"},
      {Port(implicit_addr_), "--tls-on-connect", "PLAIN", "swaks implicit"},
  };
  for (const auto& item : cases) {
    auto run = base::testutil::RunProgram({swaks,
                                           "--server",
                                           "127.0.0.1",
                                           "--port",
                                           item.port,
                                           item.tls,
                                           "--auth",
                                           item.mechanism,
                                           "--auth-user",
                                           "alice@local.test",
                                           "--auth-password",
                                           "secret",
                                           "--from",
                                           "alice@local.test",
                                           "--to",
                                           "bob@local.test",
                                           "--helo",
                                           "swaks.test",
                                           "--header",
                                           "Subject: " + item.subject,
                                           "--timeout",
                                           "20"},
                                          "", std::chrono::seconds(60));
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
    // swaks echoes the server's replies on stdout, so the exact reply texts can be matched.
    EXPECT_THAT(run->out, HasSubstr("235 2.0.0 Authentication succeeded")) << item.subject;
    EXPECT_THAT(run->out, HasSubstr("250 2.0.0 OK: queued")) << item.subject;
  }
  auto inbox = Inbox("local.test", "bob");
  ASSERT_THAT(inbox, SizeIs(2));
  // Concatenating the two messages checks both subjects whatever order ListMessages returns them
  // in.
  EXPECT_THAT(inbox[0] + inbox[1], HasSubstr("Subject: swaks starttls"));
  EXPECT_THAT(inbox[0] + inbox[1], HasSubstr("Subject: swaks implicit"));
}

}  // namespace
}  // namespace smtp
