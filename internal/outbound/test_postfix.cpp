/*
 * Runs a real Postfix mail exchanger for tests, all inside a temporary directory. Start creates
 * the directory, and Launch writes a certificate from a fresh test CA and the main.cf and
 * master.cf files. When a user is configured, Launch first starts a small authentication server on
 * a UNIX socket, then has postfix start. Run spawns the postfix command and waits for it, and the
 * destructor stops the mail system before shutting down the authentication threads. Tests read
 * delivered mail from the maildir with AwaitMessage and the Postfix log with Log.
 */
#include "internal/outbound/test_postfix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/net/testcert.h"

// Handed to posix_spawn so that postfix inherits this process's environment.
extern char** environ;

namespace outbound {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPostfix = "/usr/sbin/postfix";

base::Result<void> writeFile(const std::string& path, const std::string& text, mode_t mode) {
  // The stream state is checked after close, so a failed open or write shows up; the mode is set
  // only after the text is written.
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) return base::Fail(fmt::format("write {}", path));
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(fmt::format("chmod {}", path));
  return {};
}

std::string readFile(const std::string& path) {
  // A missing or unreadable file reads as an empty string.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

base::Result<int> freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding port 0 lets the kernel pick a free loopback port, which getsockname then reports.
  // Because of short-circuiting, bind and getsockname run only after the calls before them
  // succeed, so errno belongs to the first call that failed.
  const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (s >= 0) ::close(s);
  if (!ok) return base::Fail(fmt::format("free port: {}", std::strerror(errno)));
  return ntohs(addr.sin_port);
}

// The services a mail exchanger needs, none of them chrooted, with smtpd
// on the given port of the loopback address only.
std::string masterCf(int port) {
  return fmt::format(
      "127.0.0.1:{} inet n - n - - smtpd\n"
      "pickup    unix  n - n 60 1 pickup\n"
      "cleanup   unix  n - n -  0 cleanup\n"
      "qmgr      unix  n - n 300 1 qmgr\n"
      "tlsmgr    unix  - - n 1000? 1 tlsmgr\n"
      "rewrite   unix  - - n - - trivial-rewrite\n"
      "bounce    unix  - - n - 0 bounce\n"
      "defer     unix  - - n - 0 bounce\n"
      "trace     unix  - - n - 0 bounce\n"
      "verify    unix  - - n - 1 verify\n"
      "flush     unix  n - n 1000? 0 flush\n"
      "proxymap  unix  - - n - - proxymap\n"
      "proxywrite unix - - n - 1 proxymap\n"
      "smtp      unix  - - n - - smtp\n"
      "relay     unix  - - n - - smtp\n"
      "showq     unix  n - n - - showq\n"
      "error     unix  - - n - - error\n"
      "retry     unix  - - n - - error\n"
      "discard   unix  - - n - - discard\n"
      "local     unix  - n n - - local\n"
      "virtual   unix  - n n - - virtual\n"
      "lmtp      unix  - - n - - lmtp\n"
      "anvil     unix  - - n - 1 anvil\n"
      "scache    unix  - - n - 1 scache\n"
      "postlog   unix-dgram n - n - 1 postlogd\n",
      port);
}

}  // namespace

