// The mailbox commands: SELECT, EXAMINE, APPEND, IDLE, EXPUNGE, CLOSE,
// UNSELECT and CHECK (LIST is in list.cpp, STATUS in status.cpp). SELECT,
// EXAMINE and STATUS all number messages from the folder's shared UID list,
// so every session and every command agrees on UIDs.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <istream>
#include <stdexcept>
#include <streambuf>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/imap/folder_marks.h"
#include "internal/imap/parse.h"
#include "internal/imap/session.h"
#include "internal/imap/tokenizer.h"
#include "internal/imap/writer.h"
#include "internal/maildir/names.h"
#include "internal/metrics/lumend.h"

namespace imap {
namespace {

using Clock = std::chrono::steady_clock;

// The flags every message can carry in its file name.
constexpr std::string_view kSystemFlags = "\\Answered \\Flagged \\Deleted \\Seen \\Draft";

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

struct AppendArgs {
  std::string mailbox;             // as the client wrote it, quotes removed
  std::vector<std::string> flags;  // as written, system flags with their backslash
  std::optional<std::time_t> date;
  size_t size = 0;
  bool plus = false;  // a non-synchronising literal: its bytes follow without "+"
};

// mailbox [SP flag-list] [SP date-time] SP literal. The literal is not in
// the text yet: APPEND streams it into the store itself.
base::Result<AppendArgs> parseAppendArgs(std::string_view text) {
  text = base::TrimSpace(text);
  const size_t open = text.rfind('{');
  const size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return base::Fail("missing literal length");
  }
  std::string_view digits = base::TrimSpace(text.substr(open + 1, close - open - 1));
  AppendArgs args;
  if (digits.ends_with('+')) {
    args.plus = true;
    digits.remove_suffix(1);
  }
  const auto size = parseDecimal<size_t>(digits);
  if (!size) return base::Fail("invalid literal length");
  args.size = *size;
  Tokenizer tokens(text.substr(0, open));
  tokens.SkipBlanks();
  auto mailbox = tokens.Mailbox();
  if (!mailbox) return base::Fail("missing mailbox");
  args.mailbox = std::move(*mailbox);
  tokens.SkipBlanks();
  if (tokens.Peek('(')) {
    auto flags = tokens.FlagList();
    if (!flags) return base::Fail("invalid flag list");
    args.flags = std::move(*flags);
    tokens.SkipBlanks();
  }
  if (tokens.Peek('"')) {
    auto date = tokens.DateTime();
    if (!date) return base::Fail("invalid date-time");
    args.date = *date;
    tokens.SkipBlanks();
  }
  if (!tokens.AtEnd()) return base::Fail("unexpected arguments before the literal");
  return args;
}

}  // namespace

base::Result<std::string> Session::checkedName(std::string_view name) const {
  const std::string folder = normalizeMailbox(std::string(name));
  if (folder == maildir::kInbox) return folder;
  if (folder.empty()) {
    return base::Fail("mailbox name cannot be empty", base::ErrorKind::kInvalidArgument);
  }
  if (auto valid = maildir::validateFolderName(folder); !valid) return base::Fail(valid.error());
  // INBOX has no folders below it, in whatever case the client writes it.
  if (base::EqualFold(maildir::folderLevels(folder).front(), maildir::kInbox)) {
    return base::Fail("INBOX has no child mailboxes", base::ErrorKind::kInvalidArgument);
  }
  return folder;
}

base::Result<std::string> Session::folderFor(std::string_view name) const {
  auto folder = checkedName(name);
  if (!folder) return folder;
  // A name left \Noselect by DELETE holds no messages and takes none.
  if (!folderExists(*folder)) return base::Fail("no such mailbox", base::ErrorKind::kNotFound);
  return folder;
}

bool Session::folderExists(const std::string& folder) const {
  return folderState(store_, domain_, user_, folder) == FolderState::kSelectable;
}

