// Python's smtplib, a client nobody here wrote, sends a message over
// STARTTLS to a server with the recording back end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/smtpd/harness_for_test.h"

namespace smtpd {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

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

struct ChildResult {
  int exit_code = -1;
  std::string output;
};

// Runs a program with a deadline, collecting its standard output and error.
ChildResult RunWithDeadline(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  // Built before fork: the child of a threaded process may only make
  // async-signal-safe calls, so it must not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  ChildResult result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      result.output += "\n(killed at the deadline)";
      break;
    }
    char buffer[4096];
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

TEST_F(SmtpdServerTest, PythonSmtplibSendsOverSTARTTLS) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  backend_.mechanisms = {"PLAIN", "LOGIN"};
  Start(DefaultOptions());
  auto dir = std::filesystem::temp_directory_path() /
             ("smtpd-smtplib-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ca.pem") << ca_pem_;
  std::ofstream(dir / "client.py") << kScript;
  std::string port = addr_.substr(addr_.rfind(':') + 1);

  ChildResult run = RunWithDeadline(
      {kPython, (dir / "client.py").string(), port, (dir / "ca.pem").string()},
      std::chrono::seconds(60));
  std::filesystem::remove_all(dir);

  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::vector<std::string> lines;
  for (const auto& line : base::Split(run.output, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  EXPECT_THAT(lines,
              testing::ElementsAre(
                  "ehlo 250 Hello py.client.test", "starttls-offered True",
                  "starttls 220 2.0.0 Ready to start TLS", "ehlo2 250 Hello py.client.test",
                  "auth-offered PLAIN LOGIN", "login 235 2.0.0 Authentication succeeded",
                  "mail 250 2.0.0 Roger, accepting mail from <sender@example.org>",
                  "rcpt 250 2.0.0 I'll make sure <bob@local.test> gets this",
                  "rcpt 550 5.1.1 unknown recipient unknown@fail.test",
                  "data 250 2.0.0 OK: queued", "quit 221 2.0.0 Bye"))
      << run.output;
  EXPECT_THAT(backend_.log.Messages(),
              testing::ElementsAre("Subject: from python\r\n\r\n.starts with a dot\r\nend\r\n"));
  EXPECT_THAT(backend_.log.Events(),
              testing::IsSupersetOf({"NewSession helo=py.client.test tls=no",
                                     "NewSession helo=py.client.test tls=yes", "Login alice"}));
}

}  // namespace
}  // namespace smtpd
