// A real IMAP server on 127.0.0.1 over TLS with a certificate made for the
// test, one account (alice@example.test) in a temporary mail tree, and a
// small client that speaks raw IMAP over a real socket.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/imap/backend.h"
#include "internal/imap/server.h"
#include "internal/maildir/maildir.h"
#include "internal/maildir/test_tree.h"
#include "internal/net/dial.h"
#include "internal/net/testcert.h"
#include "internal/shared/bcrypt.h"

namespace imap::testing {

inline constexpr char kDomain[] = "example.test";
inline constexpr char kUser[] = "alice";
inline constexpr char kPassword[] = "correct horse battery";

// bcrypt at cost 12 is slow; one hash serves every test.
inline const std::string& PasswordHash() {
  static const std::string hash = *shared::HashPassword(kPassword);
  return hash;
}

// What the server answered to one command: the untagged and continuation
// lines, then the tagged line.
struct Response {
  std::vector<std::string> lines;
  std::string tagged;
};

class Client {
 public:
  explicit Client(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)) {
    conn_->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }
  net::Conn& Conn() { return *conn_; }

  // One line without CR LF; "<error: ...>" when none came.
  std::string ReadLine() {
    auto line = conn_->ReadLine(1 << 20);
    if (!line) return "<error: " + line.error().Message() + ">";
    return line->text;
  }
  // Exactly n bytes.
  std::string ReadBytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto r = conn_->Read(std::span<char>(out.data() + got, n - got));
      if (!r) break;
      got += *r;
    }
    out.resize(got);
    return out;
  }
  void Write(std::string_view data) { EXPECT_TRUE(conn_->Write(data).has_value()); }

  // Sends "<tag> <text>" and reads up to the tagged line; literals in
  // answers are read whole and kept inside their line.
  Response Cmd(std::string_view text) {
    const std::string tag = "t" + std::to_string(++tags_);
    Write(tag + " " + std::string(text) + "\r\n");
    return ReadUntil(tag);
  }
  Response ReadUntil(const std::string& tag) {
    Response r;
    for (;;) {
      std::string line = ReadLine();
      // A literal's bytes and the rest of the line it opened.
      while (line.ends_with("}") && line.rfind('{') != std::string::npos) {
        const size_t open = line.rfind('{');
        const size_t n = std::stoul(line.substr(open + 1));
        line += "\r\n" + ReadBytes(n);
        line += ReadLine();
      }
      if (line.starts_with(tag + " ")) {
        r.tagged = line.substr(tag.size() + 1);
        return r;
      }
      if (line.starts_with("<error")) {
        r.tagged = line;
        return r;
      }
      r.lines.push_back(line);
    }
  }
  // Whether the server closed the connection (after any pending lines).
  bool Closed() {
    for (int i = 0; i < 100; ++i) {
      auto line = conn_->ReadLine(1 << 20);
      if (!line) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<net::Conn> conn_;
  int tags_ = 0;
};

class IMAPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Init(kDomain, kUser));
    backend_ = NewBackend(store_);
    backend_->AddAccount("alice@example.test", PasswordHash());
    auto tls = net::MakeTestTLS({"localhost", "127.0.0.1"});
    ASSERT_TRUE(tls) << tls.error().Message();
    tls_ = *tls;
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
    stop_.request_stop();
    if (serving_.joinable()) serving_.join();
  }

  void Start(Timeouts timeouts = FastIdle(), std::vector<Option> more = {}) {
    std::vector<Option> options = {WithTLSConfig(tls_.Server), WithTimeouts(timeouts)};
    for (Option& option : more) options.push_back(std::move(option));
    auto server = NewServer("127.0.0.1:0", *backend_, options);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Listen());
    addr_ = server_->Addr();
    serving_ = std::thread([this] {
      served_ = server_->Serve(base::Context::Background().WithStopToken(stop_.get_token()));
    });
  }
  static Timeouts FastIdle() {
    Timeouts t;
    t.idle_wait = std::chrono::milliseconds(50);
    return t;
  }

  // A TLS client that has read the greeting.
  std::unique_ptr<Client> Connect() {
    auto conn = net::DialTLS(base::Context::Background().WithTimeout(std::chrono::seconds(10)),
                             addr_, tls_.Client, "localhost");
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return nullptr;
    auto client = std::make_unique<Client>(std::move(*conn));
    EXPECT_EQ(client->ReadLine(), "* OK IMAP4rev1 ready");
    return client;
  }
  std::unique_ptr<Client> LoggedIn() {
    auto client = Connect();
    if (client) {
      EXPECT_EQ(client->Cmd("LOGIN alice@example.test \"correct horse battery\"").tagged,
                "OK LOGIN completed");
    }
    return client;
  }

  // Delivers into the inbox's new directory as the MX service does.
  std::string Deliver(const std::string& message) {
    std::istringstream in(message);
    auto name = store_.Deliver(kDomain, kUser, in, 0);
    EXPECT_TRUE(name) << name.error().Message();
    return name ? *name : "";
  }
  std::string Path(std::string_view rest) {
    return root_ + "/example.test/alice/Maildir/" + std::string(rest);
  }

  maildir::testing::TempTree tree_;
  std::string root_ = tree_.path() + "/mail";
  maildir::Maildir store_{root_};
  std::unique_ptr<Backend> backend_;
  net::TestTLS tls_;
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::stop_source stop_;
  std::thread serving_;
  base::Result<void> served_;
};

}  // namespace imap::testing