void Session::refuseName(const std::string& tag, const base::Error& problem, bool append) {
  if (problem.Is(base::ErrorKind::kNotFound)) {
    send(append ? fmt::format("{} NO [TRYCREATE] Mailbox does not exist\r\n", tag)
                : fmt::format("{} NO [NONEXISTENT] Mailbox not found\r\n", tag));
    return;
  }
  send(fmt::format("{} NO [CANNOT] Invalid mailbox name: {}\r\n", tag, problem.Message()));
}

base::Result<Session::Listing> Session::openFolder(const std::string& mailbox) {
  Listing listing;
  {
    // The stamp is taken for the folder about to be listed.
    const std::string selected = std::exchange(selected_, mailbox);
    listing.stamp = stampFolder();
    selected_ = selected;
  }
  ::clock_gettime(CLOCK_REALTIME, &listing.listedAt);
  auto names = store_.ListMessages(domain_, user_, mailbox);
  if (!names) return base::Fail(names.error());
  // A folder that does not exist is empty and gets no UID list: looking at
  // a name must not leave files behind for it.
  const auto dir = store_.FolderPath(domain_, user_, mailbox);
  struct stat st {};
  if (names->empty() && (!dir || ::stat(dir->c_str(), &st) != 0)) {
    listing.uidNext = 1;
    listing.validity = uidValidity_;
    return listing;
  }
  auto uidList = backend_.OpenUIDList(domain_, user_, mailbox);
  if (!uidList) {
    base::Logf("[imap] failed to load UID list for {}/{}/{}: {} (using in-memory fallback)",
               domain_, user_, mailbox, uidList.error().Message());
  } else {
    listing.uidList = std::move(*uidList);
  }
  uint32_t counter = uidNext_;
  std::unordered_map<std::string, size_t> byBase;
  for (std::string& name : *names) {
    std::string base(maildir::baseName(name));
    if (const auto it = byBase.find(base); it != byBase.end()) {
      // Listed twice while being renamed; the later name is the newer one.
      listing.messages[it->second].name = std::move(name);
      continue;
    }
    Message message;
    message.uid = listing.uidList ? listing.uidList->GetUID(name) : counter++;
    message.name = std::move(name);
    byBase.emplace(std::move(base), listing.messages.size());
    listing.messages.push_back(std::move(message));
  }
  // Names sort by arrival, but a message whose writing took long may have
  // been numbered after a later one; sequence numbers follow the UIDs.
  std::stable_sort(listing.messages.begin(), listing.messages.end(),
                   [](const Message& a, const Message& b) { return a.uid < b.uid; });
  if (listing.uidList) {
    listing.uidNext = listing.uidList->NextUID();
    listing.validity = listing.uidList->Validity();
  } else {
    listing.uidNext = counter;
    listing.validity = uidValidity_;
  }
  return listing;
}

std::optional<Session::Listing> Session::openNamedFolder(const std::string& tag,
                                                         std::string_view name) {
  auto folder = folderFor(name);
  if (!folder) {
    refuseName(tag, folder.error(), false);
    return std::nullopt;
  }
  auto listing = openFolder(*folder);
  if (!listing) {
    send(fmt::format("{} NO Mailbox not found\r\n", tag));
    return std::nullopt;
  }
  listing->folder = *folder;
  return std::move(*listing);
}

uint32_t Session::countRecent() const {
  // Only the inbox has a new directory; its messages still there have not
  // been seen by any client yet.
  if (selected_ != maildir::kInbox) return 0;
  auto fresh = store_.ListMessages(domain_, user_, "new");
  if (!fresh) return 0;
  return static_cast<uint32_t>(std::count_if(fresh->begin(), fresh->end(), [&](const auto& name) {
    return byBase_.contains(std::string(maildir::baseName(name)));
  }));
}

