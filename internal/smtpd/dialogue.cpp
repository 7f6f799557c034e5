/*
 * Runs one SMTP connection from the greeting to its close. Run reads command lines and Dispatch
 * checks each against the kCommands table and the state machine kGreeted, kHelo, kMail, kRcpt; the
 * handlers then call into the back end's Session. Replies collect in out_ and are written when no
 * complete command line is already buffered, when the queue grows large, or when Flush is called
 * directly. Any handler, failed read or failed write sets closing_, and the Run loop then flushes
 * and ends the session. errors_ counts protocol errors until the dialogue moves forward. Message
 * bodies pass through DotReader or ChunkReader, and Conclude picks the reply.
 */
#include "internal/smtpd/dialogue.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/smtpd/sasl.h"
#include "internal/smtpd/syntax.h"

namespace smtpd {
namespace {

// Replies are sent at the latest when this much is queued, so a client that
// pipelines without reading cannot make us hold an unbounded backlog.
constexpr size_t kMaxQueuedReplies = 16 * 1024;

// Sent with 452 whenever the shared byte budget cannot take a message, both before and during a
// transfer.
constexpr std::string_view kOverBudget = "Too much mail in transit, try again later";

}  // namespace

// EndSession calls the back end's Logout, which may throw. The exception is caught here and only
// logged, so it never leaves the destructor.
Dialogue::~Dialogue() {
  try {
    EndSession();
  } catch (const std::exception& e) {
    Log(fmt::format("smtpd: logout for {} failed: {}", conn_.RemoteAddr(), e.what()));
  }
}

// error_log is optional; without it the text is dropped.
void Dialogue::Log(std::string_view text) {
  if (options_.error_log) options_.error_log(text);
}

void Dialogue::Run() {
  // Every command read waits no later than progress_deadline_, so a client that stays busy without
  // ever moving forward still times out.
  MadeProgress();
  if (implicit_tls_) {
    auto ctx = base::Context::Background().WithTimeout(options_.read_timeout);
    // With implicit TLS the handshake comes before the greeting, and a failed handshake ends the
    // connection without any reply.
    if (auto done = conn_.StartTLSServer(options_.tls, ctx); !done) {
      Log(fmt::format("smtpd: TLS handshake with {} failed: {}", conn_.RemoteAddr(),
                      done.error().Message()));
      return;
    }
  }
  Reply(220, std::nullopt, fmt::format("{} ESMTP Service Ready", ServerName()));
  while (!closing_) {
    // The read is bounded by the earlier of the per-read timeout and the progress deadline.
    auto line = ReadCommandLine(progress_deadline_);
    if (!line) {
      ReadFailed(line.error());
      break;
    }
    // An over-long command line is answered with 500 and ends the loop, which closes the
    // connection.
    if (line->too_long) {
      Reply(500, EnhancedCode{5, 4, 0}, "Too long line, closing connection");
      break;
    }
    Dispatch(line->text);
  }
  // Flush sends the last queued replies, such as 221 or 421, before the session is logged out.
  Flush();
  EndSession();
}

// Returns the configured spelling of the SNI name when it matches one of server_names
// case-insensitively; SNI "MX.example.org" with "mx.example.org" configured gives
// "mx.example.org". No TLS, an empty SNI name or no match gives options_.domain.
std::string Dialogue::ServerName() const {
  if (const auto& tls = conn_.TLS(); tls && !tls->server_name.empty()) {
    for (const std::string& name : options_.server_names) {
      if (base::EqualFold(name, tls->server_name)) return name;
    }
  }
  return options_.domain;
}

// --- replies and reads ---

void Dialogue::Reply(int code, std::optional<EnhancedCode> enhanced, std::string_view text) {
  // With an enhanced code the line becomes "502 5.5.1 text"; without one it is "220 text".
  std::string prefix = enhanced ? enhanced->Text() + " " : "";
  out_ += fmt::format("{} {}{}\r\n", code, prefix, CleanReplyText(text));
  if (out_.size() >= kMaxQueuedReplies) Flush();
}

// Every line but the last puts '-' after the code and the last puts ' ', which marks the end of
// the reply: lines a, b, c give "250-a", "250-b", "250 c". Unlike Reply, it never flushes on size.
void Dialogue::ReplyLines(int code, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    char separator = i + 1 < lines.size() ? '-' : ' ';
    out_ += fmt::format("{}{}{}\r\n", code, separator, CleanReplyText(lines[i]));
  }
}

