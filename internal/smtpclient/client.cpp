/*
 * Carries one outbound SMTP dialogue over a net::Conn. New reads the 220 greeting; Hello sends
 * EHLO (HELO on refusal) and records the extensions; StartTLS upgrades the connection and sends
 * EHLO again; AuthPlain, Mail, Rcpt, Data, WriteData, CloseData and Quit follow. Every write and
 * every reply read runs under a deadline from deadlineIn, the earlier of a per-step time-out and
 * the context's deadline. A stop callback set up in the constructor interrupts the connection so
 * that a blocked read ends, and Close removes it before closing. Hello, ehlo and Mail share
 * extensions_ and local_name_, and data_ is set only between Data and CloseData.
 */
#include "internal/smtpclient/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/text.h"

namespace smtpclient {
namespace {

// A command argument with a line break would smuggle a second command.
base::Result<void> checkLine(std::string_view text) {
  // find_first_of matches either character, so a lone CR or a lone LF is refused as well as CRLF.
  // For example, "a@b>\r\nRCPT TO:<x" fails before anything is written.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return base::Fail("smtp: a line must not contain CR or LF");
  }
  return {};
}

}  // namespace

bool isLocalhost(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

Client::Client(Key, std::unique_ptr<net::Conn> conn, std::string server_name,
               const base::Context& ctx, const Timeouts& timeouts)
    : conn_(std::move(conn)), server_name_(std::move(server_name)), ctx_(ctx), timeouts_(timeouts) {
  // The callback holds the raw connection pointer, not this. Close resets on_stop_ before closing
  // conn_, and on_stop_ is declared after conn_, so the callback is gone before the connection is.
  // If the token is already stopped, std::stop_callback runs the callback right here, so the first
  // read fails at once.
  net::Conn* raw = conn_.get();
  on_stop_.emplace(ctx_.StopToken(), std::function<void()>([raw] { raw->Interrupt(); }));
}

// Destroying a client removes the stop callback and closes the connection even when Quit was never
// called.
Client::~Client() { Close(); }

base::Result<std::unique_ptr<Client>> Client::New(std::unique_ptr<net::Conn> conn,
                                                  std::string server_name, const base::Context& ctx,
                                                  const Timeouts& timeouts) {
  // A null connection is refused before any Client exists, so the members can use conn_ without
  // checking it.
  if (!conn) return base::Fail("smtp: no connection");
  auto client =
      std::make_unique<Client>(Key(), std::move(conn), std::move(server_name), ctx, timeouts);
  // The greeting has its own Greeting time-out. Any code other than 220, such as "554 5.3.2 go
  // away", becomes an error that carries the server's code and text.
  auto greeting = Expect(ReadReply(*client->conn_, client->deadlineIn(timeouts.Greeting)), 220);
  // A stop wakes the read by ending the connection, which reads as EOF;
  // the stop is the reason.
  if (!greeting) return base::Fail(ctx.Err().value_or(greeting.error()));
  return client;
}

// Worked example: a 5-minute Command time-out with the context deadline 10 s away gives a deadline
// 10 s from now. With the context deadline an hour away, it gives 5 minutes. The deadline is
// computed at each call, so each write and each read gets a fresh window.
net::Deadline Client::deadlineIn(Timeouts::Duration timeout) const {
  return std::min(std::chrono::steady_clock::now() + timeout, ctx_.Deadline());
}

base::Result<void> Client::write(std::string_view data, Timeouts::Duration timeout) {
  // A stopped or expired context fails here before any byte is sent, so no command is begun after
  // a stop.
  if (auto done = ctx_.Err()) return base::Fail(*done);
  conn_->SetWriteDeadline(deadlineIn(timeout));
  return conn_->Write(data);
}

base::Result<Reply> Client::exchange(std::string_view line, Timeouts::Duration timeout) {
  // The CRLF is added here, so callers pass the bare line. Lines that carry caller text have
  // already passed checkLine. A failed write skips the read.
  if (auto ok = write(fmt::format("{}\r\n", line), timeout); !ok) return base::Fail(ok.error());
  return ReadReply(*conn_, deadlineIn(timeout));
}

// Expect matches `want` as a decimal prefix: 25 accepts 250 and 251, while 250 accepts only 250.
base::Result<Reply> Client::command(std::string_view line, int want, Timeouts::Duration timeout) {
  return Expect(exchange(line, timeout), want);
}

base::Result<void> Client::ehlo() {
  // Sends the stored local_name_, so the EHLO after STARTTLS repeats the name given to Hello, or
  // "localhost" if Hello was never called. Unlike Hello, this has no HELO fallback.
  auto reply = command("EHLO " + local_name_, 250, timeouts_.Command);
  if (!reply) return base::Fail(reply.error());
  readExtensions(*reply);
  return {};
}

void Client::readExtensions(const Reply& reply) {
  // Clearing first means a later list replaces an earlier one entirely, which is how STARTTLS
  // drops the extensions offered in plain text.
  extensions_.clear();
  // The first line names the server; each further line is one extension.
  const std::vector<std::string> lines = base::Split(reply.Text, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = base::TrimSpace(lines[i]);
    if (line.empty()) continue;
    // For example, "AUTH PLAIN LOGIN" stores "AUTH" with "PLAIN LOGIN", and "8bitmime" with no
    // space stores "8BITMIME" with "". If a keyword is repeated, its last parameters win.
    const size_t space = line.find(' ');
    const std::string keyword = base::ToUpper(line.substr(0, space));
    extensions_[keyword] =
        space == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(space + 1)));
  }
}

