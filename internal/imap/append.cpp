// APPEND, with MULTIAPPEND: one or more messages, each with its flags and
// internal date, streamed from the client's literals into the folder. The
// messages of one command are kept all or none: a refusal or failure of
// any removes those already stored. The answer names their UIDs
// (APPENDUID) from the folder's UID list.
#include <algorithm>
#include <array>
#include <istream>
#include <stdexcept>
#include <streambuf>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/imap/parse.h"
#include "internal/imap/session.h"
#include "internal/imap/sets.h"
#include "internal/imap/tokenizer.h"
#include "internal/maildir/names.h"

namespace imap {
namespace {

using Clock = std::chrono::steady_clock;

// The APPEND literal as a stream of at most `size` bytes from the client.
// A connection that ends early fails the stream, so the store discards the
// message rather than keep it cut short.
class LiteralBuf : public std::streambuf {
 public:
  LiteralBuf(Wire& wire, size_t size) : wire_(wire), left_(size) {}
  bool Failed() const { return failed_; }

  // Reads and drops what the store left unread (it stopped at a failing
  // disk), so that no part of the message is taken for a command. False
  // when the connection ended.
  bool SkipRest() {
    if (failed_) return false;
    try {
      while (left_ > 0) {
        setg(eback(), egptr(), egptr());
        underflow();
      }
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ == 0) return traits_type::eof();
    const size_t want = std::min(left_, buffer_.size());
    size_t got = 0;
    auto read = wire_.ReadExact(want, [&](std::string_view piece) -> base::Result<void> {
      std::copy(piece.begin(), piece.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(got));
      got += piece.size();
      return {};
    });
    if (!read) {
      failed_ = true;
      // istream turns this into badbit, which the store reports as a failed
      // message stream.
      throw std::runtime_error("connection ended inside the literal");
    }
    left_ -= got;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  Wire& wire_;
  size_t left_;
  bool failed_ = false;
  std::array<char, 8192> buffer_{};
};

// One message of an APPEND: [flag-list] [date-time] literal.
struct AppendMessage {
  std::vector<std::string> flags;  // as written, system flags with their backslash
  std::optional<std::time_t> date;
  size_t size = 0;
  bool plus = false;  // a non-synchronising literal: its bytes follow without "+"
};

// Cuts the literal's size off the end of the text; `before` is what is
// left in front of it. The literal's bytes are not in the text: APPEND
// streams them into the store itself.
base::Result<AppendMessage> literalAtEnd(std::string_view text, std::string_view* before) {
  text = base::TrimSpace(text);
  const size_t open = text.rfind('{');
  const size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return base::Fail("missing literal length");
  }
  std::string_view digits = base::TrimSpace(text.substr(open + 1, close - open - 1));
  AppendMessage message;
  if (digits.ends_with('+')) {
    message.plus = true;
    digits.remove_suffix(1);
  }
  const auto size = parseDecimal<size_t>(digits);
  if (!size) return base::Fail("invalid literal length");
  message.size = *size;
  *before = text.substr(0, open);
  return message;
}

// [flag-list SP] [date-time SP] in front of a message's literal.
base::Result<void> flagsAndDate(Tokenizer& tokens, AppendMessage* message) {
  tokens.SkipBlanks();
  if (tokens.Peek('(')) {
    auto flags = tokens.FlagList();
    if (!flags) return base::Fail("invalid flag list");
    message->flags = std::move(*flags);
    tokens.SkipBlanks();
  }
  if (tokens.Peek('"')) {
    auto date = tokens.DateTime();
    if (!date) return base::Fail("invalid date-time");
    message->date = *date;
    tokens.SkipBlanks();
  }
  if (!tokens.AtEnd()) return base::Fail("unexpected arguments before the literal");
  return {};
}

// The command line: mailbox and the first message.
base::Result<AppendMessage> parseAppendArgs(std::string_view text, std::string* mailbox) {
  std::string_view before;
  auto message = literalAtEnd(text, &before);
  if (!message) return message;
  Tokenizer tokens(before);
  tokens.SkipBlanks();
  auto name = tokens.Mailbox();
  if (!name) return base::Fail("missing mailbox");
  *mailbox = std::move(*name);
  if (auto rest = flagsAndDate(tokens, &*message); !rest) return base::Fail(rest.error());
  return message;
}

// What follows a message's literal when another message comes.
base::Result<AppendMessage> parseNextMessage(std::string_view text) {
  std::string_view before;
  auto message = literalAtEnd(text, &before);
  if (!message) return message;
  Tokenizer tokens(before);
  if (auto rest = flagsAndDate(tokens, &*message); !rest) return base::Fail(rest.error());
  return message;
}

// Whether the refused text announced a literal that is on its way without
// waiting for "+": its bytes cannot be told from commands.
bool announcesPlusLiteral(std::string_view text) {
  return text.find('{') != std::string_view::npos && text.find('+') != std::string_view::npos;
}

}  // namespace

Session::Next Session::append(const Command& command) {
  const std::string& tag = command.tag;
  std::string name;
  auto message = parseAppendArgs(command.rest, &name);
  if (!message) {
    send(fmt::format("{} BAD Invalid APPEND: {}\r\n", tag, message.error().Message()));
    return announcesPlusLiteral(command.rest) ? Next::kEnd : Next::kContinue;
  }
  auto mailbox = folderFor(name);
  if (!mailbox) {
    if (message->size > kMaxAppendBytes) {
      send(fmt::format("{} NO APPEND literal too large\r\n", tag));
      return message->plus ? Next::kEnd : Next::kContinue;
    }
    refuseName(tag, mailbox.error(), true);
    return message->plus ? dropLiterals(message->size) : Next::kContinue;
  }

  // The messages stored so far; a later refusal takes them back.
  std::vector<std::string> stored;
  const auto undo = [&] {
    for (const std::string& file : stored) {
      if (auto removed = store_.DeleteMessage(domain_, user_, *mailbox, file); !removed) {
        base::Logf("[imap] failed to take back appended {}: {}", file, removed.error().Message());
      }
    }
  };
  for (;;) {
    if (message->size > kMaxAppendBytes) {
      undo();
      send(fmt::format("{} NO APPEND literal too large\r\n", tag));
      // Bytes sent without waiting are too many to read and drop.
      return message->plus ? Next::kEnd : Next::kContinue;
    }
    // Flags given with the message go into its file name, as STORE would.
    FlagSet flags;
    for (std::string_view flag : message->flags) {
      if (flag.starts_with('\\')) flag.remove_prefix(1);
      flags.emplace(flag);
    }
    // Refused before the client sends the message; a literal that is on
    // its way regardless is read and dropped.
    auto keywords = keywordsFor(tag, *mailbox, flags);
    bool refused = !keywords;
    if (!refused) {
      if (auto room = checkRoom(message->size); !room) {
        send(fmt::format("{} NO [OVERQUOTA] {}\r\n", tag, room.error().Message()));
        refused = true;
      }
    }
    if (refused) {
      undo();
      return message->plus ? dropLiterals(message->size) : Next::kContinue;
    }
    if (!message->plus) {
      send("+ Ready for literal data\r\n");
      if (!wire_.Flush()) {
        undo();
        return Next::kEnd;
      }
    }
    maildir::DeliverOptions options;
    options.mtime = message->date;
    if (const std::string flagged = applyMaildirFlags("m", flags, &*keywords); flagged != "m") {
      options.info = flagged.substr(1 + maildir::kInfoSuffix.size());
    }
    // The literal may take long to arrive; it gets the command time-out anew.
    wire_.SetReadDeadline(Clock::now() + timeouts_.command);
    LiteralBuf buffer(wire_, message->size);
    std::istream stream(&buffer);
    auto file = store_.DeliverToFolder(domain_, user_, *mailbox, stream, options);
    if (!file) {
      undo();
      send(fmt::format("{} NO APPEND failed\r\n", tag));
      // The rest of the literal and the end of its command line are the
      // client's message, never commands.
      if (!buffer.SkipRest() || !wire_.ReadLine(kMaxCommandBytes)) return Next::kEnd;
      return Next::kContinue;
    }
    stored.push_back(std::move(*file));
    auto tail = wire_.ReadLine(kMaxCommandBytes);
    if (!tail) {
      undo();
      send(fmt::format("{} NO APPEND failed\r\n", tag));
      return Next::kEnd;
    }
    if (!*tail) {
      undo();
      send(fmt::format("{} BAD Command line too long\r\n", tag));
      return Next::kContinue;
    }
    // The line ends after the last message's literal; more text is the
    // next message (MULTIAPPEND).
    if (base::TrimSpace(**tail).empty()) break;
    message = parseNextMessage(**tail);
    if (!message) {
      undo();
      send(fmt::format("{} BAD Invalid APPEND: {}\r\n", tag, message.error().Message()));
      return announcesPlusLiteral(**tail) ? Next::kEnd : Next::kContinue;
    }
  }

  // The UIDs the messages have in the folder, for the client to know them
  // without looking.
  std::string code;
  if (auto uidList = backend_.OpenUIDList(domain_, user_, *mailbox); uidList) {
    std::vector<uint32_t> uids;
    for (const std::string& file : stored) uids.push_back((*uidList)->GetUID(file));
    code = fmt::format("[APPENDUID {} {}] ", (*uidList)->Validity(), formatUIDs(uids));
  } else {
    base::Logf("[imap] failed to load UID list for {}/{}/{}: {}", domain_, user_, *mailbox,
               uidList.error().Message());
  }
  if (state_ == SessionState::kSelected && *mailbox == selected_) refresh();
  send(fmt::format("{} OK {}APPEND completed\r\n", tag, code));
  return Next::kContinue;
}

Session::Next Session::dropLiterals(size_t size) {
  for (;;) {
    LiteralBuf dropped(wire_, size);
    if (!dropped.SkipRest()) return Next::kEnd;
    auto line = wire_.ReadLine(kMaxCommandBytes);
    if (!line) return Next::kEnd;
    if (!*line) return Next::kContinue;
    // Another message of the same command, also on its way.
    const auto mark = trailingLiteral(**line);
    if (!mark || !mark->plus) return Next::kContinue;
    if (mark->size > kMaxAppendBytes) return Next::kEnd;
    size = mark->size;
  }
}

base::Result<void> Session::checkRoom(uint64_t size) const {
  const QuotaFunc& quotaFor = backend_.Quotas();
  if (!quotaFor) return {};
  auto quotaMB = quotaFor(user_, domain_);
  // A quota that cannot be read holds nothing back, as for delivery.
  if (!quotaMB || *quotaMB <= 0) return {};
  auto used = store_.Usage(domain_, user_);
  if (!used) return {};
  const uint64_t limit = static_cast<uint64_t>(*quotaMB) * 1048576;
  if (static_cast<uint64_t>(*used) >= limit || size > limit - static_cast<uint64_t>(*used)) {
    return base::Fail(fmt::format("Quota exceeded ({} MB)", *quotaMB),
                      base::ErrorKind::kLimitExceeded);
  }
  return {};
}

}  // namespace imap