// An SmtpError from the back end carries its own full reply and is used as it is; any other error
// gets the given default code and enhanced code with the error's message.
void Dialogue::ReplyError(const SessionError& error, int code, EnhancedCode enhanced) {
  if (const SmtpError* smtp = error.Smtp()) {
    Reply(smtp->code, smtp->enhanced, smtp->message);
  } else {
    Reply(code, enhanced, error.Message());
  }
}

// An accepted message counts as progress: errors_ is cleared and the progress deadline moves on. A
// plain error becomes 554 with its text.
void Dialogue::ReplyData(const SessionResult<void>& result) {
  if (result) {
    errors_ = 0;
    MadeProgress();
    Reply(250, EnhancedCode{2, 0, 0}, "OK: queued");
  } else if (const SmtpError* smtp = result.error().Smtp()) {
    Reply(smtp->code, smtp->enhanced, smtp->message);
  } else {
    Reply(554, EnhancedCode{5, 0, 0}, "Error: transaction failed: " + result.error().Message());
  }
}

// out_ is cleared even when the write fails, and a failure sets closing_ so the loop stops. The
// return value lets HandleStartTLS skip the handshake when its 220 never went out.
bool Dialogue::Flush() {
  if (out_.empty()) return true;
  conn_.SetWriteDeadline(std::chrono::steady_clock::now() + options_.write_timeout);
  auto written = conn_.Write(out_);
  out_.clear();
  if (!written) closing_ = true;
  return written.has_value();
}

// Replies wait only while the client's next command is already here in
// full: a partial line may be all the client sends before it reads them.
void Dialogue::FlushIfIdle() {
  if (!conn_.HasBufferedLine()) Flush();
}

base::Result<net::Line> Dialogue::ReadCommandLine(std::chrono::steady_clock::time_point not_after) {
  // Queued replies go out before the wait unless the next command is already buffered; once
  // closing_ is set, nothing more is read.
  FlushIfIdle();
  if (closing_) return base::Fail("connection closed");
  // With read_timeout at 5 minutes and 1 minute left before not_after, the read may wait only 1
  // minute.
  conn_.SetReadDeadline(
      std::min(std::chrono::steady_clock::now() + options_.read_timeout, not_after));
  return conn_.ReadLine(options_.max_line_length);
}

void Dialogue::MadeProgress() {
  // A progress_timeout of zero or less turns the deadline off by using time_point::max.
  progress_deadline_ = options_.progress_timeout.count() > 0
                           ? std::chrono::steady_clock::now() + options_.progress_timeout
                           : std::chrono::steady_clock::time_point::max();
}

// Only a timeout gets a 421 reply; any other read failure closes the connection without one.
void Dialogue::ReadFailed(const base::Error& error) {
  if (error.Is(base::ErrorKind::kTimeout)) {
    Reply(421, EnhancedCode{4, 4, 2}, "Idle timeout, bye bye");
  }
  closing_ = true;
}

// --- commands ---

struct Refusal {
  int code;
  EnhancedCode enhanced;
  std::string_view text;
};

namespace {

using States = unsigned;
// Builds a bit set with one bit per State value. Going by kMissing's order, In({State::kHelo}) is
// 0b10.
constexpr States In(std::initializer_list<State> states) {
  States set = 0;
  for (State state : states) set |= 1u << static_cast<int>(state);
  return set;
}
// Commands allowed in every state are never too early or too late, so only their condition can
// refuse them. kMissing needs no kRcpt entry, because no state lies above kRcpt.
constexpr States kAnyState = In({State::kGreeted, State::kHelo, State::kMail, State::kRcpt});

// What a command that comes too early lacks, by the state it came in.
constexpr Refusal kMissing[] = {
    /* kGreeted */ {502, {5, 5, 1}, "Please introduce yourself first."},
    /* kHelo */ {503, {5, 5, 1}, "Missing MAIL FROM command."},
    /* kMail */ {503, {5, 5, 1}, "Missing RCPT TO command."},
};
// The too-late reply for MAIL in kMail or kRcpt, when a sender has already been given.
constexpr Refusal kSenderGiven = {503, {5, 5, 1}, "Sender already specified"};
// The too-late reply for AUTH after MAIL, in kMail or kRcpt.
constexpr Refusal kAuthInTransaction = {
    503, {5, 5, 1}, "AUTH not permitted during a mail transaction"};
constexpr Refusal kAlreadyTLS = {503, {5, 5, 1}, "Already running in TLS"};
constexpr Refusal kNoTLS = {502, {5, 5, 1}, "TLS not supported"};
// The AUTH condition's reply on a connection without TLS when insecure AUTH is off.
constexpr Refusal kTLSRequired = {523, {5, 7, 10}, "TLS is required"};
constexpr Refusal kAlreadyAuthenticated = {503, {5, 5, 1}, "Already authenticated"};
// Also used by Refuse when a refused BDAT's size cannot be parsed, because the chunk length is
// then unknown.
constexpr Refusal kBdatSyntax = {501, {5, 5, 4}, "Syntax: BDAT size [LAST]"};

using D = Dialogue;

}  // namespace

