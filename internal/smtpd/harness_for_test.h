// Test harness: a back end that records every call and refuses on cue, a
// raw SMTP client over a real socket, and a fixture that runs a server on
// 127.0.0.1 with certificates made for the test.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/net/dial.h"
#include "internal/net/listener.h"
#include "internal/net/testcert.h"
#include "internal/smtpd/backend.h"
#include "internal/smtpd/sasl.h"
#include "internal/smtpd/server.h"

namespace smtpd {

// The recorded calls, as short texts in call order.
class CallLog {
 public:
  // Events and messages are added from the server's connection threads while the test thread reads
  // them, so every access takes mu_.
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Returns a copy, so the caller can inspect it while connections keep adding events.
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  void AddMessage(std::string message) {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> messages_;
};

// The LOGIN mechanism a session would write itself: "Username:",
// "Password:", then the check.
class LoginServer final : public SaslServer {
 public:
  explicit LoginServer(PlainAuthenticator check) : check_(std::move(check)) {}
  // Step 0 with no response sends the "Username:" prompt; a non-empty response at step 0 or 1 is
  // the user name, so an initial response on AUTH skips the first prompt; step 2 takes any
  // response, even an empty one, as the password and checks it with an empty identity. Every other
  // case, such as an empty initial response or a response after step 3, is refused.
  SessionResult<Step> Next(std::optional<std::string_view> response) override {
    if (step_ == 0 && (!response || response->empty())) {
      if (response) return std::unexpected(base::Error(std::string(kErrUnexpectedClientResponse)));
      step_ = 1;
      return Step{"Username:", false};
    }
    if (step_ <= 1 && response && !response->empty()) {
      username_ = *response;
      step_ = 2;
      return Step{"Password:", false};
    }
    if (step_ == 2 && response) {
      auto checked = check_("", username_, *response);
      if (!checked) return std::unexpected(checked.error());
      step_ = 3;
      return Step{"", true};
    }
    return std::unexpected(base::Error(std::string(kErrUnexpectedClientResponse)));
  }

 private:
  PlainAuthenticator check_;
  std::string username_;
  int step_ = 0;
};

// Refuses on cue, by the address or by a word in the message:
//   MAIL temp@fail.test -> plain error; perm@fail.test -> 550 5.7.1
//   RCPT lookup@fail.test -> plain error; unknown@fail.test -> 550 5.1.1
//   DATA with FAIL-ME -> plain error; REJECT-ME -> 550 5.7.1; THROW-ME throws
// A message with HOLD-ME runs on_hold once read, before the session answers.
class FakeSession final : public Session {
 public:
  FakeSession(CallLog& log, std::vector<std::string> mechanisms, bool read_data,
              std::function<void()> on_hold = nullptr)
      : log_(log),
        mechanisms_(std::move(mechanisms)),
        read_data_(read_data),
        on_hold_(std::move(on_hold)) {}

  std::vector<std::string> AuthMechanisms() override { return mechanisms_; }

  SessionResult<std::unique_ptr<SaslServer>> Auth(std::string_view mechanism) override {
    // Logged before any check, so refused and unsupported mechanisms show up in the log too.
    log_.Add(fmt::format("Auth {}", mechanism));
    // Accepts only alice with password secret, and an authorization identity only when it is empty
    // or equal to the user; "Login <user>" is logged only on success.
    PlainAuthenticator check = [this](std::string_view identity, std::string_view user,
                                      std::string_view password) -> SessionResult<void> {
      if (!identity.empty() && identity != user) {
        return base::Fail("identity not equal to username");
      }
      if (user != "alice" || password != "secret") return base::Fail("invalid credentials");
      log_.Add(fmt::format("Login {}", user));
      return {};
    };
    // With no mechanisms configured, every AUTH fails with a plain error, whatever the mechanism.
    if (mechanisms_.empty()) return base::Fail("AUTH not permitted on MX");
    if (mechanism == "PLAIN") return NewPlainServer(check);
    if (mechanism == "LOGIN") return std::make_unique<LoginServer>(check);
    return base::Fail(fmt::format("unsupported mechanism: {}", mechanism));
  }