base::Result<std::unique_ptr<TestPostfix>> TestPostfix::Start(const std::string& domain,
                                                              const TestPostfixOptions& options) {
  auto server = std::make_unique<TestPostfix>();
  // TempDir reports failure by throwing, which is turned into a Result here.
  try {
    server->tmp_ = std::make_unique<base::testutil::TempDir>("lumend-postfix");
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  server->dir_ = server->tmp_->Path();
  if (auto ok = server->Launch(domain, options); !ok) {
    // On failure the returned server is destroyed. started_ is still false, so the destructor runs
    // no stop command, but it still shuts down any authentication server.
    return base::Fail(fmt::format("{}\npostfix log:\n{}", ok.error().Message(), server->Log()));
  }
  return server;
}

base::Result<void> TestPostfix::Launch(const std::string& domain,
                                       const TestPostfixOptions& options) {
  const passwd* owner = ::getpwnam("postfix");
  if (owner == nullptr) return base::Fail("no postfix user");
  // The mail owner reaches the data and mail directories; the rest stays root's.
  ::chmod(dir_.c_str(), 0755);
  for (const char* sub : {"conf", "queue", "data", "mail"})
    fs::create_directories(fs::path(dir_) / sub);
  for (const char* sub : {"data", "mail"}) {
    if (::chown((fs::path(dir_) / sub).c_str(), owner->pw_uid, owner->pw_gid) != 0) {
      return base::Fail(fmt::format("chown {}: {}", sub, std::strerror(errno)));
    }
  }

  auto ca = net::MakeTestCA("Postfix Test CA");
  if (!ca) return base::Fail(ca.error());
  auto leaf = net::MakeTestLeaf(*ca, options.CertNames);
  if (!leaf) return base::Fail(leaf.error());
  ca_pem_ = ca->cert_pem;
  auto parsed = net::Certificate::FromPEM(leaf->cert_pem, leaf->key_pem);
  if (!parsed) return base::Fail(parsed.error());
  // Only the leaf's own certificate is kept, the first entry of its chain; ca_pem_ is kept so
  // clients can trust the server.
  leaf_der_ = (*parsed)->ChainDER().front();
  const std::string conf = dir_ + "/conf";
  if (auto ok = writeFile(conf + "/cert.pem", leaf->cert_pem, 0644); !ok) return ok;
  if (auto ok = writeFile(conf + "/key.pem", leaf->key_pem, 0600); !ok) return ok;

  auto port = freePort();
  if (!port) return base::Fail(port.error());
  port_ = *port;
  std::string mailboxes = "static:inbox/";
  if (!options.Mailboxes.empty()) {
    std::vector<std::string> entries;
    for (const std::string& address : options.Mailboxes) entries.push_back(address + "=inbox/");
    mailboxes = "inline:{ " + base::Join(entries, ", ") + " }";
  }
  // mydestination is empty, so the domain is served only as a virtual mailbox domain. Delivered
  // files belong to the postfix user through the uid and gid maps.
  const std::string main_cf = fmt::format(
      "compatibility_level = 3.6\n"
      "queue_directory = {dir}/queue\n"
      "data_directory = {dir}/data\n"
      "mail_owner = postfix\n"
      "setgid_group = postdrop\n"
      "myhostname = mx.{domain}\n"
      "mydestination =\n"
      "inet_interfaces = 127.0.0.1\n"
      "inet_protocols = ipv4\n"
      "mynetworks = 127.0.0.0/8\n"
      "maillog_file_prefixes = {dir}\n"
      "maillog_file = {dir}/maillog\n"
      "smtpd_tls_cert_file = {dir}/conf/cert.pem\n"
      "smtpd_tls_key_file = {dir}/conf/key.pem\n"
      "smtpd_tls_security_level = may\n"
      "smtpd_tls_loglevel = 1\n"
      "virtual_mailbox_domains = {domain}\n"
      "virtual_mailbox_base = {dir}/mail\n"
      "virtual_mailbox_maps = {mailboxes}\n"
      "virtual_uid_maps = static:{uid}\n"
      "virtual_gid_maps = static:{gid}\n"
      "virtual_minimum_uid = 1\n"
      // Keep the message as it came: no header rewriting for local clients.
      "local_header_rewrite_clients =\n"
      "alias_maps =\n"
      "alias_database =\n"
      "biff = no\n",
      fmt::arg("dir", dir_), fmt::arg("domain", domain), fmt::arg("mailboxes", mailboxes),
      fmt::arg("uid", owner->pw_uid), fmt::arg("gid", owner->pw_gid));
  std::string sasl;
  if (!options.User.empty()) {
    // The socket must exist before postfix starts, because smtpd connects to {dir}/auth for every
    // AUTH.
    if (auto ok = StartAuthServer(options); !ok) return ok;
    sasl = fmt::format(
        "smtpd_sasl_auth_enable = yes\n"
        "smtpd_sasl_type = dovecot\n"
        "smtpd_sasl_path = {dir}/auth\n"
        "smtpd_tls_auth_only = yes\n"
        // Only a logged-in client gets a recipient accepted.
        "smtpd_recipient_restrictions = permit_sasl_authenticated, reject\n",
        fmt::arg("dir", dir_));
  }
  if (auto ok = writeFile(conf + "/main.cf", main_cf + sasl, 0644); !ok) return ok;
  if (auto ok = writeFile(conf + "/master.cf", masterCf(port_), 0644); !ok) return ok;
  // started_ is set only after a successful start, so the destructor never tries to stop a mail
  // system that did not come up.
  if (auto ok = Run("start"); !ok) return ok;
  started_ = true;
  return {};
}

// Runs `postfix -c <conf> <command>`. Its output goes to a file: the master
// it starts lives on and must not hold a pipe of ours open.
base::Result<void> TestPostfix::Run(const std::string& command) const {
  const std::string conf = dir_ + "/conf";
  const std::string out = dir_ + "/postfix-command.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null, and stdout and stderr both go to the append-only log, so the file collects
  // the output of every command run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string arg0 = "postfix", arg1 = "-c";
  char* argv[] = {arg0.data(), arg1.data(), const_cast<char*>(conf.c_str()),
                  const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, kPostfix, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return base::Fail(fmt::format("spawn postfix: {}", std::strerror(spawned)));
  // The child is polled every 20 ms rather than waited for. After 60 s it is killed and reaped, so
  // no zombie remains.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // waitpid returns 0 while the child is still running; EINTR is retried on the next pass.
    if (done == pid) break;
    if (done < 0 && errno != EINTR)
      return base::Fail(fmt::format("waitpid: {}", std::strerror(errno)));
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return base::Fail(fmt::format("postfix {} timed out", command));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The failure message includes the whole command log, which may hold the output of earlier
    // commands too.
    return base::Fail(fmt::format("postfix {} failed: {}", command, readFile(out)));
  }
  return {};
}

TestPostfix::~TestPostfix() {
  // If a clean stop fails, abort is tried, so the master process does not outlive the test.
  if (started_ && !Run("stop")) (void)Run("abort");
  StopAuthServer();
}

base::Result<void> TestPostfix::StartAuthServer(const TestPostfixOptions& options) {
  const std::string path = dir_ + "/auth";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so the path has to be strictly shorter than the
  // field.
  if (path.size() >= sizeof addr.sun_path) return base::Fail("auth socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auth_listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (auth_listener_ < 0 ||
      ::bind(auth_listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(auth_listener_, 16) != 0) {
    return base::Fail(fmt::format("auth socket: {}", std::strerror(errno)));
  }
  // Postfix's smtpd connects as the mail owner.
  ::chmod(path.c_str(), 0666);
  // The thread captures options by value, so it does not depend on the caller's object outliving
  // Launch. Each accepted connection gets its own thread, and its fd is recorded under auth_mu_ so
  // StopAuthServer can end it. accept failing, as after shutdown, ends the loop.
  auth_acceptor_ = std::thread([this, options] {
    for (;;) {
      const int fd = ::accept4(auth_listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(auth_mu_);
      auth_conns_.push_back(fd);
      auth_threads_.emplace_back([this, fd, options] { ServeAuth(fd, options); });
    }
  });
  return {};
}

// One client of the authentication protocol: the handshake offering PLAIN,
// then one answer per AUTH request.
void TestPostfix::ServeAuth(int fd, const TestPostfixOptions& options) {
  auto send = [fd](const std::string& text) {
    return ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  };
  // The server handshake, sent before reading anything: it offers only PLAIN and ends with DONE.
  if (!send("VERSION\t1\t2\nMECH\tPLAIN\tplaintext\nSPID\t1\nCUID\t1\nCOOKIE\t"
            "0123456789abcdef0123456789abcdef\nDONE\n")) {
    return;
  }
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    pending.append(buffer, static_cast<size_t>(n));
    // Complete lines are handled as they arrive; a partial line stays in pending until the next
    // read completes it.
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::vector<std::string> fields = base::Split(pending.substr(0, end), '\t');
      pending.erase(0, end + 1);
      // Any line other than an AUTH request with at least an id and a mechanism is ignored, with
      // no reply.
      if (fields.size() < 3 || fields[0] != "AUTH") continue;
      std::string response;
      for (const std::string& f : fields) {
        if (f.starts_with("resp=")) response = f.substr(5);
      }
      // PLAIN: authorization identity, user and password, NUL-separated.
      const std::string decoded = base::Base64Decode(response).value_or("");
      // For the PLAIN response "\0bob\0secret" the check expects three parts: an empty
      // authorization identity, the user and the password. A missing resp= field decodes to
      // nothing and fails.
      const std::vector<std::string> parts = base::Split(decoded, '\0');
      const bool good = fields[2] == "PLAIN" && parts.size() == 3 && parts[1] == options.User &&
                        parts[2] == options.Password;
      // Every answer repeats the request id from fields[1], which is how the client pairs answers
      // with requests.
      if (!send(good ? fmt::format("OK\t{}\tuser={}\n", fields[1], options.User)
                     : fmt::format("FAIL\t{}\n", fields[1]))) {
        return;
      }
    }
  }
}

void TestPostfix::StopAuthServer() {
  if (auth_listener_ < 0) return;
  ::shutdown(auth_listener_, SHUT_RDWR);
  if (auth_acceptor_.joinable()) auth_acceptor_.join();
  ::close(auth_listener_);
  std::lock_guard lock(auth_mu_);
  // Shutting down each connection makes its thread's blocked read return 0, so the joins below
  // finish. The fds are closed only after every thread has stopped using them.
  for (int fd : auth_conns_) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : auth_threads_) t.join();
  for (int fd : auth_conns_) ::close(fd);
}

// The file named by maillog_file in main.cf; it is empty if Postfix has not written it yet.
std::string TestPostfix::Log() const { return readFile(dir_ + "/maillog"); }

base::Result<std::string> TestPostfix::AwaitMessage(std::chrono::milliseconds timeout) const {
  const fs::path inbox = fs::path(dir_) / "mail" / "inbox" / "new";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Postfix files the message a moment after it has answered the client.
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // The error code absorbs a missing new/ directory, which is the case until the first delivery.
    // If several messages have arrived, the one returned depends on directory order.
    for (const auto& entry : fs::directory_iterator(inbox, ec)) {
      if (entry.is_regular_file()) return readFile(entry.path().string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Fail("no message arrived");
}

}  // namespace outbound