struct Dialogue::Command {
  std::string_view verb;
  // When false, any argument at all gets a 501.
  bool takes_args;
  // A bit set made by In(). Dispatch's test for too early or too late needs these states to be
  // consecutive.
  States allowed;
  // The reply in a state past the allowed ones; a state before them gets
  // what it lacks (kMissing).
  const Refusal* too_late;
  // Further conditions, checked once the command is not too early.
  const Refusal* (Dialogue::*condition)() const;
  // Called with the argument only after every check has passed.
  void (Dialogue::*handle)(const std::string& arg);
  // A chunk of message data follows the command and is read even when the
  // command is refused.
  bool carries_chunk;
};

// The protocol. A command is checked in this order: its arguments, whether
// it comes too early (the reply names what is missing), its condition,
// whether it comes too late.
// clang-format off
const Dialogue::Command Dialogue::kCommands[] = {
  // verb      args   allowed in                          too late             condition             handler                 chunk
  {"HELO",     true,  kAnyState,                          nullptr,             nullptr,              &D::HandleHelo,         false},
  {"EHLO",     true,  kAnyState,                          nullptr,             nullptr,              &D::HandleEhlo,         false},
  {"MAIL",     true,  In({State::kHelo}),                 &kSenderGiven,       nullptr,              &D::HandleMail,         false},
  {"RCPT",     true,  In({State::kMail, State::kRcpt}),   nullptr,             nullptr,              &D::HandleRcpt,         false},
  {"DATA",     false, In({State::kRcpt}),                 nullptr,             nullptr,              &D::HandleData,         false},
  {"BDAT",     true,  In({State::kRcpt}),                 nullptr,             nullptr,              &D::HandleBdat,         true},
  {"RSET",     true,  kAnyState,                          nullptr,             nullptr,              &D::HandleRset,         false},
  {"NOOP",     true,  kAnyState,                          nullptr,             nullptr,              &D::HandleNoop,         false},
  {"VRFY",     true,  kAnyState,                          nullptr,             nullptr,              &D::HandleVrfy,         false},
  {"QUIT",     true,  kAnyState,                          nullptr,             nullptr,              &D::HandleQuit,         false},
  {"STARTTLS", false, kAnyState,                          nullptr,             &D::StartTLSRefusal,  &D::HandleStartTLS,     false},
  {"AUTH",     true,  In({State::kHelo}),                 &kAuthInTransaction, &D::AuthRefusal,      &D::HandleAuth,         false},
};
// clang-format on

