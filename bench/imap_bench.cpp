// Speed and memory of the IMAP service. First sessions sit in IDLE on a
// small inbox and the server's resident memory per session is printed. Then
// one session on a 10,000-message inbox does LOGIN, SELECT, a UID FETCH of
// flags and sizes and one of three header fields over all messages, then
// 1,000 single BODY.PEEK[] fetches; the time of each step is printed.
//
// The server runs in a child process so that its memory is measured alone.
//
//   build/release/bench/imap_bench [messages] [idle sessions]
#include <crypt.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/imap/backend.h"
#include "internal/imap/server.h"
#include "internal/maildir/maildir.h"
#include "internal/net/dial.h"
#include "internal/net/testcert.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDomain[] = "bench.test";
constexpr char kPassword[] = "bench password";

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "imap_bench: {}\n", what);
  std::exit(1);
}

// A cheap bcrypt hash: the bench measures the mailbox, not the login.
std::string cheapHash() {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt)) die("crypt_gensalt");
  crypt_data data{};
  const char* hash = crypt_rn(kPassword, salt, &data, sizeof data);
  if (!hash || hash[0] == '*') die("crypt");
  return hash;
}

std::string message(int i) {
  std::string body;
  for (int line = 0; line < 30; ++line) {
    body += fmt::format("Line {} of message {}: the quick brown fox jumps over the lazy dog.\r\n",
                        line, i);
  }
  return fmt::format(
      "Received: from mx.example.org by bench.test; Mon, 14 Dec 2026 10:00:00 +0000\r\n"
      "From: Sender {} <sender{}@example.org>\r\nTo: user@bench.test\r\n"
      "Subject: Message number {}\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
      "Message-ID: <{}@example.org>\r\n\r\n{}",
      i, i % 97, i, i, body);
}

long rssKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class Client {
 public:
  Client(const std::string& addr, std::shared_ptr<const net::TLSClientConfig> tls) {
    auto conn = net::DialTLS(base::Context::Background().WithTimeout(std::chrono::seconds(30)),
                             addr, tls, "localhost");
    if (!conn) die(conn.error().Message());
    conn_ = std::move(*conn);
    conn_->SetDeadline(net::kNoDeadline);
    line();  // greeting
  }
  std::string line() {
    auto l = conn_->ReadLine(1 << 20);
    if (!l) die(l.error().Message());
    return l->text;
  }
  void send(const std::string& text) {
    if (!conn_->Write(text)) die("write failed");
  }
  // Sends a command and reads to its tagged answer; returns the number of
  // untagged answers and the literal bytes received.
  std::pair<size_t, size_t> cmd(const std::string& text) {
    const std::string tag = fmt::format("b{}", ++tags_);
    send(tag + " " + text + "\r\n");
    size_t untagged = 0, bytes = 0;
    for (;;) {
      std::string l = line();
      while (l.ends_with('}')) {
        const size_t n = std::stoul(l.substr(l.rfind('{') + 1));
        std::string data(n, '\0');
        for (size_t got = 0; got < n;) {
          auto r = conn_->Read(std::span<char>(data.data() + got, n - got));
          if (!r) die(r.error().Message());
          got += *r;
        }
        bytes += n;
        l = line();
      }
      if (l.starts_with(tag + " ")) {
        if (!l.starts_with(tag + " OK")) die(text + ": " + l);
        return {untagged, bytes};
      }
      ++untagged;
    }
  }

 private:
  std::unique_ptr<net::Conn> conn_;
  int tags_ = 0;
};