Session::Next Session::select(const Command& command) {
  const std::string& tag = command.tag;
  const bool examine = command.word == "EXAMINE";
  Tokenizer args(command.rest);
  args.SkipBlanks();
  auto name = args.Mailbox();
  if (!name || !args.OnlyBlanksLeft()) {
    send(fmt::format("{} BAD Invalid {}\r\n", tag, command.word));
    return Next::kContinue;
  }
  auto listing = openNamedFolder(tag, *name);
  if (!listing) return Next::kContinue;
  resetSelection();
  state_ = SessionState::kSelected;
  selected_ = listing->folder;
  readOnly_ = examine;
  noteListing(listing->stamp, listing->listedAt);
  messages_ = std::move(listing->messages);
  uidList_ = std::move(listing->uidList);
  uidNext_ = listing->uidNext;
  uidValidity_ = listing->validity;
  rebuildIndex();
  announced_ = messages_.size();

  send(fmt::format("* FLAGS ({})\r\n", kSystemFlags));
  send(fmt::format("* OK [PERMANENTFLAGS ({})] Flags permitted\r\n", examine ? "" : kSystemFlags));
  send(fmt::format("* OK [UIDVALIDITY {}] UIDs valid\r\n", uidValidity_));
  send(fmt::format("* OK [UIDNEXT {}] Predicted next UID\r\n", uidNext_));
  send(fmt::format("* {} EXISTS\r\n", messages_.size()));
  send(fmt::format("* {} RECENT\r\n", countRecent()));
  if (examine) {
    send(fmt::format("{} OK [READ-ONLY] EXAMINE completed\r\n", tag));
    return Next::kContinue;
  }
  send(fmt::format("{} OK [READ-WRITE] SELECT completed\r\n", tag));
  return Next::kContinue;
}

