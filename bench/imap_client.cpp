// The IMAP side of the benchmarks: one TLS session against a running
// server that logs in, selects INBOX, fetches flags and sizes of every
// message, then three header fields of every message, then the bodies of
// randomly chosen messages one command at a time. Each step's wall time and
// what it received is printed as one JSON object on standard output, so the
// benchmark driver can set it beside the same steps against another server.
//
//   imap_client host:port user password body-fetches seed
//
// Any failure (a NO/BAD answer, a dropped connection, fewer messages than
// the server announced) ends the program with exit code 1 and a message.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "internal/net/dial.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "imap_client: {}\n", what);
  std::exit(1);
}

// What one command brought back: untagged lines, literal bytes, and the
// UIDs named in FETCH answers.
struct Answer {
  size_t untagged = 0;
  size_t bytes = 0;
  std::vector<long> uids;
  size_t exists = 0;
};

long uidOf(const std::string& line) {
  const size_t at = line.find("UID ");
  if (at == std::string::npos) return -1;
  return std::strtol(line.c_str() + at + 4, nullptr, 10);
}

class Client {
 public:
  explicit Client(const std::string& addr) {
    auto tls = net::TLSClientConfig::Insecure();
    if (!tls) die(tls.error().Message());
    auto conn = net::DialTLS(base::Context::Background().WithTimeout(std::chrono::seconds(30)),
                             addr, *tls, "localhost");
    if (!conn) die(fmt::format("connect {}: {}", addr, conn.error().Message()));
    conn_ = std::move(*conn);
    const std::string greeting = line();
    if (!greeting.starts_with("* OK")) die("greeting: " + greeting);
  }

  // Sends a command and reads to its tagged answer, which must be OK.
  Answer cmd(const std::string& text) {
    const std::string tag = fmt::format("b{}", ++tags_);
    if (!conn_->Write(tag + " " + text + "\r\n")) die("write failed");
    Answer answer;
    for (;;) {
      std::string l = line();
      const std::string first = l;
      while (l.ends_with('}')) {
        const size_t n = std::stoul(l.substr(l.rfind('{') + 1));
        literal_.resize(n);
        for (size_t got = 0; got < n;) {
          auto r = conn_->Read(std::span<char>(literal_.data() + got, n - got));
          if (!r) die(r.error().Message());
          got += *r;
        }
        answer.bytes += n;
        l = line();
      }
      if (l.starts_with(tag + " ")) {
        if (!l.starts_with(tag + " OK")) die(text + ": " + l);
        return answer;
      }
      ++answer.untagged;
      if (first.find(" FETCH ") != std::string::npos) answer.uids.push_back(uidOf(first + l));
      if (first.ends_with(" EXISTS")) answer.exists = std::stoul(first.substr(2));
    }
  }

 private:
  std::string line() {
    // Deadlines keep a stuck server from hanging the benchmark.
    conn_->SetDeadline(Clock::now() + std::chrono::seconds(300));
    auto l = conn_->ReadLine(1 << 20);
    if (!l) die(l.error().Message());
    return l->text;
  }

  std::unique_ptr<net::Conn> conn_;
  std::string literal_;
  int tags_ = 0;
};

template <typename F>
void timed(const std::string& step, F&& run) {
  const auto start = Clock::now();
  const Answer answer = run();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  fmt::print("{{\"step\": \"{}\", \"ms\": {:.3f}, \"untagged\": {}, \"bytes\": {}}}\n", step, ms,
             answer.untagged, answer.bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: imap_client host:port user password body-fetches seed");
  const std::string addr = argv[1], user = argv[2], password = argv[3];
  const int fetches = std::atoi(argv[4]);
  std::mt19937 random(static_cast<unsigned>(std::atoi(argv[5])));

  const auto start = Clock::now();
  Client c(addr);
  timed("login", [&] { return c.cmd(fmt::format("LOGIN \"{}\" \"{}\"", user, password)); });
  size_t exists = 0;
  timed("select", [&] {
    Answer a = c.cmd("SELECT INBOX");
    exists = a.exists;
    return a;
  });
  if (exists == 0) die("SELECT announced no messages");
  std::vector<long> uids;
  timed("fetch_flags_size", [&] {
    Answer a = c.cmd("UID FETCH 1:* (UID FLAGS RFC822.SIZE)");
    uids = a.uids;
    return a;
  });
  if (uids.size() != exists) die(fmt::format("{} messages exist, {} fetched", exists, uids.size()));
  timed("fetch_headers", [&] {
    Answer a = c.cmd("UID FETCH 1:* (BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])");
    if (a.uids.size() != exists) die(fmt::format("headers of {} of {}", a.uids.size(), exists));
    return a;
  });
  std::uniform_int_distribution<size_t> pick(0, uids.size() - 1);
  timed("fetch_bodies", [&] {
    Answer all;
    for (int i = 0; i < fetches; ++i) {
      Answer a = c.cmd(fmt::format("UID FETCH {} BODY.PEEK[]", uids[pick(random)]));
      if (a.bytes == 0) die("a body fetch returned no literal");
      all.untagged += a.untagged;
      all.bytes += a.bytes;
    }
    return all;
  });
  timed("logout", [&] { return c.cmd("LOGOUT"); });
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  fmt::print("{{\"step\": \"total\", \"ms\": {:.3f}, \"untagged\": {}, \"bytes\": 0}}\n", total,
             exists);
  return 0;
}