void Dialogue::Dispatch(std::string_view line) {
  // The whole table is scanned; each verb appears in it once, so at most one entry matches.
  auto [verb, arg] = SplitCommand(line);
  const Command* command = nullptr;
  for (const Command& candidate : kCommands) {
    if (candidate.verb == verb) command = &candidate;
  }
  if (!command) {
    return ProtocolError(500, EnhancedCode{5, 5, 2}, "Syntax error, command unrecognized");
  }
  if (!command->takes_args && !arg.empty()) {
    return ProtocolError(501, EnhancedCode{5, 5, 4}, fmt::format("{} takes no arguments", verb));
  }
  const States here = In({state_});
  // For example, MAIL is allowed in 0b10. In kGreeted (0b1) it is too early and gets kMissing[0],
  // "Please introduce yourself first."; in kMail (0b100) it is too late and gets kSenderGiven.
  const bool allowed = (command->allowed & here) != 0;
  // Each command's allowed states are consecutive, so a refused state is
  // either below all of them (too early) or above all of them (too late).
  if (!allowed && command->allowed > here) {
    return Refuse(*command, kMissing[static_cast<int>(state_)], arg);
  }
  // A condition runs before the too-late check. AUTH in kMail on a connection without TLS, with
  // insecure AUTH off, therefore gets 523 rather than the transaction refusal.
  if (command->condition) {
    if (const Refusal* refusal = (this->*command->condition)()) {
      return Refuse(*command, *refusal, arg);
    }
  }
  // too_late is null only for commands whose allowed states reach kRcpt or cover all states, and
  // no state lies beyond those, so it is never null here.
  if (!allowed) return Refuse(*command, *command->too_late, arg);
  const State before = state_;
  (this->*command->handle)(arg);
  // A forward move, such as HELO from kGreeted to kHelo or the first RCPT from kMail to kRcpt,
  // clears the count; a second RCPT stays in kRcpt and does not.
  if (state_ > before) errors_ = 0;  // the client is getting somewhere
}

// A refused BDAT still has its chunk on the wire, so its bytes are read and dropped to keep the
// next command line aligned. If the discard fails, closing_ is already set and no refusal is sent.
void Dialogue::Refuse(const Command& command, const Refusal& refusal, const std::string& arg) {
  if (command.carries_chunk) {
    auto chunk = ParseBdatArg(arg);
    if (!chunk) return ProtocolError(kBdatSyntax);
    if (!Discard(chunk->size)) return;
  }
  ProtocolError(refusal);
}

// Errors count until the dialogue moves forward (a greeting, a sender, the
// first recipient, an accepted message): a client that only sends garbage,
// or garbage between commands that lead nowhere, is dropped.
void Dialogue::ProtocolError(int code, EnhancedCode enhanced, std::string_view text) {
  Reply(code, enhanced, text);
  CountError();
}

// Also counts failed AUTH attempts. When errors_ reaches kMaxProtocolErrors, the client gets 421
// and the connection closes.
void Dialogue::CountError() {
  if (++errors_ >= kMaxProtocolErrors) {
    Reply(421, EnhancedCode{4, 7, 0}, "Too many errors, closing connection");
    closing_ = true;
  }
}

void Dialogue::ProtocolError(const Refusal& refusal) {
  ProtocolError(refusal.code, refusal.enhanced, refusal.text);
}

// Ends any transaction but keeps the session, the greeting and the authentication.
void Dialogue::HandleRset(const std::string&) {
  EndTransaction();
  Reply(250, EnhancedCode{2, 0, 0}, "Session reset");
}

void Dialogue::HandleNoop(const std::string&) { Reply(250, EnhancedCode{2, 0, 0}, "OK"); }

// Always answers 252 without consulting the back end.
void Dialogue::HandleVrfy(const std::string&) {
  Reply(252, EnhancedCode{2, 5, 0},
        "Cannot VRFY user, but will accept message and attempt delivery");
}

// Setting closing_ stops the Run loop, which flushes this 221 before it ends the session.
void Dialogue::HandleQuit(const std::string&) {
  Reply(221, EnhancedCode{2, 0, 0}, "Bye");
  closing_ = true;
}

// STARTTLS is listed only while TLS is configured and not yet active. AUTH is listed only over TLS
// or with insecure AUTH allowed, and only when the session names mechanisms. SIZE and LIMITS
// appear only for positive limits. session_ must already be set.
std::vector<std::string> Dialogue::Extensions() {
  std::vector<std::string> out = {"PIPELINING", "8BITMIME", "ENHANCEDSTATUSCODES", "CHUNKING"};
  if (options_.tls && !conn_.IsTLS()) out.emplace_back("STARTTLS");
  if (conn_.IsTLS() || options_.allow_insecure_auth) {
    std::vector<std::string> mechanisms = session_->AuthMechanisms();
    if (!mechanisms.empty()) out.push_back("AUTH " + base::Join(mechanisms, " "));
  }
  if (options_.enable_requiretls && conn_.IsTLS()) out.emplace_back("REQUIRETLS");
  if (options_.max_message_bytes > 0) {
    out.push_back(fmt::format("SIZE {}", options_.max_message_bytes));
  }
  if (options_.max_recipients > 0) {
    out.push_back(fmt::format("LIMITS RCPTMAX={}", options_.max_recipients));
  }
  return out;
}

