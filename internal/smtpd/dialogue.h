// Dialogue: the SMTP conversation on one connection, from the greeting to
// QUIT, run on the connection's own thread. The protocol is one table of
// commands (dialogue.cpp): the states each command is allowed in, the reply
// when it is not, and its handler. The dialogue turns the session's results
// into replies, queues replies until the client has nothing more in flight
// (PIPELINING) and drops a client that keeps making protocol errors.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/net/conn.h"
#include "internal/metrics/metrics.h"
#include "internal/smtpd/backend.h"
#include "internal/smtpd/options.h"
#include "internal/smtpd/transfer.h"

namespace smtpd {

// Protocol errors in a row (with no progress between them) a client may
// make; the one that reaches this count is answered and followed by 421 and
// the end of the connection.
inline constexpr int kMaxProtocolErrors = 10;

// Where the conversation stands. Each state holds what the ones before it
// established: a session after HELO/EHLO, a sender after MAIL, at least one
// recipient after RCPT. A transfer (DATA, BDAT) runs inside its command and
// ends back in kHelo.
enum class State { kGreeted, kHelo, kMail, kRcpt };

// A reply that refuses a command.
struct Refusal;

// The server's side of a message transfer (DATA, or one BDAT chunk): a
// shutdown ends idle connections at once but lets a transfer under way
// finish and send its reply.
class TransferGate {
 public:
  virtual ~TransferGate() = default;
  // False when the server is shutting down: the transfer is not started.
  virtual bool BeginTransfer(net::Conn& conn) = 0;
  // Called once the transfer's reply is queued. False when the server is
  // shutting down: the dialogue sends its replies and ends.
  virtual bool EndTransfer(net::Conn& conn) = 0;
};

// What one listener counts; the server looks the series up once. Either
// may be null.
struct ListenerMetrics {
  metrics::Counter* connections = nullptr;
  metrics::Histogram* data_to_reply = nullptr;  // end of a message to its 250
  metrics::Counter* refused_size = nullptr;     // messages over the size limit
};

class Dialogue final : public Connection, private TransferChannel {
 public:
  Dialogue(Backend& backend, const Options& options, net::Conn& conn, bool implicit_tls,
           TransferGate* gate = nullptr, const ListenerMetrics* listener_metrics = nullptr)
      : backend_(backend),
        options_(options),
        conn_(conn),
        implicit_tls_(implicit_tls),
        gate_(gate),
        listener_metrics_(listener_metrics) {}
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
  std::string ServerName() const override;

 private:
  struct Command;
  static const Command kCommands[];

  // TransferChannel
  void FlushIfIdle() override;
  void Reply(int code, std::optional<EnhancedCode> enhanced, std::string_view text) override;
  base::Result<net::Line> ReadCommandLine(std::chrono::steady_clock::time_point not_after) override;
  TransferLimits Limits() const;

  // Looks the verb up in the table, checks its preconditions and runs it.
  void Dispatch(std::string_view line);
  void Refuse(const Command& command, const Refusal& refusal, const std::string& arg);

  // Handlers, called only in the states the table allows.
  void HandleHelo(const std::string& arg);
  void HandleEhlo(const std::string& arg);
  void HandleHello(bool extended, const std::string& name);
  void HandleMail(const std::string& arg);
  void HandleRcpt(const std::string& arg);
  void HandleData(const std::string& arg);
  void HandleBdat(const std::string& arg);
  void HandleRset(const std::string& arg);
  void HandleNoop(const std::string& arg);
  void HandleVrfy(const std::string& arg);
  void HandleQuit(const std::string& arg);
  void HandleStartTLS(const std::string& arg);
  void HandleAuth(const std::string& arg);
  // Conditions of a command beyond the state; the refusal when unmet.
  const Refusal* StartTLSRefusal() const;
  const Refusal* AuthRefusal() const;

  std::vector<std::string> Extensions();
  void ReplyLines(int code, const std::vector<std::string>& lines);
  // The session's own SMTP error, or the fallback code with the message.
  void ReplyError(const SessionError& error, int code, EnhancedCode enhanced);
  void ReplyData(const SessionResult<void>& result);
  // A reply to a command that is unknown, malformed or out of order; the
  // last one a client may make ends the connection.
  void ProtocolError(int code, EnhancedCode enhanced, std::string_view text);
  void ProtocolError(const Refusal& refusal);
  // Counts a step that led nowhere; the last one allowed ends the connection.
  void CountError();
  // The client logged in or got a message accepted: its time starts again.
  void MadeProgress();
  // A failed read of a command: time-outs are told to the client.
  void ReadFailed(const base::Error& error);
  bool Flush();

  SessionResult<void> CallData(DataReader& reader);
  // Replies to a finished transfer and ends its transaction.
  void Conclude(const Transfer& transfer, const SessionResult<void>& result);
  // Asks the gate whether a transfer may start; refuses it when not.
  bool BeginTransfer();
  void EndTransfer();
  // Reads and drops the bytes of a refused BDAT chunk.
  bool Discard(uint64_t bytes);
  void EndTransaction();
  void EndSession();
  void Log(std::string_view text);

  Backend& backend_;
  const Options& options_;
  net::Conn& conn_;
  bool implicit_tls_;
  TransferGate* gate_;
  const ListenerMetrics* listener_metrics_;

  std::string out_;  // replies not yet sent
  State state_ = State::kGreeted;
  std::string helo_;
  std::unique_ptr<Session> session_;  // present in every state but kGreeted
  bool authenticated_ = false;
  int recipients_ = 0;
  int errors_ = 0;
  bool closing_ = false;
  // Commands must come before this until the client logs in or gets a
  // message accepted.
  std::chrono::steady_clock::time_point progress_deadline_ =
      std::chrono::steady_clock::time_point::max();
};

}  // namespace smtpd