Session::Next Session::append(const Command& command) {
  const std::string& tag = command.tag;
  const std::string_view rest = command.rest;
  auto args = parseAppendArgs(rest);
  if (!args) {
    send(fmt::format("{} BAD Invalid APPEND: {}\r\n", tag, args.error().Message()));
    // A literal we refused may still be on its way (one that does not wait
    // for "+"); its bytes cannot be told from commands, so the session ends.
    return rest.find('{') != std::string_view::npos && rest.find('+') != std::string_view::npos
               ? Next::kEnd
               : Next::kContinue;
  }
  if (args->size > kMaxAppendBytes) {
    send(fmt::format("{} NO APPEND literal too large\r\n", tag));
    // Bytes sent without waiting are too many to read and drop.
    return args->plus ? Next::kEnd : Next::kContinue;
  }
  // Refused before the client sends the message; a literal that is on its
  // way regardless is read and dropped.
  bool refused = false;
  auto mailbox = folderFor(args->mailbox);
  if (!mailbox) {
    refuseName(tag, mailbox.error(), true);
    refused = true;
  } else if (auto room = checkRoom(args->size); !room) {
    send(fmt::format("{} NO [OVERQUOTA] {}\r\n", tag, room.error().Message()));
    refused = true;
  }
  if (refused) {
    if (!args->plus) return Next::kContinue;
    LiteralBuf dropped(wire_, args->size);
    return dropped.SkipRest() && wire_.ReadLine(kMaxCommandBytes) ? Next::kContinue : Next::kEnd;
  }
  if (!args->plus) {
    send("+ Ready for literal data\r\n");
    if (!wire_.Flush()) return Next::kEnd;
  }
  // The literal may take long to arrive; it gets the command time-out anew.
  wire_.SetReadDeadline(Clock::now() + timeouts_.command);
  LiteralBuf buffer(wire_, args->size);
  std::istream stream(&buffer);
  auto name = store_.DeliverToFolder(domain_, user_, *mailbox, stream);
  if (!name) {
    send(fmt::format("{} NO APPEND failed\r\n", tag));
    // The rest of the literal and the end of its command line are the
    // client's message, never commands.
    if (!buffer.SkipRest() || !wire_.ReadLine(kMaxCommandBytes)) return Next::kEnd;
    return Next::kContinue;
  }
  auto tail = wire_.ReadLine(kMaxCommandBytes);
  if (!tail) {
    send(fmt::format("{} NO APPEND failed\r\n", tag));
    return Next::kEnd;
  }
  // Flags given with the message go into its file name, as STORE would.
  FlagSet flags;
  for (std::string_view flag : args->flags) {
    if (flag.starts_with('\\')) flag.remove_prefix(1);
    flags.emplace(flag);
  }
  const std::string flagged = applyMaildirFlags(*name, flags);
  if (flagged != *name) (void)renameMessageWithFlags(*mailbox, *name, flagged);
  if (*mailbox == selected_) refresh();
  send(fmt::format("{} OK APPEND completed\r\n", tag));
  return Next::kContinue;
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

Session::Next Session::idle(const Command& command) {
  const std::string& tag = command.tag;
  // Counted before the client hears it is idling, so it is counted by then.
  const metrics::GaugeHold idling(metrics::IMAPIdleSessions());
  send("+ idling\r\n");
  if (!wire_.Flush()) return Next::kEnd;
  for (int wait = 0; wait < timeouts_.idle_waits; ++wait) {
    wire_.SetReadDeadline(Clock::now() + timeouts_.idle_wait);
    auto read = waitForClient([&] { return wire_.ReadLine(kMaxCommandBytes); });
    if (!read) return sayGoodbye();
    auto& line = *read;
    if (!line) {
      if (shuttingDown()) return sayGoodbye();
      if (!line.error().Is(base::ErrorKind::kTimeout)) return Next::kEnd;
      refresh();
      if (!wire_.Flush()) return Next::kEnd;
      continue;
    }
    if (*line && base::EqualFold(base::TrimSpace(**line), "DONE")) break;
    send(fmt::format("{} BAD IDLE expected DONE\r\n", tag));
    return Next::kContinue;
  }
  wire_.SetReadDeadline(Clock::now() + timeouts_.command);
  send(fmt::format("{} OK IDLE completed\r\n", tag));
  return Next::kContinue;
}

Session::Next Session::expunge(const Command& command) {
  if (readOnly_) {
    send(fmt::format("{} NO [READ-ONLY] Mailbox is read-only\r\n", command.tag));
    return Next::kContinue;
  }
  // Another session may have marked messages since this one last looked.
  refresh();
  removeDeleted(true);
  send(fmt::format("{} OK EXPUNGE completed\r\n", command.tag));
  return Next::kContinue;
}

void Session::removeDeleted(bool announce) {
  // Reported from the highest number down, so each number is still valid
  // when the client reads it; the list is compacted once afterwards.
  std::vector<bool> gone(messages_.size(), false);
  bool removed = false;
  for (size_t i = messages_.size(); i > 0; --i) {
    const Message& message = messages_[i - 1];
    if (!hasFlag(message.name, message.flags.get(), "Deleted")) continue;
    if (!store_.DeleteMessage(domain_, user_, selected_, message.name)) continue;
    gone[i - 1] = true;
    removed = true;
    // The file is gone either way; the list is still brought in step below.
    if (announce && !send(fmt::format("* {} EXPUNGE\r\n", i))) break;
  }
  if (removed) {
    size_t kept = 0;
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (gone[i]) continue;
      if (kept != i) messages_[kept] = std::move(messages_[i]);
      ++kept;
    }
    messages_.resize(kept);
    rebuildIndex();
  }
  announced_ = messages_.size();
}

// CLOSE removes the messages marked \Deleted of a read-write selection
// without a word about them, then leaves it. Outside a selection there is
// nothing to close, and the answer is the same.
Session::Next Session::close(const Command& command) {
  if (state_ == SessionState::kSelected && !readOnly_) {
    refresh();
    removeDeleted(false);
  }
  resetSelection();
  send(fmt::format("{} OK CLOSE completed\r\n", command.tag));
  return Next::kContinue;
}

// UNSELECT leaves the selection as it is on disk.
Session::Next Session::unselect(const Command& command) {
  resetSelection();
  send(fmt::format("{} OK UNSELECT completed\r\n", command.tag));
  return Next::kContinue;
}

// Everything is on disk when a command has answered; CHECK only looks for
// changes, as NOOP does.
Session::Next Session::check(const Command& command) {
  refresh();
  send(fmt::format("{} OK CHECK completed\r\n", command.tag));
  return Next::kContinue;
}

}  // namespace imap