void Dialogue::HandleHelo(const std::string& arg) { HandleHello(false, arg); }
void Dialogue::HandleEhlo(const std::string& arg) { HandleHello(true, arg); }

// An empty name gets a 501 and changes nothing. The first greeting asks the back end for a
// session; later greetings keep that session and only reset the transaction.
void Dialogue::HandleHello(bool extended, const std::string& name) {
  if (name.empty()) {
    return ProtocolError(501, EnhancedCode{5, 5, 4},
                         extended ? "Syntax: EHLO hostname" : "Syntax: HELO hostname");
  }
  // helo_ is set before NewSession, which receives this dialogue as its Connection. If the session
  // is refused, helo_ is cleared and the state stays kGreeted, so the client may greet again.
  helo_ = name;
  if (session_) {
    EndTransaction();  // a repeated greeting starts over
  } else {
    auto session = backend_.NewSession(*this);
    if (!session) {
      helo_.clear();
      ReplyError(session.error(), 451, EnhancedCode{4, 0, 0});
      return;
    }
    session_ = std::move(*session);
    state_ = State::kHelo;
  }
  // The reply opens with our own name (RFC 5321 4.1.1.1), which senders log
  // and compare with their own to find loops.
  const std::string hello = fmt::format("{} Hello {}", ServerName(), name);
  if (!extended) {
    Reply(250, std::nullopt, hello);
    return;
  }
  std::vector<std::string> lines = {hello};
  for (std::string& extension : Extensions()) lines.push_back(std::move(extension));
  ReplyLines(250, lines);
}

// Parameters are checked in order, and the first bad one ends the command.
void Dialogue::HandleMail(const std::string& arg) {
  auto path = ParsePathArg(arg, "FROM");
  if (!path) {
    return ProtocolError(501, EnhancedCode{5, 5, 2},
                         "Was expecting MAIL arg syntax of FROM:<address>");
  }
  MailOptions options;
  for (const Param& param : path->params) {
    if (param.key == "SIZE") {
      // SIZE with no value or with a value that does not parse as a decimal gets a 501.
      auto size = param.value ? ParseDecimal(*param.value) : std::nullopt;
      if (!size) {
        return ProtocolError(501, EnhancedCode{5, 5, 4}, "Unable to parse SIZE as an integer");
      }
      // An over-limit SIZE is answered through Reply, not ProtocolError, so it does not add to
      // errors_.
      if (options_.max_message_bytes > 0 &&
          *size > static_cast<uint64_t>(options_.max_message_bytes)) {
        if (listener_metrics_ && listener_metrics_->refused_size) {
          listener_metrics_->refused_size->Inc();
        }
        return Reply(552, EnhancedCode{5, 3, 4}, "Max message size exceeded");
      }
      // Nothing is reserved here, so the message can still meet a spent budget during the
      // transfer, which Conclude reports through OverBudget.
      if (options_.budget && !options_.budget->Fits(*size)) {
        return Reply(452, EnhancedCode{4, 3, 1}, kOverBudget);
      }
      options.size = *size;
    } else if (param.key == "BODY" && param.value && base::EqualFold(*param.value, "7BIT")) {
      options.body = MailOptions::Body::k7Bit;
    } else if (param.key == "BODY" && param.value && base::EqualFold(*param.value, "8BITMIME")) {
      options.body = MailOptions::Body::k8BitMime;
    } else if (param.key == "BODY") {
      // Reached by any BODY other than 7BIT or 8BITMIME (both compared case-insensitively),
      // including a BODY with no value.
      return ProtocolError(501, EnhancedCode{5, 5, 4}, "Unknown BODY value");
    } else if (param.key == "REQUIRETLS" && !param.value && options_.enable_requiretls &&
               conn_.IsTLS()) {
      // Reached only by a bare REQUIRETLS when it is enabled and the connection uses TLS; any
      // other REQUIRETLS falls through to 555.
      options.require_tls = true;
    } else if (param.key == "AUTH" && param.value) {
      options.auth = *param.value;
    } else {
      // Reached by any other key, and also by AUTH without a value.
      return ProtocolError(555, EnhancedCode{5, 5, 4}, "Unsupported MAIL parameter " + param.key);
    }
  }
  // A refusal from the back end leaves state_ unchanged and does not count as a protocol error.
  auto accepted = session_->Mail(path->address, options);
  if (!accepted) return ReplyError(accepted.error(), 451, EnhancedCode{4, 0, 0});
  state_ = State::kMail;
  // recipients_ counts the accepted RCPTs of this transaction, for max_recipients.
  recipients_ = 0;
  Reply(250, EnhancedCode{2, 0, 0}, fmt::format("Roger, accepting mail from <{}>", path->address));
}

