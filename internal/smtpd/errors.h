// What a session callback returns when it refuses something. A plain
// base::Error lets the framework choose the reply (451 4.0.0 for MAIL, RCPT
// and a new session, 454 4.7.0 for AUTH, 554 5.0.0 for the message); an
// SmtpError carries its own code, enhanced code and text and is sent as is.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "internal/base/error.h"

namespace smtpd {

// An RFC 3463 enhanced status code such as 5.1.1.
struct EnhancedCode {
  int klass = 0;
  int subject = 0;
  int detail = 0;

  // Three dot-separated decimal numbers; nothing when the text is not that.
  static std::optional<EnhancedCode> Parse(std::string_view text);
  std::string Text() const;
  friend bool operator==(const EnhancedCode&, const EnhancedCode&) = default;
};

// An error that is its own SMTP reply.
struct SmtpError {
  int code = 0;
  EnhancedCode enhanced;
  std::string message;

  // The error's text where it is read as an error rather than sent as a
  // reply: "SMTP error 552: Maximum message size exceeded".
  std::string Text() const;
};

class SessionError {
 public:
  // Implicit on purpose: `return base::Fail("...")` and
  // `return std::unexpected(SmtpError{...})` both work in a callback.
  SessionError(base::Error error) : error_(std::move(error)) {}  // NOLINT
  SessionError(SmtpError error) : error_(std::move(error)) {}    // NOLINT

  // The SMTP error, or null for a plain error.
  const SmtpError* Smtp() const { return std::get_if<SmtpError>(&error_); }
  // The plain error's message, or the SMTP error's Text().
  std::string Message() const;

 private:
  std::variant<base::Error, SmtpError> error_;
};

template <typename T = void>
using SessionResult = std::expected<T, SessionError>;

// The texts of the errors a DataReader returns when the client breaks a
// limit or abandons the transfer.
inline constexpr std::string_view kErrTooLongLine = "smtp: too long a line in input stream";
inline constexpr std::string_view kErrTransferInterrupted =
    "smtp: BDAT transfer interrupted by another command";
inline constexpr std::string_view kErrOverBudget = "smtp: too much mail in transit";
// "SMTP error 552: Maximum message size exceeded"
std::string MessageTooLargeText();

// Builds the failing side of a SessionResult from an SMTP reply.
inline std::unexpected<SessionError> Reject(int code, EnhancedCode enhanced, std::string message) {
  return std::unexpected<SessionError>(SmtpError{code, enhanced, std::move(message)});
}

}  // namespace smtpd
