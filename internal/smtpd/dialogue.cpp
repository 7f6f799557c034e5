#include "internal/smtpd/dialogue.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <exception>

#include "internal/base/text.h"
#include "internal/smtpd/sasl.h"
#include "internal/smtpd/syntax.h"

namespace smtpd {
namespace {

// Replies are sent at the latest when this much is queued, so a client that
// pipelines without reading cannot make us hold an unbounded backlog.
constexpr size_t kMaxQueuedReplies = 16 * 1024;

constexpr std::string_view kIntroduceYourself = "Please introduce yourself first.";

}  // namespace

Dialogue::~Dialogue() {
  try {
    EndSession();
  } catch (const std::exception& e) {
    Log(fmt::format("smtpd: logout for {} failed: {}", conn_.RemoteAddr(), e.what()));
  }
}

void Dialogue::Log(std::string_view text) {
  if (options_.error_log) options_.error_log(text);
}

void Dialogue::Run() {
  if (implicit_tls_) {
    auto ctx = base::Context::Background().WithTimeout(options_.read_timeout);
    if (auto done = conn_.StartTLSServer(options_.tls, ctx); !done) {
      Log(fmt::format("smtpd: TLS handshake with {} failed: {}", conn_.RemoteAddr(),
                      done.error().Message()));
      return;
    }
  }
  Reply(220, std::nullopt, fmt::format("{} ESMTP Service Ready", options_.domain));
  while (!closing_) {
    auto line = ReadCommandLine();
    if (!line) {
      ReadFailed(line.error());
      break;
    }
    if (line->too_long) {
      Reply(500, EnhancedCode{5, 4, 0}, "Too long line, closing connection");
      break;
    }
    Dispatch(line->text);
  }
  Flush();
  EndSession();
}

// --- replies and reads ---

void Dialogue::Reply(int code, std::optional<EnhancedCode> enhanced, std::string_view text) {
  std::string prefix = enhanced ? enhanced->Text() + " " : "";
  out_ += fmt::format("{} {}{}\r\n", code, prefix, CleanReplyText(text));
  if (out_.size() >= kMaxQueuedReplies) Flush();
}

void Dialogue::ReplyLines(int code, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    char separator = i + 1 < lines.size() ? '-' : ' ';
    out_ += fmt::format("{}{}{}\r\n", code, separator, CleanReplyText(lines[i]));
  }
}

void Dialogue::ReplyError(const SessionError& error, int code, EnhancedCode enhanced) {
  if (const SmtpError* smtp = error.Smtp()) {
    Reply(smtp->code, smtp->enhanced, smtp->message);
  } else {
    Reply(code, enhanced, error.Message());
  }
}

void Dialogue::ReplyData(const SessionResult<void>& result) {
  if (result) {
    Reply(250, EnhancedCode{2, 0, 0}, "OK: queued");
  } else if (const SmtpError* smtp = result.error().Smtp()) {
    Reply(smtp->code, smtp->enhanced, smtp->message);
  } else {
    Reply(554, EnhancedCode{5, 0, 0}, "Error: transaction failed: " + result.error().Message());
  }
}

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

base::Result<net::Line> Dialogue::ReadCommandLine() {
  FlushIfIdle();
  if (closing_) return base::Fail("connection closed");
  conn_.SetReadDeadline(std::chrono::steady_clock::now() + options_.read_timeout);
  return conn_.ReadLine(options_.max_line_length);
}

void Dialogue::ReadFailed(const base::Error& error) {
  if (error.Is(base::ErrorKind::kTimeout)) {
    Reply(421, EnhancedCode{4, 4, 2}, "Idle timeout, bye bye");
  }
  closing_ = true;
}

// --- commands ---