  SessionResult<void> Mail(std::string_view from, const MailOptions& options) override {
    log_.Add(fmt::format("Mail {}{}{}", from, options.require_tls ? " REQUIRETLS" : "",
                         options.size ? fmt::format(" SIZE={}", *options.size) : ""));
    if (from == "temp@fail.test") return base::Fail("temporary trouble");
    if (from == "perm@fail.test") return Reject(550, {5, 7, 1}, "go away");
    return {};
  }

  SessionResult<void> Rcpt(std::string_view to, const RcptOptions&) override {
    log_.Add(fmt::format("Rcpt {}", to));
    if (to == "lookup@fail.test") return base::Fail("group lookup: database is locked");
    if (to == "unknown@fail.test")
      return Reject(550, {5, 1, 1}, fmt::format("unknown recipient {}", to));
    return {};
  }

  SessionResult<void> Data(DataReader& reader) override {
    // Without read_data the body is left unread and the message counts as accepted, though it is
    // never added to Messages().
    if (!read_data_) {
      log_.Add("Data unread");
      return {};
    }
    auto message = reader.ReadAll();
    if (!message) {
      log_.Add("Data error: " + message.error().Message());
      return base::Fail(message.error().Wrap("read data"));
    }
    log_.Add(fmt::format("Data {} bytes", message->size()));
    // The checks run in this order, so a message with several trigger words gets the first one's
    // outcome; only a message that passes all of them is recorded.
    if (message->find("THROW-ME") != std::string::npos) throw std::runtime_error("boom");
    if (message->find("REJECT-ME") != std::string::npos) {
      return Reject(550, {5, 7, 1}, "message rejected: content policy");
    }
    if (message->find("FAIL-ME") != std::string::npos) {
      return base::Fail("delivery failed: bob@local.test: quota exceeded");
    }
    // on_hold runs on the connection thread after the whole body is read and before Data returns,
    // so the client's reply waits for it.
    if (on_hold_ && message->find("HOLD-ME") != std::string::npos) on_hold_();
    log_.AddMessage(std::move(*message));
    return {};
  }

  void Reset() override { log_.Add("Reset"); }
  void Logout() override { log_.Add("Logout"); }

 private:
  CallLog& log_;
  std::vector<std::string> mechanisms_;
  bool read_data_;
  std::function<void()> on_hold_;
};

class FakeBackend final : public Backend {
 public:
  SessionResult<std::unique_ptr<Session>> NewSession(const Connection& conn) override {
    // Every attempt is logged, refused ones included, with the client's HELO name, e.g.
    // "NewSession helo=client.test tls=no".
    log.Add(fmt::format("NewSession helo={} tls={}", conn.Hostname(), conn.IsTLS() ? "yes" : "no"));
    // The first refuse_sessions attempts fail with a plain error, the count dropping by one each
    // time.
    if (refuse_sessions > 0) {
      --refuse_sessions;
      return base::Fail("IP rate limit exceeded (60 conns/min per IP)");
    }
    return std::make_unique<FakeSession>(log, mechanisms, read_data, on_hold);
  }

  CallLog log;
  std::vector<std::string> mechanisms;
  bool read_data = true;
  std::function<void()> on_hold;  // only set before clients connect
  int refuse_sessions = 0;        // only changed before clients connect
};

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // text of each line, without code and separator
  std::string Text() const { return base::Join(lines, "\n"); }
  // "code text" of a one-line reply, for comparisons.
  std::string Line() const { return fmt::format("{} {}", code, Text()); }
};

// A client that speaks raw SMTP over a real socket.
class TestClient {
 public:
  explicit TestClient(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)) {
    // One deadline for the client's whole life: any read or write after twenty seconds fails
    // instead of hanging the test.
    conn_->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  }

  net::Conn& conn() { return *conn_; }

  void Send(std::string_view data) { ASSERT_TRUE(conn_->Write(data)); }

  Reply Read() {
    Reply reply;
    for (;;) {
      auto line = conn_->ReadLine(4096);
      // A failed read, an over-long line, or a line too short to hold a code and separator fails
      // the test and returns whatever was gathered so far.
      if (!line || line->too_long || line->text.size() < 4) {
        ADD_FAILURE() << "no reply: " << (line ? line->text : line.error().Message());
        return reply;
      }
      reply.code = std::stoi(line->text.substr(0, 3));
      reply.lines.push_back(line->text.substr(4));
      // A dash after the code continues a multi-line reply: "250-mx.test" then "250 SIZE 10000"
      // give code 250 and the lines "mx.test" and "SIZE 10000".
      if (line->text[3] == ' ') return reply;
    }
  }

