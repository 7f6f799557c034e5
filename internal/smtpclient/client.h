// The SMTP client of outbound delivery: greeting, EHLO (HELO when EHLO is
// refused), the server's extensions, STARTTLS, AUTH PLAIN, MAIL, RCPT, DATA
// and QUIT over one net::Conn.
//
// Every step runs under a deadline: the time-outs below (RFC 5321 section
// 4.5.3.2) per reply and per write, never later than the context's own
// deadline. The context's stop token interrupts whatever call is blocked,
// so a server that stops answering can hold a client for one time-out at
// most, and a stopping daemon at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "internal/net/tls.h"
#include "internal/smtpclient/data_encoder.h"
#include "internal/smtpclient/reply.h"

namespace smtpclient {

struct Timeouts {
  using Duration = std::chrono::steady_clock::duration;
  Duration Greeting = std::chrono::minutes(5);
  // EHLO, HELO, STARTTLS and its handshake, AUTH, MAIL, RCPT, QUIT.
  Duration Command = std::chrono::minutes(5);
  Duration DataStart = std::chrono::minutes(2);  // the reply to DATA
  Duration DataBlock = std::chrono::minutes(3);  // each write of the message
  Duration DataEnd = std::chrono::minutes(10);   // the reply after the final dot
};

class Client {
 public:
  // Takes over the connection and reads the server's greeting (220).
  // server_name is the name STARTTLS verifies the certificate against and
  // the name that decides whether a password may go without TLS.
  static base::Result<std::unique_ptr<Client>> New(std::unique_ptr<net::Conn> conn,
                                                   std::string server_name,
                                                   const base::Context& ctx,
                                                   const Timeouts& timeouts = {});
  // Only New makes clients; the key keeps the constructor usable by
  // std::make_unique without opening it to callers.
  class Key {
    friend class Client;
    Key() = default;
  };
  Client(Key, std::unique_ptr<net::Conn> conn, std::string server_name, const base::Context& ctx,
         const Timeouts& timeouts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // EHLO local_name; when the server refuses it, HELO local_name (and no
  // extensions). The name is kept for the EHLO that follows STARTTLS.
  base::Result<void> Hello(std::string_view local_name);

  // Whether the last EHLO reply listed the extension (any case), and its
  // parameters ("PLAIN LOGIN" for AUTH).
  bool Extension(std::string_view name) const;
  std::string ExtensionParams(std::string_view name) const;

  // STARTTLS, the handshake (verifying per config and check against the
  // server name) and a fresh EHLO, whose extensions replace the plain-text
  // ones.
  base::Result<void> StartTLS(std::shared_ptr<const net::TLSClientConfig> config,
                              net::PeerCheck check = {});
  bool IsTLS() const { return conn_->IsTLS(); }
  // What the handshake agreed on and whether the certificate verified.
  const std::optional<net::TLSState>& TLS() const { return conn_->TLS(); }

  // AUTH PLAIN with an initial response. Refused without sending anything
  // when the connection is not encrypted and the server is not this host.
  base::Result<void> AuthPlain(std::string_view identity, std::string_view user,
                               std::string_view password);

  // MAIL FROM:<from>, with " BODY=8BITMIME" and " SMTPUTF8" when offered.
  // An empty from is the null sender. A 5yz reply to MAIL, RCPT, DATA or
  // the end of the data fails with an error that IsPermanent knows.
  base::Result<void> Mail(std::string_view from);
  base::Result<void> Rcpt(std::string_view to);

  // DATA (354 expected), then the message in one or more writes, then the
  // end marker and its reply.
  base::Result<void> Data();
  base::Result<void> WriteData(std::string_view chunk);
  base::Result<void> CloseData();

  // QUIT (221 expected); the connection is closed either way.
  base::Result<void> Quit();
  // Closes the connection; the client cannot be used after this.
  void Close();

 private:
  net::Deadline deadlineIn(Timeouts::Duration timeout) const;
  base::Result<void> write(std::string_view data, Timeouts::Duration timeout);
  // Sends one command line and reads the reply, whatever its code.
  base::Result<Reply> exchange(std::string_view line, Timeouts::Duration timeout);
  // The same, with a reply that must match `want` (see Expect).
  base::Result<Reply> command(std::string_view line, int want, Timeouts::Duration timeout);
  base::Result<void> ehlo();
  void readExtensions(const Reply& reply);

  std::unique_ptr<net::Conn> conn_;
  std::string server_name_;
  base::Context ctx_;
  Timeouts timeouts_;
  std::string local_name_ = "localhost";
  std::map<std::string, std::string> extensions_;  // upper-case keyword to parameters
  std::optional<DataEncoder> data_;                // set between Data and CloseData
  // Declared after conn_ so that it is gone before the connection is.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Whether a server name means this host, where a password may travel in
// plain text.
bool isLocalhost(std::string_view name);

}  // namespace smtpclient