void Dialogue::Dispatch(std::string_view line) {
  Command command = SplitCommand(line);
  const std::string& verb = command.verb;
  if (verb == "HELO" || verb == "EHLO") {
    HandleHello(verb == "EHLO", command.arg);
  } else if (verb == "MAIL") {
    HandleMail(command.arg);
  } else if (verb == "RCPT") {
    HandleRcpt(command.arg);
  } else if (verb == "DATA") {
    HandleData(command.arg);
  } else if (verb == "BDAT") {
    HandleBdat(command.arg);
  } else if (verb == "RSET") {
    EndTransaction();
    Reply(250, EnhancedCode{2, 0, 0}, "Session reset");
  } else if (verb == "NOOP") {
    Reply(250, EnhancedCode{2, 0, 0}, "OK");
  } else if (verb == "VRFY") {
    Reply(252, EnhancedCode{2, 5, 0},
          "Cannot VRFY user, but will accept message and attempt delivery");
  } else if (verb == "QUIT") {
    Reply(221, EnhancedCode{2, 0, 0}, "Bye");
    closing_ = true;
  } else if (verb == "STARTTLS") {
    HandleStartTLS(command.arg);
  } else if (verb == "AUTH") {
    HandleAuth(command.arg);
  } else {
    Reply(500, EnhancedCode{5, 5, 2}, "Syntax error, command unrecognized");
  }
}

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

void Dialogue::HandleHello(bool extended, const std::string& name) {
  if (name.empty()) {
    Reply(501, EnhancedCode{5, 5, 4}, extended ? "Syntax: EHLO hostname" : "Syntax: HELO hostname");
    return;
  }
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
  }
  if (!extended) {
    Reply(250, std::nullopt, "Hello " + name);
    return;
  }
  std::vector<std::string> lines = {"Hello " + name};
  for (std::string& extension : Extensions()) lines.push_back(std::move(extension));
  ReplyLines(250, lines);
}

void Dialogue::HandleMail(const std::string& arg) {
  if (!session_) return Reply(502, EnhancedCode{5, 5, 1}, kIntroduceYourself);
  if (has_sender_) return Reply(503, EnhancedCode{5, 5, 1}, "Sender already specified");
  auto path = ParsePathArg(arg, "FROM");
  if (!path) {
    return Reply(501, EnhancedCode{5, 5, 2}, "Was expecting MAIL arg syntax of FROM:<address>");
  }
  MailOptions options;
  for (const Param& param : path->params) {
    if (param.key == "SIZE") {
      auto size = param.value ? ParseDecimal(*param.value) : std::nullopt;
      if (!size) return Reply(501, EnhancedCode{5, 5, 4}, "Unable to parse SIZE as an integer");
      if (options_.max_message_bytes > 0 &&
          *size > static_cast<uint64_t>(options_.max_message_bytes)) {
        return Reply(552, EnhancedCode{5, 3, 4}, "Max message size exceeded");
      }
      options.size = *size;
    } else if (param.key == "BODY" && param.value && base::EqualFold(*param.value, "7BIT")) {
      options.body = MailOptions::Body::k7Bit;
    } else if (param.key == "BODY" && param.value && base::EqualFold(*param.value, "8BITMIME")) {
      options.body = MailOptions::Body::k8BitMime;
    } else if (param.key == "BODY") {
      return Reply(501, EnhancedCode{5, 5, 4}, "Unknown BODY value");
    } else if (param.key == "REQUIRETLS" && !param.value && options_.enable_requiretls &&
               conn_.IsTLS()) {
      options.require_tls = true;
    } else if (param.key == "AUTH" && param.value) {
      options.auth = *param.value;
    } else {
      return Reply(555, EnhancedCode{5, 5, 4}, "Unsupported MAIL parameter " + param.key);
    }
  }
  auto accepted = session_->Mail(path->address, options);
  if (!accepted) return ReplyError(accepted.error(), 451, EnhancedCode{4, 0, 0});
  has_sender_ = true;
  recipients_ = 0;
  Reply(250, EnhancedCode{2, 0, 0}, fmt::format("Roger, accepting mail from <{}>", path->address));
}