  // Sends one command line, returns the reply as "code text".
  std::string Cmd(std::string_view line) {
    Send(std::string(line) + "\r\n");
    return Read().Line();
  }

  // True when the server closed the connection (no more replies).
  bool Closed() {
    // Any failed read, whatever its error, counts as closed; a line that does arrive is reported
    // as a test failure.
    auto line = conn_->ReadLine(4096);
    if (line) ADD_FAILURE() << "unexpected line: " << line->text;
    return !line;
  }

  bool StartTLS(std::shared_ptr<const net::TLSClientConfig> config,
                const std::string& server_name = "localhost") {
    // A wrong reply is recorded but the handshake is still attempted; only the handshake's outcome
    // is returned.
    std::string reply = Cmd("STARTTLS");
    EXPECT_EQ(reply, "220 2.0.0 Ready to start TLS");
    auto done =
        conn_->StartTLSClient(std::move(config), server_name,
                              base::Context::Background().WithTimeout(std::chrono::seconds(10)));
    EXPECT_TRUE(done) << done.error().Message();
    return done.has_value();
  }

 private:
  std::unique_ptr<net::Conn> conn_;
};

class SmtpdServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // One set of test certificates covers both names a client may dial.
    auto tls = net::MakeTestTLS({"localhost", "127.0.0.1"});
    ASSERT_TRUE(tls) << tls.error().Message();
    ca_pem_ = tls->CAPem;
    tls_ = tls->Server;
    client_tls_ = tls->Client;
  }

  void TearDown() override { Stop(); }

  // The settings most tests use; a test changes what it exercises.
  Options DefaultOptions() {
    Options options;
    options.domain = "mx.test";
    options.read_timeout = std::chrono::seconds(10);
    options.write_timeout = std::chrono::seconds(10);
    options.max_message_bytes = 10000;
    options.max_recipients = 3;
    options.max_line_length = 200;
    options.enable_requiretls = true;
    options.tls = tls_;
    // Guarded by errors_mu_ because the server can call it while the test thread reads Errors().
    options.error_log = [this](std::string_view text) {
      std::lock_guard lock(errors_mu_);
      errors_.emplace_back(text);
    };
    return options;
  }

  void Start(Options options, bool implicit_tls = false) {
    // Port 0 lets the system choose a free port; addr_ is read before the listener is moved into
    // the serving thread.
    auto listener = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener);
    addr_ = (*listener)->Addr();
    // server_ exists before the thread starts, so the lambda never sees it null; serve_result_ is
    // written on that thread and holds its value once Stop has joined it.
    server_ = std::make_unique<Server>(backend_, std::move(options));
    serving_ = std::thread([this, implicit_tls, l = std::move(*listener)]() mutable {
      serve_result_ = implicit_tls ? server_->ServeTLS(std::move(l)) : server_->Serve(std::move(l));
    });
  }

  void Stop() {
    // The join waits for Serve or ServeTLS to return after Close; a second call does nothing,
    // since server_ is then null and the thread no longer joinable, which lets TearDown call it
    // after a test that already stopped.
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  // A connected client that has read the greeting.
  std::unique_ptr<TestClient> Connect() {
    // A failed dial marks the test failed and returns nullptr, so callers must check the result.
    auto conn = net::Dial(base::Context::Background().WithTimeout(std::chrono::seconds(10)), addr_);
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return nullptr;
    auto client = std::make_unique<TestClient>(std::move(*conn));
    // The expected greeting carries the domain mx.test that DefaultOptions sets.
    EXPECT_EQ(client->Read().Line(), "220 mx.test ESMTP Service Ready");
    return client;
  }

  std::vector<std::string> Errors() {
    std::lock_guard lock(errors_mu_);
    return errors_;
  }

  std::string ca_pem_;
  std::shared_ptr<const net::TLSServerConfig> tls_;
  std::shared_ptr<const net::TLSClientConfig> client_tls_;
  FakeBackend backend_;
  std::string addr_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  base::Result<void> serve_result_;
  std::mutex errors_mu_;
  std::vector<std::string> errors_;
};

}  // namespace smtpd
