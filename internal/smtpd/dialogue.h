// Dialogue: the SMTP conversation on one connection, from the greeting to
// QUIT, run on the connection's own thread. It keeps the protocol state
// (HELO seen, session, sender, recipient count, login), turns the
// session's results into replies and queues replies until the client has
// nothing more in flight (PIPELINING).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/net/conn.h"
#include "internal/smtpd/backend.h"
#include "internal/smtpd/options.h"
#include "internal/smtpd/transfer.h"

namespace smtpd {

class Dialogue final : public Connection, private TransferChannel {
 public:
  Dialogue(Backend& backend, const Options& options, net::Conn& conn, bool implicit_tls)
      : backend_(backend), options_(options), conn_(conn), implicit_tls_(implicit_tls) {}
  ~Dialogue() override;
  Dialogue(const Dialogue&) = delete;
  Dialogue& operator=(const Dialogue&) = delete;

  // Runs the conversation until QUIT, a fatal error or the end of the
  // connection. The session, if any, is logged out before it returns.
  void Run();

  const std::string& RemoteAddr() const override { return conn_.RemoteAddr(); }
  const std::string& LocalAddr() const override { return conn_.LocalAddr(); }
  bool IsTLS() const override { return conn_.IsTLS(); }
  const std::optional<net::TLSState>& TLS() const override { return conn_.TLS(); }
  const std::string& Hostname() const override { return helo_; }

 private:
  // TransferChannel
  void FlushIfIdle() override;
  void Reply(int code, std::optional<EnhancedCode> enhanced, std::string_view text) override;
  base::Result<net::Line> ReadCommandLine() override;

  void Dispatch(std::string_view line);
  void HandleHello(bool extended, const std::string& name);
  void HandleMail(const std::string& arg);
  void HandleRcpt(const std::string& arg);
  void HandleData(const std::string& arg);
  void HandleBdat(const std::string& arg);
  void HandleStartTLS(const std::string& arg);
  void HandleAuth(const std::string& arg);

  std::vector<std::string> Extensions();
  void ReplyLines(int code, const std::vector<std::string>& lines);
  // The session's own SMTP error, or the fallback code with the message.
  void ReplyError(const SessionError& error, int code, EnhancedCode enhanced);
  void ReplyData(const SessionResult<void>& result);
  // A failed read of a command: time-outs are told to the client.
  void ReadFailed(const base::Error& error);
  bool Flush();

  SessionResult<void> CallData(DataReader& reader);
  // Replies to a finished transfer and ends its transaction.
  void Conclude(const Transfer& transfer, const SessionResult<void>& result);
  // Reads and drops the bytes of a refused BDAT chunk.
  bool Discard(uint64_t bytes);
  void EndTransaction();
  void EndSession();
  void Log(std::string_view text);

  Backend& backend_;
  const Options& options_;
  net::Conn& conn_;
  bool implicit_tls_;

  std::string out_;  // replies not yet sent
  std::string helo_;
  std::unique_ptr<Session> session_;
  bool authenticated_ = false;
  bool has_sender_ = false;
  int recipients_ = 0;
  bool closing_ = false;
};

}  // namespace smtpd