void Dialogue::HandleRcpt(const std::string& arg) {
  if (!session_) return Reply(502, EnhancedCode{5, 5, 1}, kIntroduceYourself);
  if (!has_sender_) return Reply(503, EnhancedCode{5, 5, 1}, "Missing MAIL FROM command.");
  auto path = ParsePathArg(arg, "TO");
  if (!path) {
    return Reply(501, EnhancedCode{5, 5, 2}, "Was expecting RCPT arg syntax of TO:<address>");
  }
  if (!path->params.empty()) {
    return Reply(555, EnhancedCode{5, 5, 4}, "Unsupported RCPT parameter " + path->params[0].key);
  }
  if (options_.max_recipients > 0 && recipients_ >= options_.max_recipients) {
    return Reply(452, EnhancedCode{4, 5, 3},
                 fmt::format("Maximum limit of {} recipients reached", options_.max_recipients));
  }
  auto accepted = session_->Rcpt(path->address, RcptOptions{});
  if (!accepted) return ReplyError(accepted.error(), 451, EnhancedCode{4, 0, 0});
  ++recipients_;
  Reply(250, EnhancedCode{2, 0, 0}, fmt::format("I'll make sure <{}> gets this", path->address));
}

void Dialogue::HandleData(const std::string& arg) {
  if (!arg.empty()) return Reply(501, EnhancedCode{5, 5, 4}, "DATA takes no arguments");
  if (!session_) return Reply(502, EnhancedCode{5, 5, 1}, kIntroduceYourself);
  if (!has_sender_) return Reply(503, EnhancedCode{5, 5, 1}, "Missing MAIL FROM command.");
  if (recipients_ == 0) return Reply(503, EnhancedCode{5, 5, 1}, "Missing RCPT TO command.");
  Reply(354, std::nullopt, "Start mail input; end with <CRLF>.<CRLF>");
  DotReader reader(conn_, *this, options_.max_message_bytes, options_.max_line_length);
  SessionResult<void> result = CallData(reader);
  reader.Finish();
  Conclude(reader, result);
}

void Dialogue::HandleBdat(const std::string& arg) {
  auto chunk = ParseBdatArg(arg);
  if (!chunk) return Reply(501, EnhancedCode{5, 5, 4}, "Syntax: BDAT size [LAST]");
  auto refuse = [&](int code, EnhancedCode enhanced, std::string_view text) {
    if (Discard(chunk->size)) Reply(code, enhanced, text);
  };
  if (!session_) return refuse(502, EnhancedCode{5, 5, 1}, kIntroduceYourself);
  if (!has_sender_) return refuse(503, EnhancedCode{5, 5, 1}, "Missing MAIL FROM command.");
  if (recipients_ == 0) return refuse(503, EnhancedCode{5, 5, 1}, "Missing RCPT TO command.");

  ChunkReader reader(conn_, *this, options_.max_message_bytes, chunk->size, chunk->last);
  SessionResult<void> result = CallData(reader);
  reader.Finish();
  if (reader.CommandTooLong()) {
    EndTransaction();
    Reply(500, EnhancedCode{5, 4, 0}, "Too long line, closing connection");
    closing_ = true;
  } else if (reader.Interruption()) {
    // The client gave up on the transfer; what the session got is dropped
    // along with the transaction, and the command is served as usual.
    EndTransaction();
    Dispatch(*reader.Interruption());
  } else {
    Conclude(reader, result);
  }
}

SessionResult<void> Dialogue::CallData(DataReader& reader) {
  try {
    return session_->Data(reader);
  } catch (const std::exception& e) {
    Log(fmt::format("smtpd: fault in DATA from {}: {}", conn_.RemoteAddr(), e.what()));
    return std::unexpected(base::Error(fmt::format("internal error: {}", e.what())));
  }
}

void Dialogue::Conclude(const Transfer& transfer, const SessionResult<void>& result) {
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
  } else {
    ReplyData(result);
  }
  EndTransaction();
}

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

