// One submission client's session: the login (PLAIN and LOGIN, offered only
// on TLS connections) and the envelope and message of each transaction.
// A message is delivered to local recipients at once and queued in one
// step for all remote ones, always with the login name as its sender.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/smtp/backend.h"
#include "internal/smtpd/backend.h"
#include "internal/smtpd/trace.h"

namespace smtp {

class Session final : public smtpd::Session {
 public:
  // trace tells who the client is, for the Received field of its messages.
  explicit Session(Backend& backend, smtpd::TraceInfo trace = {})
      : backend_(backend), trace_(std::move(trace)) {}

  std::vector<std::string> AuthMechanisms() override { return {"PLAIN", "LOGIN"}; }
  smtpd::SessionResult<std::unique_ptr<smtpd::SaslServer>> Auth(
      std::string_view mechanism) override;
  smtpd::SessionResult<void> Mail(std::string_view from,
                                  const smtpd::MailOptions& options) override;
  smtpd::SessionResult<void> Rcpt(std::string_view to, const smtpd::RcptOptions& options) override;
  smtpd::SessionResult<void> Data(smtpd::DataReader& reader) override;
  void Reset() override { recipients_.clear(); }
  void Logout() override {}

  // The credential check of both mechanisms: the login guard, then bcrypt
  // against the account's hash, or against a dummy hash for an unknown name
  // so that both cost the same. On success the session is logged in.
  smtpd::SessionResult<void> authPlain(std::string_view username, std::string_view password);

  const std::string& authedUser() const { return authedUser_; }
  const std::vector<std::string>& recipients() const { return recipients_; }

 private:
  smtpd::SessionResult<void> deliver(std::string message);
  // Every address in From and Sender must be the login or a group it is a
  // member of.
  smtpd::SessionResult<void> checkAuthors(std::string_view message);
  smtpd::SessionResult<void> mayUseAddress(const std::string& address);

  Backend& backend_;
  smtpd::TraceInfo trace_;
  std::string authedUser_;  // the trimmed, lower-cased login name once logged in
  std::vector<std::string> recipients_;
};

}  // namespace smtp