void Dialogue::HandleRcpt(const std::string& arg) {
  auto path = ParsePathArg(arg, "TO");
  if (!path) {
    return ProtocolError(501, EnhancedCode{5, 5, 2},
                         "Was expecting RCPT arg syntax of TO:<address>");
  }
  // Every RCPT parameter is unsupported; the reply names the first one.
  if (!path->params.empty()) {
    return ProtocolError(555, EnhancedCode{5, 5, 4},
                         "Unsupported RCPT parameter " + path->params[0].key);
  }
  // With max_recipients 2, the third RCPT gets 452 4.5.3 and is not counted, while the first two
  // stay accepted.
  if (options_.max_recipients > 0 && recipients_ >= options_.max_recipients) {
    return Reply(452, EnhancedCode{4, 5, 3},
                 fmt::format("Maximum limit of {} recipients reached", options_.max_recipients));
  }
  auto accepted = session_->Rcpt(path->address, RcptOptions{});
  if (!accepted) return ReplyError(accepted.error(), 451, EnhancedCode{4, 0, 0});
  // Counted only after the session accepts, so refused recipients do not use up the limit.
  ++recipients_;
  // The first accepted RCPT moves kMail to kRcpt, which makes Dispatch clear errors_.
  state_ = State::kRcpt;
  Reply(250, EnhancedCode{2, 0, 0}, fmt::format("I'll make sure <{}> gets this", path->address));
}

TransferLimits Dialogue::Limits() const {
  // budget is passed as a raw pointer, which is null when no budget is configured.
  return TransferLimits{.max_bytes = options_.max_message_bytes,
                        .read_timeout = options_.read_timeout,
                        .max_transfer_time = options_.max_transfer_time,
                        .budget = options_.budget.get()};
}

bool Dialogue::BeginTransfer() {
  // Without a gate, a transfer always starts. A gate that refuses gets 421 4.3.2, and the
  // connection closes.
  if (gate_ == nullptr || gate_->BeginTransfer(conn_)) return true;
  Reply(421, EnhancedCode{4, 3, 2}, "Service shutting down, closing transmission channel");
  closing_ = true;
  return false;
}

void Dialogue::EndTransfer() {
  // A gate that reports failure when the transfer ends closes the connection after the reply
  // already queued.
  if (gate_ != nullptr && !gate_->EndTransfer(conn_)) closing_ = true;
}

void Dialogue::HandleData(const std::string&) {
  // With the budget spent, the message would only be read to be dropped.
  if (options_.budget && !options_.budget->Fits(1)) {
    return Reply(452, EnhancedCode{4, 3, 1}, kOverBudget);
  }
  // The gate is asked before the 354, so a refusal comes instead of an invitation to send data.
  if (!BeginTransfer()) return;
  Reply(354, std::nullopt, "Start mail input; end with <CRLF>.<CRLF>");
  // The session reads the dot-unstuffed body through DotReader, within Limits().
  DotReader reader(conn_, *this, Limits(), options_.max_line_length);
  SessionResult<void> result = CallData(reader);
  // Finish runs after the session returns, whether or not the session read the whole message, and
  // before Conclude inspects the transfer.
  reader.Finish();
  Conclude(reader, result);
  // The transfer ends only after Conclude has queued the reply.
  EndTransfer();
}

