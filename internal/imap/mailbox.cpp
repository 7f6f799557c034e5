// The mailbox commands: SELECT, EXAMINE, IDLE, EXPUNGE, CLOSE, UNSELECT
// and CHECK (LIST is in list.cpp, STATUS in status.cpp, APPEND in
// append.cpp). SELECT, EXAMINE and STATUS all number messages from the
// folder's shared UID list, so every session and every command agrees on
// UIDs.
#include <sys/stat.h>

#include <algorithm>
#include <array>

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

  loadKeywords(false);
  sendFlagLines();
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

// EXPUNGE, and UID EXPUNGE, which removes only the messages of its UID set.
Session::Next Session::expunge(const Command& command) {
  std::optional<std::vector<Range>> uids;
  if (command.uid) {
    Tokenizer args(command.rest);
    args.SkipBlanks();
    const std::string set = args.Word().value_or("");
    uids = args.OnlyBlanksLeft() ? parseUIDSet(set, maxUID()) : std::nullopt;
    if (!uids) {
      send(fmt::format("{} BAD Invalid UID set\r\n", command.tag));
      return Next::kContinue;
    }
  }
  if (readOnly_) {
    send(fmt::format("{} NO [READ-ONLY] Mailbox is read-only\r\n", command.tag));
    return Next::kContinue;
  }
  // Another session may have marked messages since this one last looked.
  refresh();
  removeDeleted(true, uids ? &*uids : nullptr);
  send(fmt::format("{} OK EXPUNGE completed\r\n", command.tag));
  return Next::kContinue;
}

void Session::removeDeleted(bool announce, const std::vector<Range>* uids) {
  std::vector<bool> chosen(messages_.size(), false);
  for (size_t i = 0; i < messages_.size(); ++i) {
    const Message& message = messages_[i];
    chosen[i] = hasFlag(message.name, message.flags.get(), "Deleted") &&
                (!uids || inRanges(*uids, message.uid));
  }
  removeMessages(chosen, announce);
}

void Session::removeMessages(const std::vector<bool>& chosen, bool announce) {
  // Reported from the highest number down, so each number is still valid
  // when the client reads it; the list is compacted once afterwards.
  std::vector<bool> gone(messages_.size(), false);
  bool removed = false;
  for (size_t i = messages_.size(); i > 0; --i) {
    const Message& message = messages_[i - 1];
    if (!chosen[i - 1]) continue;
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
