// Python's smtplib, a client nobody here wrote, sends a message over
// STARTTLS to a server with the recording back end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/subprocess_for_test.h"
#include "internal/smtpd/harness_for_test.h"

namespace smtpd {
namespace {

// The test skips when this interpreter is not executable instead of failing, so hosts without
// Python still pass.
constexpr char kPython[] = "/usr/bin/python3";

// The script takes the port and the CA file as arguments and prints each step as its label, the
// reply code and the first line of the reply text, which the expectations below match in order.
// The body has a line that starts with a dot, which smtplib doubles on the wire and the server
// must undo.
constexpr char kScript[] = R"PY(
import smtplib, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=cafile)
s = smtplib.SMTP("127.0.0.1", port, local_hostname="py.client.test", timeout=20)
def show(name, reply):
    print(name, reply[0], reply[1].decode(errors="replace").splitlines()[0])
show("ehlo", s.ehlo())
print("starttls-offered", s.has_extn("starttls"))
show("starttls", s.starttls(context=ctx))
show("ehlo2", s.ehlo())
print("auth-offered", s.esmtp_features.get("auth", "").strip())
show("login", s.login("alice", "secret"))
show("mail", s.mail("sender@example.org"))
show("rcpt", s.rcpt("bob@local.test"))
show("rcpt", s.rcpt("unknown@fail.test"))
show("data", s.data(b"Subject: from python\r\n\r\n.starts with a dot\r\nend\r\n"))
show("quit", s.quit())
)PY";

TEST_F(SmtpdServerTest, PythonSmtplibSendsOverSTARTTLS) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  backend_.mechanisms = {"PLAIN", "LOGIN"};
  Start(DefaultOptions());
  // The process id in the name keeps test processes that run at once from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("smtpd-smtplib-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Each temporary stream is flushed and closed at the end of its statement, so both files are
  // complete before the script starts.
  std::ofstream(dir / "ca.pem") << ca_pem_;
  std::ofstream(dir / "client.py") << kScript;
  std::string port = addr_.substr(addr_.rfind(':') + 1);

  auto run = base::testutil::RunProgram(
      {kPython, (dir / "client.py").string(), port, (dir / "ca.pem").string()}, "",
      std::chrono::seconds(60));
  // The directory is removed before the assertion, because a failed ASSERT returns at once and
  // would leave it behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(run.has_value()) << run.error().Message();

  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  std::vector<std::string> lines;
  // Empty pieces, such as the one after the final newline, are dropped so only printed lines are
  // compared.
  for (const auto& line : base::Split(run->out, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  EXPECT_THAT(lines,
              testing::ElementsAre(
                  "ehlo 250 mx.test Hello py.client.test", "starttls-offered True",
                  "starttls 220 2.0.0 Ready to start TLS", "ehlo2 250 mx.test Hello py.client.test",
                  "auth-offered PLAIN LOGIN", "login 235 2.0.0 Authentication succeeded",
                  "mail 250 2.0.0 Roger, accepting mail from <sender@example.org>",
                  "rcpt 250 2.0.0 I'll make sure <bob@local.test> gets this",
                  "rcpt 550 5.1.1 unknown recipient unknown@fail.test", "data 250 2.0.0 OK: queued",
                  "quit 221 2.0.0 Bye"))
      << run->out << run->err;
  // The single stored message has one leading dot, showing the doubled dot was undone and the
  // rejected recipient did not stop delivery to the accepted one.
  EXPECT_THAT(backend_.log.Messages(),
              testing::ElementsAre("Subject: from python\r\n\r\n.starts with a dot\r\nend\r\n"));
  // Two NewSession events show the session is made anew after STARTTLS, once without TLS and once
  // with it; other events may appear too.
  EXPECT_THAT(backend_.log.Events(),
              testing::IsSupersetOf({"NewSession helo=py.client.test tls=no",
                                     "NewSession helo=py.client.test tls=yes", "Login alice"}));
}

}  // namespace
}  // namespace smtpd
