// The contract between the SMTP framework and the program that uses it. The
// program supplies a Backend, shared by every connection, that opens one
// Session per client; the framework speaks the protocol and calls the
// session's operations in protocol order on the connection's own thread.
//
// Life of a session: NewSession at the client's first HELO/EHLO (and again
// at the first one after STARTTLS, the old session having been logged out);
// then any number of transactions of Mail, Rcpt..., Data, each followed by
// Reset (RSET, the end of DATA/BDAT, and a repeated HELO/EHLO also call
// Reset); Logout when the connection ends or STARTTLS discards the session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/tls.h"
#include "internal/smtpd/errors.h"

namespace smtpd {

// What a back end may know about the client. Valid until the session's
// Logout returns.
class Connection {
 public:
  virtual ~Connection() = default;
  // "host:port", an IPv6 host in brackets, an IPv4 client always as IPv4.
  virtual const std::string& RemoteAddr() const = 0;
  virtual const std::string& LocalAddr() const = 0;
  virtual bool IsTLS() const = 0;
  virtual const std::optional<net::TLSState>& TLS() const = 0;
  // The name the client gave in HELO or EHLO.
  virtual const std::string& Hostname() const = 0;
  // The name this server goes by on the connection: the host name the
  // client reached by SNI when it is one of ours, else the configured one.
  virtual std::string ServerName() const = 0;
};

struct MailOptions {
  enum class Body { kUnspecified, k7Bit, k8BitMime };
  Body body = Body::kUnspecified;
  std::optional<uint64_t> size;  // SIZE=, already checked against the maximum
  bool require_tls = false;      // REQUIRETLS (only accepted on a TLS connection)
  std::string auth;              // AUTH= as sent (xtext), empty when absent
};

struct RcptOptions {};

// The message of one DATA or BDAT transaction: dot-unstuffed, every line
// ending in CR LF, never more than the server's maximum message size.
// A message that breaks a limit or a transfer that fails makes Read fail;
// the framework then brings the connection back in step with the client.
class DataReader {
 public:
  virtual ~DataReader() = default;
  // Up to out.size() bytes of the message; 0 once the message has ended.
  virtual base::Result<size_t> Read(std::span<char> out) = 0;
  // The rest of the message.
  base::Result<std::string> ReadAll();
};

// A DataReader over a fixed text, for testing sessions without a socket.
class StringDataReader : public DataReader {
 public:
  explicit StringDataReader(std::string message) : message_(std::move(message)) {}
  base::Result<size_t> Read(std::span<char> out) override;

 private:
  std::string message_;
  size_t offset_ = 0;
};

// One SASL exchange on the server side. The framework base64-decodes the
// client's responses and encodes the challenges.
class SaslServer {
 public:
  struct Step {
    std::string challenge;  // the next challenge (unused when done)
    bool done = false;      // authentication succeeded
  };
  virtual ~SaslServer() = default;
  // response is nothing for an AUTH command without an initial response,
  // else the decoded response ("" for an empty one). An error ends the
  // exchange with 454 4.7.0 and the error's text, or the SmtpError's reply.
  virtual SessionResult<Step> Next(std::optional<std::string_view> response) = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // The mechanisms advertised in EHLO (on TLS connections, or always when
  // insecure AUTH is allowed). AUTH is not advertised when empty.
  virtual std::vector<std::string> AuthMechanisms() = 0;
  // Called for every AUTH with the mechanism in upper case, whether it was
  // advertised or not; an error is the reply to AUTH.
  virtual SessionResult<std::unique_ptr<SaslServer>> Auth(std::string_view mechanism) = 0;
  // The reverse path without angle brackets ("" for the null sender).
  virtual SessionResult<void> Mail(std::string_view from, const MailOptions& options) = 0;
  // The forward path without angle brackets, as the client wrote it.
  virtual SessionResult<void> Rcpt(std::string_view to, const RcptOptions& options) = 0;
  // The message of a transaction with at least one accepted recipient.
  virtual SessionResult<void> Data(DataReader& reader) = 0;
  virtual void Reset() = 0;
  virtual void Logout() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called at the client's first HELO/EHLO (Hostname() is already set). An
  // error is the reply to that HELO/EHLO; the client may try again.
  virtual SessionResult<std::unique_ptr<Session>> NewSession(const Connection& conn) = 0;
};

}  // namespace smtpd