void Dialogue::HandleStartTLS(const std::string& arg) {
  if (!arg.empty()) return Reply(501, EnhancedCode{5, 5, 4}, "STARTTLS takes no arguments");
  if (conn_.IsTLS()) return Reply(503, EnhancedCode{5, 5, 1}, "Already running in TLS");
  if (!options_.tls) return Reply(502, EnhancedCode{5, 5, 1}, "TLS not supported");
  Reply(220, EnhancedCode{2, 0, 0}, "Ready to start TLS");
  if (!Flush()) return;
  // Nothing said before the handshake carries over: the client greets again
  // and gets a new session.
  EndSession();
  auto ctx = base::Context::Background().WithTimeout(options_.read_timeout);
  if (auto done = conn_.StartTLSServer(options_.tls, ctx); !done) {
    Log(fmt::format("smtpd: TLS handshake with {} failed: {}", conn_.RemoteAddr(),
                    done.error().Message()));
    closing_ = true;
  }
}

void Dialogue::HandleAuth(const std::string& arg) {
  if (!session_) return Reply(502, EnhancedCode{5, 5, 1}, kIntroduceYourself);
  if (!conn_.IsTLS() && !options_.allow_insecure_auth) {
    return Reply(523, EnhancedCode{5, 7, 10}, "TLS is required");
  }
  if (authenticated_) return Reply(503, EnhancedCode{5, 5, 1}, "Already authenticated");
  if (has_sender_) {
    return Reply(503, EnhancedCode{5, 5, 1}, "AUTH not permitted during a mail transaction");
  }
  std::vector<std::string> words;
  for (std::string& word : base::Split(arg, ' ')) {
    if (!word.empty()) words.push_back(std::move(word));
  }
  if (words.empty()) return Reply(502, EnhancedCode{5, 5, 4}, "Missing parameter");
  std::string mechanism = words[0];
  for (char& c : mechanism) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto sasl = session_->Auth(mechanism);
  if (!sasl) return ReplyError(sasl.error(), 454, EnhancedCode{4, 7, 0});
  std::optional<std::string> response;
  if (words.size() > 1) {
    // "=" stands for an initial response that is present but empty.
    response = words[1] == "=" ? std::optional<std::string>("") : DecodeBase64(words[1]);
    if (!response) return Reply(454, EnhancedCode{4, 7, 0}, "Invalid base64 data");
  }
  for (;;) {
    auto step = (*sasl)->Next(response ? std::optional<std::string_view>(*response) : std::nullopt);
    if (!step) return ReplyError(step.error(), 454, EnhancedCode{4, 7, 0});
    if (step->done) {
      authenticated_ = true;
      return Reply(235, EnhancedCode{2, 0, 0}, "Authentication succeeded");
    }
    Reply(334, std::nullopt, EncodeBase64(step->challenge));
    auto line = ReadCommandLine();
    if (!line) return ReadFailed(line.error());
    if (line->too_long) {
      Reply(500, EnhancedCode{5, 4, 0}, "Too long line, closing connection");
      closing_ = true;
      return;
    }
    std::string_view text = base::TrimSpace(line->text);
    if (text == "*") return Reply(501, EnhancedCode{5, 0, 0}, "Negotiation cancelled");
    response = DecodeBase64(text);
    if (!response) return Reply(454, EnhancedCode{4, 7, 0}, "Invalid base64 data");
  }
}

// --- state ---

void Dialogue::EndTransaction() {
  if (session_) session_->Reset();
  has_sender_ = false;
  recipients_ = 0;
}

void Dialogue::EndSession() {
  if (session_) {
    std::unique_ptr<Session> ending = std::move(session_);
    ending->Logout();
  }
  helo_.clear();
  authenticated_ = false;
  has_sender_ = false;
  recipients_ = 0;
}

}  // namespace smtpd