base::Result<void> Client::Hello(std::string_view local_name) {
  // The name is checked before it is stored, so a refused name neither reaches the server nor
  // replaces local_name_.
  if (auto ok = checkLine(local_name); !ok) return ok;
  local_name_ = std::string(local_name);
  auto reply = exchange("EHLO " + local_name_, timeouts_.Command);
  // Only a refusal calls for HELO; after a broken connection it would fail too.
  if (!reply) return base::Fail(reply.error());
  // Only exactly 250 counts as acceptance. Any other code, such as 502 or 250's neighbour 251,
  // leads to HELO.
  if (reply->Code == 250) {
    readExtensions(*reply);
    return {};
  }
  // HELO brings no extension list, so none are kept, and Mail then adds no BODY or SMTPUTF8
  // parameter.
  extensions_.clear();
  auto helo = command("HELO " + local_name_, 250, timeouts_.Command);
  if (!helo) return base::Fail(helo.error());
  return {};
}

bool Client::Extension(std::string_view name) const {
  // The name is upper-cased to match the stored keywords, so "starttls" finds "STARTTLS".
  return extensions_.contains(base::ToUpper(name));
}

std::string Client::ExtensionParams(std::string_view name) const {
  auto it = extensions_.find(base::ToUpper(name));
  // A missing extension and an extension without parameters both give "", so only Extension tells
  // them apart.
  return it == extensions_.end() ? "" : it->second;
}

base::Result<void> Client::StartTLS(std::shared_ptr<const net::TLSClientConfig> config,
                                    net::PeerCheck check) {
  // Any reply but 220, such as "554 5.7.0 not now", fails before the handshake, and the connection
  // stays plain.
  if (auto reply = command("STARTTLS", 220, timeouts_.Command); !reply) {
    return base::Fail(reply.error());
  }
  // The handshake gets one Command time-out, capped by the context's deadline. The certificate is
  // checked against server_name_, so a client created for "other.test" fails against a certificate
  // for "mx.test".
  auto handshake = conn_->StartTLSClient(std::move(config), server_name_,
                                         ctx_.WithDeadline(deadlineIn(timeouts_.Command)), check);
  // A failed handshake is returned as it is; nothing continues over the plain connection.
  if (!handshake) return handshake;
  // What the server offered in plain text no longer counts (RFC 3207).
  return ehlo();
}

