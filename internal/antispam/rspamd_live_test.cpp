// The scanner against a real rspamd on loopback. rspamd runs from a private
// configuration in a temporary directory: no modules but two test rules, its
// DNS pointed at a dead loopback port, no redis, a tiny suffix list so it
// starts in well under a second. It inherits a listening socket we made
// (socket activation), so requests queue in the kernel until it is ready
// and no port has to be polled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/antispam/rspamd.h"
#include "internal/base/log_for_test.h"
#include "internal/base/tempdir_for_test.h"

extern char** environ;

namespace antispam {
namespace {

namespace fs = std::filesystem;

constexpr char kRules[] = R"(-- Test rules: a subject word decides the score.
local function subject_has(word)
  return function(task)
    local subject = task:get_subject() or ''
    return subject:find(word, 1, true) ~= nil
  end
end
rspamd_config:register_symbol({
  name = 'LUMEND_TEST_REJECT', score = 20.0, callback = subject_has('reject me') })
rspamd_config:register_symbol({
  name = 'LUMEND_TEST_SUSPECT', score = 8.0, callback = subject_has('suspect me') })
)";

std::string ConfigFor(const fs::path& dir) {
  const std::string d = dir.string();
  return fmt::format(R"(options {{
  pidfile = "{0}/rspamd.pid";
  dbdir = "{0}";
  tempdir = "{0}";
  hs_cache_dir = "{0}";
  url_tld = "{0}/tld.dat";
  disable_hyperscan = true;
  dns {{ nameserver = ["127.0.0.1:1"]; timeout = 0.2s; retransmits = 1; }}
}}
lua = "{0}/rules.lua";
actions {{ reject = 15; add_header = 6; }}
logging {{ type = "file"; filename = "{0}/rspamd.log"; level = "error"; }}
worker "normal" {{ bind_socket = "systemd:0"; count = 1; }}
)",
                     d);
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class RspamdProcess {
 public:
  // Starts rspamd; on failure says why in *why.
  bool Start(std::string* why) {
    if (!OnPath("rspamd")) {
      *why = "rspamd is not installed (Debian package rspamd)";
      return false;
    }
    try {
      tmp_ = std::make_unique<base::testutil::TempDir>("lumend-rspamd");
    } catch (const std::exception& e) {
      *why = e.what();
      return false;
    }
    dir_ = tmp_->Path();
    std::ofstream(dir_ / "tld.dat") << "com\nnet\norg\nexample\ntest\n";
    std::ofstream(dir_ / "rules.lua") << kRules;
    std::ofstream(dir_ / "rspamd.conf") << ConfigFor(dir_);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        listen(listener, 64) != 0) {
      *why = "cannot make the listening socket";
      if (listener >= 0) close(listener);
      return false;
    }
    port_ = ntohs(addr.sin_port);

    // Everything the child needs is made before fork: after it only
    // async-signal-safe calls run.
    const std::string config = (dir_ / "rspamd.conf").string();
    const std::string output = (dir_ / "output.txt").string();
    std::vector<std::string> env_text = {"LISTEN_FDS=1"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("LISTEN_")) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a0 = "rspamd", a1 = "-f", a2 = "-i", a3 = "-c";
    std::string a4 = config;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    // rspamd's workers outlive a killed main process for a moment; as their
    // subreaper this process gets them back and reaps them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
      }
      // The activated socket is fd 3; dup2 onto it clears close-on-exec.
      if (listener == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(listener, 3);
      }
      execvpe("rspamd", argv, envp.data());
      _exit(127);
    }
    close(listener);  // rspamd holds it now; once it is gone, connects are refused
    if (out >= 0) close(out);
    if (pid_ < 0) {
      *why = "fork failed";
      return false;
    }
    setpgid(pid_, pid_);
    return true;
  }

  ~RspamdProcess() {
    if (pid_ > 0) {
      // The whole group at once: rspamd's own shutdown sometimes waits for
      // its workers for many seconds.
      kill(-pid_, SIGKILL);
      while (true) {
        const pid_t reaped = waitpid(-pid_, nullptr, 0);
        if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
        break;
      }
    }
  }

  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // What rspamd wrote, for a failing test's message.
  std::string Diagnostics() const {
    std::stringstream all;
    for (const char* name : {"output.txt", "rspamd.log"}) {
      std::ifstream in(dir_ / name);
      all << "--- " << name << "\n" << in.rdbuf() << "\n";
    }
    return all.str();
  }

 private:
  std::unique_ptr<base::testutil::TempDir> tmp_;
  fs::path dir_;  // tmp_'s path
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

std::string Message(std::string_view subject) {
  return fmt::format(
      "From: Alice <alice@example.org>\r\nTo: bob@example.net\r\nSubject: {}\r\n"
      "Date: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@example.org>\r\n\r\n"
      "Hello Bob,\r\nsee you tomorrow.\r\n",
      subject);
}

TEST(RspamdLiveTest, VerdictsFromRealRspamd) {
  RspamdProcess rspamd;
  std::string why;
  ASSERT_TRUE(rspamd.Start(&why)) << why;

  RspamdScanner scanner;
  scanner.URL = rspamd.URL();
  scanner.Password = "live-test-password";
  // The first request also waits for rspamd to finish starting.
  scanner.Timeout = std::chrono::seconds(60);

  base::testutil::RecordingLogSink logs;
  const Verdict plain = scanner.Scan(base::Context::Background(), Message("lunch"));
  const Verdict rejected = scanner.Scan(base::Context::Background(), Message("please reject me"));
  const Verdict suspect = scanner.Scan(base::Context::Background(), Message("suspect me"));
  const std::string log = logs.Text();

  EXPECT_EQ(ActionText(plain.Action), "accept") << plain.Reason << "\n" << rspamd.Diagnostics();
  EXPECT_EQ(plain.Score, 0);
  EXPECT_EQ(plain.Reason, "");

  EXPECT_EQ(ActionText(rejected.Action), "reject") << rejected.Reason;
  EXPECT_EQ(rejected.Score, 20);
  EXPECT_EQ(rejected.Reason, "rspamd action=reject");

  EXPECT_EQ(ActionText(suspect.Action), "quarantine") << suspect.Reason;
  EXPECT_EQ(suspect.Score, 8);
  EXPECT_EQ(suspect.Reason, "rspamd action=add header");

  EXPECT_EQ(log, "") << "no scan may fail open";
}

}  // namespace
}  // namespace antispam
