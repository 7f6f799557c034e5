// The session's frame: admission, greeting, the command reader with its
// literal handling, the login commands, and the refresh step that keeps the
// session list in step with the folder.
#include "internal/imap/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/imap/parse.h"
#include "internal/maildir/names.h"
#include "internal/net/address.h"

namespace imap {
namespace {

using Clock = std::chrono::steady_clock;

uint32_t nowSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The peer's address without its port, as the login guard counts it.
std::string peerAddress(const net::Conn& conn) {
  auto split = net::SplitHostPort(conn.RemoteAddr());
  return split ? split->host : conn.RemoteAddr();
}

// The challenges of the LOGIN mechanism: "Username:" and "Password:".
constexpr std::string_view kLoginUserChallenge = "VXNlcm5hbWU6";
constexpr std::string_view kLoginPasswordChallenge = "UGFzc3dvcmQ6";

// Clients may leave the padding off: it is put back before the strict decode.
std::optional<std::string> decodeBase64(std::string text) {
  while (text.size() % 4 != 0) text.push_back('=');
  return base::Base64Decode(text);
}

// Splits at NUL into at most three pieces.
std::vector<std::string_view> splitNUL(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (pieces.size() < 2) {
    const size_t nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    pieces.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  pieces.push_back(text);
  return pieces;
}

}  // namespace

Session::Session(Backend& backend, net::Conn& conn, std::shared_ptr<const net::TLSServerConfig> tls,
                 const Timeouts& timeouts, std::function<void()> onLogin, ShutdownSignal shutdown)
    : backend_(backend),
      store_(backend.Store()),
      conn_(conn),
      tls_(std::move(tls)),
      timeouts_(timeouts),
      onLogin_(std::move(onLogin)),
      shutdown_(shutdown),
      wire_(conn, timeouts.write),
      peer_(peerAddress(conn)),
      uidValidity_(nowSeconds()) {}

bool Session::handshake() {
  if (!tls_) return true;
  auto ctx = base::Context::Background().WithTimeout(timeouts_.handshake);
  return conn_.StartTLSServer(tls_, ctx).has_value();
}

net::Deadline Session::commandDeadline() const {
  const net::Deadline deadline = Clock::now() + timeouts_.command;
  return state_ == SessionState::kNotAuthenticated ? std::min(deadline, loginDeadline_) : deadline;
}

void Session::Run() {
  loginDeadline_ = Clock::now() + timeouts_.login;
  // Whichever way the session ends, a logged-in one leaves its line.
  struct LogoutLine {
    const Session& session;
    ~LogoutLine() { session.logLogout(); }
  } logoutLine{*this};
  if (!handshake()) return;
  send("* OK IMAP4rev1 ready\r\n");
  if (!wire_.Flush()) return;
  for (;;) {
    Command command;
    const auto read = waitForClient([&] { return readCommand(&command); });
    if (!read || *read == Next::kEnd) {
      if (shuttingDown()) sayGoodbye();
      return;
    }
    if (command.word.empty() && command.tag.empty()) continue;  // empty line
    tag_ = command.tag;
    refused_.clear();
    const Next next = dispatch(command);
    if (!refused_.empty()) logRefusal(command);
    tag_.clear();
    const bool flushed = wire_.Flush().has_value();
    if (next == Next::kEnd || !flushed) return;
  }
}

Session::Next Session::sayGoodbye() {
  send("* BYE Server shutting down\r\n");
  (void)wire_.Flush();
  return Next::kEnd;
}

Session::Next Session::readCommand(Command* command) {
  wire_.SetReadDeadline(commandDeadline());
  auto line = wire_.ReadLine(kMaxCommandBytes);
  if (!line) return Next::kEnd;
  if (!*line) {
    send("* BAD Command line too long\r\n");
    return wire_.Flush() ? Next::kContinue : Next::kEnd;
  }
  std::string text(base::TrimSpace(**line));
  if (text.empty()) return Next::kContinue;
  const size_t blank = text.find(' ');
  if (blank == std::string::npos) {
    send(fmt::format("{} BAD Invalid command\r\n", text));
    return wire_.Flush() ? Next::kContinue : Next::kEnd;
  }
  command->tag = text.substr(0, blank);
  std::string_view after = std::string_view(text).substr(blank + 1);
  const size_t blank2 = after.find(' ');
  command->word = base::ToUpper(after.substr(0, blank2));
  command->rest = blank2 == std::string_view::npos ? "" : std::string(after.substr(blank2 + 1));
  // APPEND streams its own literal into the store.
  if (command->word == "APPEND") return Next::kContinue;

  // A line that ends in a literal continues after the literal's bytes; the
  // whole command stays within the cap.
  size_t total = text.size();
  // Only the line read last can announce a literal, never a literal's bytes.
  size_t lineStart = 0;
  // A refused command is answered here and never dispatched.
  const auto refuse = [&]() {
    send(fmt::format("{} BAD Command line too long\r\n", command->tag));
    *command = Command{};
  };
  for (auto mark = trailingLiteral(command->rest); mark;
       mark = trailingLiteral(std::string_view(command->rest).substr(lineStart))) {
    // total never passes the cap, so this cannot wrap, whatever size the
    // client announces.
    if (mark->size > kMaxCommandBytes - total) {
      refuse();
      // The client waits for a "+" it will not get; non-synchronising bytes
      // are on their way and cannot be told from commands, so the session ends.
      return !wire_.Flush() || mark->plus ? Next::kEnd : Next::kContinue;
    }
    if (!mark->plus) {
      send("+ Ready for literal data\r\n");
      if (!wire_.Flush()) return Next::kEnd;
    }
    std::string& rest = command->rest;
    rest.append("\r\n");
    auto read = wire_.ReadExact(mark->size, [&](std::string_view piece) -> base::Result<void> {
      rest.append(piece);
      return {};
    });
    if (!read) return Next::kEnd;
    auto next = wire_.ReadLine(kMaxCommandBytes - total - mark->size);
    if (!next) return Next::kEnd;
    if (!*next) {
      refuse();
      return wire_.Flush() ? Next::kContinue : Next::kEnd;
    }
    total += mark->size + (*next)->size();
    std::string_view more = **next;
    while (!more.empty() && (more.back() == ' ' || more.back() == '\t')) more.remove_suffix(1);
    lineStart = rest.size();
    rest.append(more);
  }
  return Next::kContinue;
}

Session::Next Session::login(const Command& command) {
  const auto args = parseIMAPArgs(command.rest);
  if (!args || args->size() != 2) {
    send(fmt::format("{} BAD Invalid LOGIN format\r\n", command.tag));
    return Next::kContinue;
  }
  return loginResult(command.tag, backend_.Authenticate((*args)[0], (*args)[1], peer_),
                     "OK LOGIN completed", "NO [AUTHENTICATIONFAILED] LOGIN failed");
}

Session::Next Session::loginResult(const std::string& tag, base::Result<Identity> identity,
                                   std::string_view okText, std::string_view failText) {
  if (!identity) {
    send(fmt::format("{} {}\r\n", tag, failText));
    // A client that keeps guessing must reconnect, which the connection
    // rate limit slows down.
    if (++failedLogins_ < kMaxFailedLogins) return Next::kContinue;
    send("* BYE Too many failed logins\r\n");
    return Next::kEnd;
  }
  user_ = identity->user;
  domain_ = identity->domain;
  state_ = SessionState::kAuthenticated;
  loggedInAt_ = std::chrono::steady_clock::now();
  base::Logf("[imap] login {} from {} tls={}", base::Quote(loginName()), peer_,
             conn_.TLS() ? conn_.TLS()->version : "none");
  if (onLogin_) std::exchange(onLogin_, nullptr)();
  send(fmt::format("{} {}\r\n", tag, okText));
  return Next::kContinue;
}

std::optional<std::string> Session::saslResponse(const std::string& tag, std::string_view challenge,
                                                 Next* next) {
  *next = Next::kContinue;
  send(fmt::format("+ {}\r\n", challenge));
  if (!wire_.Flush()) {
    *next = Next::kEnd;
    return std::nullopt;
  }
  wire_.SetReadDeadline(commandDeadline());
  auto line = wire_.ReadLine(kMaxCommandBytes);
  if (!line) {
    send(fmt::format("{} NO Authentication failed\r\n", tag));
    *next = Next::kEnd;
    return std::nullopt;
  }
  if (!*line) {
    send(fmt::format("{} BAD Authentication line too long\r\n", tag));
    return std::nullopt;
  }
  std::string encoded(base::TrimSpace(**line));
  if (encoded == "*") {
    send(fmt::format("{} NO Authentication cancelled\r\n", tag));
    return std::nullopt;
  }
  return encoded;
}

// AUTHENTICATE mechanism [SP initial-response]: PLAIN, and LOGIN, which
// asks for the user name and the password one after the other. An initial
// response (SASL-IR) stands for the first answer; "=" is an empty one.
Session::Next Session::authenticate(const Command& command) {
  const std::string& tag = command.tag;
  const auto [word, initial] = splitFirst(command.rest);
  const std::string mechanism = base::ToUpper(word);
  if (mechanism != "PLAIN" && mechanism != "LOGIN") {
    send(fmt::format("{} NO Unsupported mechanism\r\n", tag));
    return Next::kContinue;
  }
  Next next = Next::kContinue;
  // The next answer of the client, decoded; nothing once the exchange has
  // been answered.
  bool first = true;
  const auto answer = [&](std::string_view challenge) -> std::optional<std::string> {
    std::optional<std::string> encoded;
    if (std::exchange(first, false) && !initial.empty()) {
      encoded = std::string(initial);
    } else {
      encoded = saslResponse(tag, challenge, &next);
    }
    if (!encoded) return std::nullopt;
    if (*encoded == "=") return std::string();
    auto decoded = decodeBase64(std::move(*encoded));
    if (!decoded) send(fmt::format("{} NO Invalid base64\r\n", tag));
    return decoded;
  };
  std::string user, password;
  if (mechanism == "PLAIN") {
    const auto decoded = answer("");
    if (!decoded) return next;
    const auto pieces = splitNUL(*decoded);
    if (pieces.size() < 3) {
      send(fmt::format("{} NO Invalid authentication format\r\n", tag));
      return Next::kContinue;
    }
    user = pieces[1];
    password = pieces[2];
  } else {
    auto name = answer(kLoginUserChallenge);
    if (!name) return next;
    auto secret = answer(kLoginPasswordChallenge);
    if (!secret) return next;
    user = std::move(*name);
    password = std::move(*secret);
  }
  return loginResult(tag, backend_.Authenticate(user, password, peer_), "OK AUTHENTICATE succeeded",
                     "NO Authentication failed");
}

std::string Session::loginName() const { return user_ + "@" + domain_; }

void Session::noteCompletion(std::string_view status) {
  if (status.starts_with("NO ")) {
    refused_ = "NO";
  } else if (status.starts_with("BAD ")) {
    refused_ = "BAD";
  }
}

void Session::logRefusal(const Command& command) const {
  // The tag is the client's own text: cut short and quoted. A verb the
  // table does not know is not repeated at all.
  constexpr size_t kShownTag = 32;
  const bool known = command.word == "UID" || findCommand(command.word) != nullptr;
  base::Logf("[imap] refused {} {} from {} user={}: {}",
             base::Quote(std::string_view(command.tag).substr(0, kShownTag)),
             known ? command.word : "(unknown)", peer_,
             user_.empty() ? "-" : base::Quote(loginName()), refused_);
}

void Session::logLogout() const {
  if (user_.empty()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - loggedInAt_);
  base::Logf("[imap] logout {} from {} after {}s in={} out={}", base::Quote(loginName()), peer_,
             seconds.count(), wire_.BytesRead(), wire_.BytesWritten());
}

void Session::resetSelection() {
  if (state_ == SessionState::kSelected) state_ = SessionState::kAuthenticated;
  selected_.clear();
  readOnly_ = false;
  messages_.clear();
  byBase_.clear();
  uidList_.reset();
  announced_ = 0;
  listed_.reset();
  keywords_ = {};
}

void Session::rebuildIndex() {
  byBase_.clear();
  byBase_.reserve(messages_.size());
  for (size_t i = 0; i < messages_.size(); ++i) {
    byBase_.emplace(std::string(maildir::baseName(messages_[i].name)), i);
  }
}

std::optional<Session::Stamp> Session::stampFolder() const {
  std::array<base::Result<std::string>, 2> dirs = {
      selected_ == maildir::kInbox ? store_.NewPath(domain_, user_)
                                   : store_.FolderPath(domain_, user_, selected_),
      selected_ == maildir::kInbox ? store_.CurPath(domain_, user_) : base::Result<std::string>()};
  Stamp stamp{};
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (!dirs[i]) return std::nullopt;
    if (dirs[i]->empty()) continue;
    struct stat st {};
    if (::stat(dirs[i]->c_str(), &st) != 0) return std::nullopt;
    stamp[i] = st.st_mtim;
  }
  return stamp;
}

void Session::noteListing(const std::optional<Stamp>& before, std::timespec listedAt) {
  listed_.reset();
  if (!before) return;
  // File systems stamp directories with a coarse clock; a change within the
  // same tick as the listing could leave the time as it was. A directory
  // that had been still for a second before the listing is safe: any later
  // change gives it a newer time.
  for (const std::timespec& t : *before) {
    if (t.tv_sec + 1 >= listedAt.tv_sec) return;
  }
  listed_ = before;
}

void Session::refresh() {
  if (state_ != SessionState::kSelected) return;
  loadKeywords(true);
  const auto stamp = stampFolder();
  if (stamp && listed_ && std::memcmp(&*stamp, &*listed_, sizeof(Stamp)) == 0) return;
  std::timespec listedAt{};
  ::clock_gettime(CLOCK_REALTIME, &listedAt);
  auto names = store_.ListMessages(domain_, user_, selected_);
  if (!names) return;
  noteListing(stamp, listedAt);
  std::vector<Message> fresh;
  std::unordered_map<std::string, size_t> freshByBase;
  for (std::string& name : *names) {
    std::string base(maildir::baseName(name));
    if (const auto it = byBase_.find(base); it != byBase_.end()) {
      // The same message under a new name: its flags were renamed into it,
      // by another session when the name is not the one this session gave
      // it; those flags now stand, in place of any this session kept.
      Message& known = messages_[it->second];
      if (known.name != name) {
        known.name = std::move(name);
        known.flags.reset();
      }
      continue;
    }
    if (const auto it = freshByBase.find(base); it != freshByBase.end()) {
      // Listed twice while being renamed; the later name is the newer one.
      fresh[it->second].name = std::move(name);
      continue;
    }
    Message message;
    message.name = std::move(name);
    message.uid = uidList_ ? uidList_->GetUID(message.name) : uidNext_++;
    freshByBase.emplace(std::move(base), fresh.size());
    fresh.push_back(std::move(message));
  }
  if (fresh.empty()) return;
  if (uidList_) uidNext_ = uidList_->NextUID();
  // UIDs grow with sequence numbers, also when another session numbered
  // these messages in another order.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const Message& a, const Message& b) { return a.uid < b.uid; });
  for (Message& message : fresh) {
    // A UID below the last one cannot be shown without breaking the order
    // clients rely on; such a message waits for the next SELECT.
    if (!messages_.empty() && message.uid <= messages_.back().uid) continue;
    byBase_.emplace(std::string(maildir::baseName(message.name)), messages_.size());
    messages_.push_back(std::move(message));
  }
  announceExists();
}

void Session::announceExists() {
  if (messages_.size() == announced_) return;
  if (messages_.size() > announced_) send(fmt::format("* {} EXISTS\r\n", messages_.size()));
  announced_ = messages_.size();
}

uint32_t Session::maxUID() const { return messages_.empty() ? 0 : messages_.back().uid; }

std::vector<Range> Session::uidsToSeqs(const std::vector<Range>& uids) const {
  std::vector<Range> seqs;
  const auto byUID = [](const Message& m, uint32_t uid) { return m.uid < uid; };
  for (const Range& r : uids) {
    const auto first = std::lower_bound(messages_.begin(), messages_.end(), r.low, byUID);
    const auto end = std::upper_bound(first, messages_.end(), r.high,
                                      [](uint32_t uid, const Message& m) { return uid < m.uid; });
    if (first == end) continue;
    seqs.push_back({static_cast<uint32_t>(first - messages_.begin() + 1),
                    static_cast<uint32_t>(end - messages_.begin())});
  }
  return seqs;
}

base::Result<std::string> Session::messagePath(const Message& message) const {
  return store_.MessagePath(domain_, user_, selected_, message.name);
}

}  // namespace imap