base::Result<void> Client::AuthPlain(std::string_view identity, std::string_view user,
                                     std::string_view password) {
  // This refusal returns before exchange, so no AUTH line is written at all.
  if (!conn_->IsTLS() && !isLocalhost(server_name_)) {
    return base::Fail("smtp: refusing to send a password over a connection without TLS");
  }
  std::string response;
  // The PLAIN message is identity, NUL, user, NUL, password, encoded whole in Base64. An empty
  // identity still leaves the leading NUL: ("", "u", "p") gives the bytes "\0u\0p".
  response.append(identity).push_back('\0');
  response.append(user).push_back('\0');
  response.append(password);
  auto reply = exchange("AUTH PLAIN " + base::Base64Encode(response), timeouts_.Command);
  if (!reply) return base::Fail(reply.error());
  // 235 means accepted and 334 means the server wants more. Anything else, such as "535 5.7.8 bad
  // credentials", becomes an error carrying the server's code and text.
  if (reply->Code == 235) return {};
  if (reply->Code == 334) {
    // PLAIN has nothing more to say; cancel the exchange as RFC 4954 asks.
    auto cancel = exchange("*", timeouts_.Command);
    if (!cancel) return base::Fail(cancel.error());
    return base::Fail("smtp: unexpected server challenge");
  }
  return base::Fail(ReplyError(*reply));
}

base::Result<void> Client::Mail(std::string_view from) {
  if (auto ok = checkLine(from); !ok) return ok;
  std::string line = fmt::format("MAIL FROM:<{}>", from);
  // The parameters are added only when the last EHLO listed them. After HELO the line stays bare,
  // as in "MAIL FROM:<>" for an empty from.
  if (Extension("8BITMIME")) line += " BODY=8BITMIME";
  if (Extension("SMTPUTF8")) line += " SMTPUTF8";
  auto reply = ExpectInTransaction(exchange(line, timeouts_.Command), 250);
  if (!reply) return base::Fail(reply.error());
  return {};
}

base::Result<void> Client::Rcpt(std::string_view to) {
  if (auto ok = checkLine(to); !ok) return ok;
  // A want of 25 accepts 250 and 251. A 354, 4yz or 5yz reply fails, and per the header only a 5yz
  // reply counts as permanent.
  auto reply =
      ExpectInTransaction(exchange(fmt::format("RCPT TO:<{}>", to), timeouts_.Command), 25);
  if (!reply) return base::Fail(reply.error());
  return {};
}

base::Result<void> Client::Data() {
  // The reply to DATA is waited for with DataStart rather than Command.
  auto reply = ExpectInTransaction(exchange("DATA", timeouts_.DataStart), 354);
  if (!reply) return base::Fail(reply.error());
  // Each message gets a fresh encoder, so the line state left by an earlier message does not carry
  // over.
  data_.emplace();
  return {};
}

base::Result<void> Client::WriteData(std::string_view chunk) {
  if (!data_) return base::Fail("smtp: data written outside DATA");
  // Encoded in pieces so that a large message is never copied whole.
  constexpr size_t kPiece = 64 * 1024;
  std::string out;
  // For example, a 150 KiB chunk goes out in pieces of 64, 64 and 22 KiB, each written under its
  // own DataBlock deadline. The encoder keeps its state between pieces and between calls, so a CR
  // that ends one piece and an LF that starts the next still make one line end.
  for (size_t at = 0; at < chunk.size(); at += kPiece) {
    out.clear();
    data_->Encode(chunk.substr(at, kPiece), out);
    if (auto ok = write(out, timeouts_.DataBlock); !ok) return ok;
  }
  return {};
}

base::Result<void> Client::CloseData() {
  if (!data_) return base::Fail("smtp: data closed outside DATA");
  std::string end;
  // Finish ends an unterminated last line and appends the dot line: data ending in "line" closes
  // as "line\r\n.\r\n".
  data_->Finish(end);
  // data_ is cleared before the write, so whatever the outcome, WriteData and CloseData fail until
  // the next Data.
  data_.reset();
  if (auto ok = write(end, timeouts_.DataBlock); !ok) return ok;
  // No command line is sent for the end of the data, so the reply is read directly, with the
  // longer DataEnd time-out.
  auto reply = ExpectInTransaction(ReadReply(*conn_, deadlineIn(timeouts_.DataEnd)), 250);
  if (!reply) return base::Fail(reply.error());
  return {};
}

base::Result<void> Client::Quit() {
  auto reply = command("QUIT", 221, timeouts_.Command);
  // The connection is closed whether or not 221 arrives; a bad QUIT reply is still returned as the
  // error.
  Close();
  if (!reply) return base::Fail(reply.error());
  return {};
}

void Client::Close() {
  // The stop callback goes first: it must not interrupt a socket that is
  // being closed (its removal waits for a callback already running).
  on_stop_.reset();
  if (conn_) conn_->Close();
}

}  // namespace smtpclient
