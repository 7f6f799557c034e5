// Python's smtplib, a client nobody here wrote, delivers a message to the
// MX server over STARTTLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/base/subprocess_for_test.h"
#include "internal/base/text.h"
#include "internal/mx/server_fixture_for_test.h"

namespace mx {
namespace {

using ::testing::ElementsAre;
using testing::MXServerTest;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The test skips itself when this interpreter is missing or not executable, instead of failing.
constexpr char kPython[] = "/usr/bin/python3";

// The script prints one line per command: the command's name, the reply code and the first line of
// the reply text, so the test can compare the whole dialogue. Of the three recipients only the
// first is hosted and known. The body line starts with a dot, which smtplib dot-stuffs on the wire
// and the server must unstuff.
constexpr char kScript[] = R"PY(
import smtplib, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=cafile)
s = smtplib.SMTP("127.0.0.1", port, local_hostname="py.client.test", timeout=20)
def show(name, reply):
    print(name, reply[0], reply[1].decode(errors="replace").splitlines()[0])
show("ehlo", s.ehlo())
show("starttls", s.starttls(context=ctx))
show("ehlo2", s.ehlo())
print("auth-offered", s.has_extn("auth"))
show("mail", s.mail("Sender@Example.ORG"))
show("rcpt", s.rcpt("BOB@local.test"))
show("rcpt", s.rcpt("nobody@local.test"))
show("rcpt", s.rcpt("someone@elsewhere.test"))
show("data", s.data(b"From: Sender <sender@example.org>\r\nSubject: from python\r\n\r\n.starts with a dot\r\n"))
show("quit", s.quit())
)PY";

TEST_F(MXServerTest, PythonSmtplibDeliversOverSTARTTLS) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  Start();
  const std::string ca = dir_.Path() + "/ca.pem";
  const std::string script = dir_.Path() + "/client.py";
  std::ofstream(ca) << ca_pem_;
  std::ofstream(script) << kScript;
  // The port is whatever follows the last colon of the listening address.
  const std::string port = addr_.substr(addr_.rfind(':') + 1);

  auto run = base::testutil::RunProgram({kPython, script, port, ca}, "", std::chrono::seconds(60));
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  // Standard error is appended only to explain a failure; the expected lines are taken from
  // standard output alone.
  const std::string output = run->out + run->err;
  EXPECT_EQ(run->exitCode, 0) << output;
  std::vector<std::string> lines;
  for (const std::string& line : base::Split(run->out, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  // AUTH is not offered after STARTTLS either. The two refused recipients do not stop the message
  // from reaching the one that was accepted.
  EXPECT_THAT(lines,
              ElementsAre("ehlo 250 mx.local.test Hello py.client.test",
                          "starttls 220 2.0.0 Ready to start TLS",
                          "ehlo2 250 mx.local.test Hello py.client.test", "auth-offered False",
                          "mail 250 2.0.0 Roger, accepting mail from <Sender@Example.ORG>",
                          "rcpt 250 2.0.0 I'll make sure <BOB@local.test> gets this",
                          "rcpt 550 5.1.1 unknown recipient nobody@local.test",
                          "rcpt 550 5.1.2 domain elsewhere.test is not local",
                          "data 250 2.0.0 OK: queued", "quit 221 2.0.0 Bye"))
      << output;

  // Exactly one copy is stored, with the Authentication-Results field in front and the leading dot
  // of the body restored.
  auto inbox = BobInbox();
  ASSERT_THAT(inbox, SizeIs(1));
  EXPECT_THAT(inbox[0], StartsWith("Authentication-Results: mx.local.test; "));
  EXPECT_THAT(inbox[0], ::testing::EndsWith("\r\n\r\n.starts with a dot\r\n"));
  // The record keeps the sender lower-cased, as Mail stored it, but the recipient as the client
  // spelled it; HeaderFrom holds only the author's domain.
  auto records = db_->Records();
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].PeerTLS, "tls");
  EXPECT_EQ(records[0].HELO, "py.client.test");
  EXPECT_EQ(records[0].EnvFrom, "sender@example.org");
  EXPECT_EQ(records[0].EnvTo, "BOB@local.test");
  EXPECT_EQ(records[0].HeaderFrom, "example.org");
}

}  // namespace
}  // namespace mx