void Dialogue::HandleBdat(const std::string& arg) {
  auto chunk = ParseBdatArg(arg);
  // A bad argument gets a 501 with no chunk read, since its size is unknown.
  if (!chunk) return ProtocolError(kBdatSyntax);
  if (!BeginTransfer()) return;
  // Every way out of this handler ends the transfer.
  struct Ender {
    Dialogue& dialogue;
    ~Ender() { dialogue.EndTransfer(); }
  } ender{*this};
  // ChunkReader may read command lines between chunks: an over-long one shows up as
  // CommandTooLong, and a command other than BDAT as Interruption.
  ChunkReader reader(conn_, *this, Limits(), chunk->size, chunk->last);
  SessionResult<void> result = CallData(reader);
  reader.Finish();
  // An over-long line read inside the transfer ends both the transaction and the connection, as it
  // does in Run.
  if (reader.CommandTooLong()) {
    EndTransaction();
    Reply(500, EnhancedCode{5, 4, 0}, "Too long line, closing connection");
    closing_ = true;
  } else if (reader.Interruption()) {
    // The client gave up on the transfer; what the session got is dropped
    // along with the transaction, and the command is served as usual.
    EndTransaction();
    // Dispatch runs after EndTransaction and sees kHelo, so an interrupting RSET gets its 250 and
    // a MAIL can start a new transaction.
    Dispatch(*reader.Interruption());
  } else {
    Conclude(reader, result);
  }
}

// An exception from the back end becomes an error result, so the dialogue can still reply; through
// ReplyData it becomes 554 with "internal error" in the text.
SessionResult<void> Dialogue::CallData(DataReader& reader) {
  try {
    return session_->Data(reader);
  } catch (const std::exception& e) {
    Log(fmt::format("smtpd: fault in DATA from {}: {}", conn_.RemoteAddr(), e.what()));
    return std::unexpected(base::Error(fmt::format("internal error: {}", e.what())));
  }
}

// Chooses the reply by the transfer's outcome: broken, cut off by the budget, or complete. Every
// path ends the transaction.
void Dialogue::Conclude(const Transfer& transfer, const SessionResult<void>& result) {
  if (transfer.TooLarge() && listener_metrics_ && listener_metrics_->refused_size) {
    listener_metrics_->refused_size->Inc();
  }
  if (const auto& broken = transfer.Broken()) {
    // The message never arrived whole, so it is never acknowledged: the
    // session's refusal is passed on, a time-out is reported, and the
    // connection ends because the client's position in it is unknown.
    if (!result) {
      ReplyData(result);
    } else if (broken->Is(base::ErrorKind::kTimeout)) {
      Reply(421, EnhancedCode{4, 4, 2}, "Idle timeout, bye bye");
    }
    closing_ = true;
  } else if (transfer.OverBudget()) {
    // Whatever the session made of the cut-off message, it is refused for now.
    Reply(452, EnhancedCode{4, 3, 1}, kOverBudget);
  } else {
    // Records the time from the end of the body to the queued reply, only for accepted transfers
    // that ended fully.
    if (result && transfer.Ended() && listener_metrics_ && listener_metrics_->data_to_reply) {
      listener_metrics_->data_to_reply->Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - transfer.EndedAt())
              .count());
    }
    ReplyData(result);
  }
  // Reset runs after the reply is queued, and the state returns to kHelo for the next transaction.
  EndTransaction();
}

// Reads and drops exactly bytes bytes, in pieces of up to 16 KiB, sending queued replies when no
// command line is buffered. Returns false after a read failure, which has already set closing_.
bool Dialogue::Discard(uint64_t bytes) {
  char scratch[16 * 1024];
  while (bytes > 0) {
    FlushIfIdle();
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof scratch, bytes));
    auto n = conn_.Read(std::span<char>(scratch, want));
    if (!n) {
      ReadFailed(n.error());
      return false;
    }
    bytes -= *n;
  }
  return true;
}

// Refuses with 503 when TLS is already active, or with 502 when TLS is not configured.
const Refusal* Dialogue::StartTLSRefusal() const {
  if (conn_.IsTLS()) return &kAlreadyTLS;
  if (!options_.tls) return &kNoTLS;
  return nullptr;
}