template <typename F>
void timed(const std::string& name, F&& step) {
  const auto start = Clock::now();
  const std::string detail = step();
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  fmt::print("{:<55} {:>9.1f} ms  {}\n", name, ms, detail);
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  // At most 30 connections a minute come from one address; two are used above.
  const int idlers = argc > 2 ? std::atoi(argv[2]) : 25;
  std::string root = (std::filesystem::temp_directory_path() / "imap-bench.XXXXXX").string();
  if (!::mkdtemp(root.data())) die("mkdtemp");
  maildir::Maildir store(root);
  if (!store.Init(kDomain, "user") || !store.Init(kDomain, "idle")) die("init");
  fmt::print("filling an inbox with {} messages...\n", messages);
  for (int i = 0; i < messages; ++i) {
    std::istringstream in(message(i));
    if (!store.Deliver(kDomain, "user", in, 0)) die("deliver");
  }
  for (int i = 0; i < 10; ++i) {
    std::istringstream in(message(i));
    if (!store.Deliver(kDomain, "idle", in, 0)) die("deliver");
  }
  auto tls = net::MakeTestTLS({"localhost"});
  if (!tls) die(tls.error().Message());
  const std::string hash = cheapHash();

  int ready[2];
  if (::pipe(ready) != 0) die("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    // The server, alone in its process.
    ::close(ready[0]);
    auto backend = imap::NewBackend(store);
    backend->AddAccount("user@bench.test", hash);
    backend->AddAccount("idle@bench.test", hash);
    auto server =
        imap::NewServer("127.0.0.1:0", *backend, "", "", {imap::WithTLSConfig(tls->Server)});
    if (!server || !(*server)->Listen()) die("listen");
    const std::string addr = (*server)->Addr() + "\n";
    if (::write(ready[1], addr.data(), addr.size()) < 0) die("pipe write");
    ::close(ready[1]);
    (void)(*server)->Serve(base::Context::Background());
    std::_Exit(0);
  }
  ::close(ready[1]);
  char buffer[128] = {};
  if (::read(ready[0], buffer, sizeof buffer - 1) <= 0) die("server did not start");
  const std::string addr = std::string(buffer).substr(0, std::string(buffer).find('\n'));

  // Idle sessions on a small inbox.
  // Idle sessions on a small inbox. The first few also pay for what every
  // thread of a process shares (malloc arenas), so the figure that counts
  // is what each further session adds.
  const long before = rssKiB(child);
  std::vector<std::unique_ptr<Client>> idle;
  long afterFirst = before;
  const int first = std::min(idlers, 5);
  for (int i = 0; i < idlers; ++i) {
    auto c = std::make_unique<Client>(addr, tls->Client);
    c->cmd("LOGIN idle@bench.test \"bench password\"");
    c->cmd("SELECT INBOX");
    c->send("i IDLE\r\n");
    c->line();  // "+ idling"
    idle.push_back(std::move(c));
    if (i + 1 == first) afterFirst = rssKiB(child);
  }
  const long after = rssKiB(child);
  fmt::print("{} sessions in IDLE: server resident memory {} KiB -> {} KiB after {} -> {} KiB\n",
             idlers, before, afterFirst, first, after);
  if (idlers > first) {
    fmt::print("each further session in IDLE: {:.1f} KiB\n",
               static_cast<double>(after - afterFirst) / (idlers - first));
  }

  {
    Client c(addr, tls->Client);
    timed("LOGIN",
          [&] { return std::to_string(c.cmd("LOGIN user@bench.test \"bench password\"").first); });
    timed("SELECT INBOX (UIDs assigned)",
          [&] { return fmt::format("{} untagged", c.cmd("SELECT INBOX").first); });
    timed("UID FETCH 1:* (UID FLAGS RFC822.SIZE)", [&] {
      return fmt::format("{} messages", c.cmd("UID FETCH 1:* (UID FLAGS RFC822.SIZE)").first);
    });
    timed("UID FETCH 1:* (BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])", [&] {
      const auto [n, bytes] = c.cmd("UID FETCH 1:* (BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])");
      return fmt::format("{} messages, {} bytes", n, bytes);
    });
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pick(1, messages);
    timed("1000 x UID FETCH <uid> BODY.PEEK[]", [&] {
      size_t bytes = 0;
      for (int i = 0; i < 1000; ++i)
        bytes += c.cmd(fmt::format("UID FETCH {} BODY.PEEK[]", pick(random))).second;
      return fmt::format("{} bytes", bytes);
    });
    timed("STORE 1:* +FLAGS (\\Seen)",
          [&] { return std::to_string(c.cmd("STORE 1:* +FLAGS (\\Seen)").first); });
    timed("SEARCH UNSEEN", [&] { return std::to_string(c.cmd("SEARCH UNSEEN").first); });
    Client again(addr, tls->Client);
    again.cmd("LOGIN user@bench.test \"bench password\"");
    timed("SELECT INBOX in a second session (UIDs known)",
          [&] { return fmt::format("{} untagged", again.cmd("SELECT INBOX").first); });
    fmt::print("server resident memory after the large inbox: {} KiB\n", rssKiB(child));
  }

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(root);
  return 0;
}
