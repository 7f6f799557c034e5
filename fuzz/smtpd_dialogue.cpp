// The SMTP server dialogue over a socket pair, as a client on the internet
// drives it: commands, pipelining, AUTH PLAIN and LOGIN, MAIL/RCPT
// parameters, DATA with dot-stuffing and BDAT chunks, line and size limits.
// The back end accepts what a real one would, refuses on cue words, and
// reads every message to its end. The first byte picks the server options.
#include <memory>
#include <string>

#include "fuzz/support.h"
#include "internal/smtpd/backend.h"
#include "internal/smtpd/dialogue.h"
#include "internal/smtpd/errors.h"
#include "internal/smtpd/options.h"
#include "internal/smtpd/sasl.h"

namespace {

using smtpd::SessionResult;

// LOGIN: "Username:", "Password:", then the check.
class LoginServer final : public smtpd::SaslServer {
 public:
  // Trace of the step count: with no initial response the calls run step 1 "Username:", step 2
  // "Password:", step 3 the check; with an initial response at step 1, step_ is set to 2 so the
  // next call still lands on the check at 3. Any user name passes and only the password is
  // compared; a missing response, or any call past step 3, is refused.
  SessionResult<Step> Next(std::optional<std::string_view> response) override {
    ++step_;
    if (step_ == 1 && (!response || response->empty())) return Step{"Username:", false};
    if (step_ <= 2 && response) {
      step_ = 2;
      return Step{"Password:", false};
    }
    if (step_ == 3 && response && *response == "secret") return Step{"", true};
    return smtpd::Reject(535, {5, 7, 8}, "authentication failed");
  }

 private:
  // Counts calls to Next and is reset to 2 on the early username path; each LOGIN attempt gets a
  // fresh LoginServer, so it starts at 0.
  int step_ = 0;
};

class FuzzSession final : public smtpd::Session {
 public:
  std::vector<std::string> AuthMechanisms() override { return {"PLAIN", "LOGIN"}; }
  SessionResult<std::unique_ptr<smtpd::SaslServer>> Auth(std::string_view mechanism) override {
    if (mechanism == "LOGIN") return std::make_unique<LoginServer>();
    if (mechanism != "PLAIN") return smtpd::Reject(504, {5, 5, 4}, "unrecognized mechanism");
    // The callback ignores its first argument and accepts only user "alice" with password
    // "secret".
    return smtpd::NewPlainServer([](std::string_view, std::string_view user,
                                    std::string_view password) -> SessionResult<void> {
      if (user == "alice" && password == "secret") return {};
      return smtpd::Reject(535, {5, 7, 8}, "authentication failed");
    });
  }
  SessionResult<void> Mail(std::string_view from, const smtpd::MailOptions&) override {
    // Case-sensitive substring cue: any sender path containing "reject" is refused at MAIL.
    if (from.find("reject") != std::string_view::npos) {
      return smtpd::Reject(550, {5, 7, 1}, "sender refused");
    }
    return {};
  }
  SessionResult<void> Rcpt(std::string_view to, const smtpd::RcptOptions&) override {
    // Any recipient containing "unknown" is refused, so a session can mix accepted and refused
    // RCPTs.
    if (to.find("unknown") != std::string_view::npos) {
      return smtpd::Reject(550, {5, 1, 1}, "no such user");
    }
    return {};
  }
  SessionResult<void> Data(smtpd::DataReader& reader) override {
    // The whole message is read before the content decision, so DATA and BDAT input is always
    // consumed to its end; a read failure is passed back as a session error.
    auto message = reader.ReadAll();
    if (!message) return std::unexpected(smtpd::SessionError(message.error()));
    // Uppercase cue, unlike the lowercase ones for MAIL and RCPT.
    if (message->find("REJECT") != std::string::npos) {
      return smtpd::Reject(554, {5, 7, 1}, "content refused");
    }
    return {};
  }
  void Reset() override {}
  void Logout() override {}
};

class FuzzBackend final : public smtpd::Backend {
 public:
  SessionResult<std::unique_ptr<smtpd::Session>> NewSession(
      const smtpd::Connection& conn) override {
    // Refused at connection setup, before any command is handled.
    if (conn.Hostname() == "refused.example") {
      return smtpd::Reject(554, {5, 7, 1}, "go away");
    }
    return std::make_unique<FuzzSession>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  // Only the low five bits matter; for example 0x05 allows insecure AUTH and caps messages at 300
  // bytes, leaving the other limits at their large values.
  const uint8_t variant = input.Byte();
  smtpd::Options options;
  options.domain = "mx.example.test";
  options.read_timeout = std::chrono::seconds(3);
  options.write_timeout = std::chrono::seconds(3);
  options.allow_insecure_auth = variant & 1;
  options.enable_requiretls = variant & 2;
  options.max_message_bytes = (variant & 4) ? 300 : 1 << 20;
  options.max_recipients = (variant & 8) ? 3 : 0;
  options.max_line_length = (variant & 16) ? 80 : 2000;

  FuzzBackend backend;
  fuzz::WithPeer(input.Rest(), [&](net::Conn& conn) {
    smtpd::Dialogue dialogue(backend, options, conn, false);
    dialogue.Run();
  });
  return 0;
}