void Dialogue::HandleStartTLS(const std::string&) {
  Reply(220, EnhancedCode{2, 0, 0}, "Ready to start TLS");
  // The 220 must reach the client before the handshake. A failed write has already set closing_.
  if (!Flush()) return;
  // Nothing said before the handshake carries over: the client greets again
  // and gets a new session.
  EndSession();
  // The handshake is bounded by read_timeout. The session has already ended and the state is back
  // at kGreeted, so after a failure only closing_ needs setting.
  auto ctx = base::Context::Background().WithTimeout(options_.read_timeout);
  if (auto done = conn_.StartTLSServer(options_.tls, ctx); !done) {
    Log(fmt::format("smtpd: TLS handshake with {} failed: {}", conn_.RemoteAddr(),
                    done.error().Message()));
    closing_ = true;
  }
}

const Refusal* Dialogue::AuthRefusal() const {
  // AUTH needs TLS or allow_insecure_auth. Only one AUTH may succeed per session; EndSession
  // clears authenticated_.
  if (!conn_.IsTLS() && !options_.allow_insecure_auth) return &kTLSRequired;
  if (authenticated_) return &kAlreadyAuthenticated;
  return nullptr;
}

void Dialogue::HandleAuth(const std::string& arg) {
  std::vector<std::string> words;
  // Splitting on spaces and skipping empty words makes "PLAIN  dGVzdA==" give mechanism PLAIN and
  // one response. Any words after the second are ignored.
  for (std::string& word : base::Split(arg, ' ')) {
    if (!word.empty()) words.push_back(std::move(word));
  }
  if (words.empty()) return ProtocolError(502, EnhancedCode{5, 5, 4}, "Missing parameter");
  const std::string mechanism = base::ToUpper(words[0]);

  // A failed login gets no further than garbage does.
  auto failed = [this](const SessionError& error) {
    // Answers 454 4.7.0, or the SmtpError's own reply, and counts as a protocol error.
    ReplyError(error, 454, EnhancedCode{4, 7, 0});
    CountError();
  };
  auto sasl = session_->Auth(mechanism);
  if (!sasl) return failed(sasl.error());
  std::optional<std::string> response;
  if (words.size() > 1) {
    // "=" stands for an initial response that is present but empty.
    response = words[1] == "=" ? std::optional<std::string>("") : base::Base64Decode(words[1]);
    // Bad base64 in the initial response gets 454 and counts as an error.
    if (!response) return ProtocolError(454, EnhancedCode{4, 7, 0}, "Invalid base64 data");
  }
  for (;;) {
    // The first Next gets nullopt when AUTH carried no initial response; every later call gets the
    // decoded line.
    auto step = (*sasl)->Next(response ? std::optional<std::string_view>(*response) : std::nullopt);
    if (!step) return failed(step.error());
    if (step->done) {
      authenticated_ = true;
      errors_ = 0;
      MadeProgress();
      return Reply(235, EnhancedCode{2, 0, 0}, "Authentication succeeded");
    }
    // Each challenge goes out base64-encoded with 334, and the answer is read here, outside
    // Dispatch, under the same progress deadline.
    Reply(334, std::nullopt, base::Base64Encode(step->challenge));
    auto line = ReadCommandLine(progress_deadline_);
    if (!line) return ReadFailed(line.error());
    if (line->too_long) {
      Reply(500, EnhancedCode{5, 4, 0}, "Too long line, closing connection");
      closing_ = true;
      return;
    }
    std::string_view text = base::TrimSpace(line->text);
    // "*" cancels the exchange with 501 and does not count as an error.
    if (text == "*") return Reply(501, EnhancedCode{5, 0, 0}, "Negotiation cancelled");
    response = base::Base64Decode(text);
    if (!response) return ProtocolError(454, EnhancedCode{4, 7, 0}, "Invalid base64 data");
  }
}

// --- state ---

void Dialogue::EndTransaction() {
  // Resets the back-end session but keeps the greeting and authentication. In kGreeted there is no
  // transaction, so the state stays where it is.
  if (session_) session_->Reset();
  if (state_ != State::kGreeted) state_ = State::kHelo;
  recipients_ = 0;
}

void Dialogue::EndSession() {
  if (session_) {
    // session_ is empty before Logout runs, so a second EndSession (the destructor after Run)
    // calls Logout no more and only resets the fields.
    std::unique_ptr<Session> ending = std::move(session_);
    ending->Logout();
  }
  state_ = State::kGreeted;
  helo_.clear();
  authenticated_ = false;
  recipients_ = 0;
}

}  // namespace smtpd
