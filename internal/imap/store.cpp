// STORE and the renames that keep a message's flags in its file name. The
// session set of a message is seeded from its file name before the first
// change, so flags stored by earlier sessions can be added to and removed.
// Inbox messages move into cur; messages of other folders are renamed in
// their own directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/imap/session.h"
#include "internal/maildir/fsutil.h"
#include "internal/maildir/names.h"

namespace imap {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Session::Next Session::storeCommand(const Command& command) {
  std::string_view rest;
  const auto seqs = commandSet(command, &rest);
  if (seqs) store(command.tag, *seqs, rest, command.uid);
  return Next::kContinue;
}

void Session::store(const std::string& tag, const std::vector<Range>& seqs, std::string_view rest,
                    bool uidCommand) {
  if (readOnly_) {
    send(fmt::format("{} NO [READ-ONLY] Mailbox is read-only\r\n", tag));
    return;
  }
  // Item name and flag text; without both nothing changes.
  const std::string_view trimmed = base::TrimSpace(rest);
  const size_t blank = trimmed.find(' ');
  if (blank == std::string_view::npos) {
    send(fmt::format("{} OK STORE completed\r\n", tag));
    return;
  }
  const std::string_view item = trimmed.substr(0, blank);
  // FLAGS.SILENT and its kin: the client wants no FETCH answers.
  const bool silent = base::ToUpper(item).ends_with(".SILENT");
  std::string_view flagText = base::TrimSpace(trimmed.substr(blank + 1));
  while (!flagText.empty() && (flagText.front() == '(' || flagText.front() == '"')) {
    flagText.remove_prefix(1);
  }
  while (!flagText.empty() && (flagText.back() == ')' || flagText.back() == '"')) {
    flagText.remove_suffix(1);
  }
  std::vector<std::string> words;
  for (std::string_view rest = flagText; !rest.empty();) {
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    std::string_view word = rest.substr(0, end);
    if (word.starts_with('\\')) word.remove_prefix(1);
    if (!word.empty()) words.emplace_back(word);
    rest.remove_prefix(end);
  }
  const char mode = item.empty() ? ' ' : item.front();
  // Keywords being set get their letters first; without a letter left the
  // STORE changes nothing. Each is then spelled as the folder's list has it.
  if (mode != '-') {
    if (!keywordsFor(tag, selected_, FlagSet(words.begin(), words.end()))) return;
  }
  for (std::string& word : words) {
    if (!isKeywordFlag(word)) continue;
    if (const auto letter = keywords_.Letter(word)) word = *keywords_.Keyword(*letter);
  }

  for (const Range& range : seqs) {
    for (uint64_t n = range.low; n <= range.high && n <= messages_.size(); ++n) {
      Message& message = messages_[n - 1];
      FlagSet flags = flagsOf(message);
      if (mode == '+') {
        flags.insert(words.begin(), words.end());
      } else if (mode == '-') {
        for (const std::string& word : words) flags.erase(word);
      } else {
        flags = FlagSet(words.begin(), words.end());
      }
      // A message whose file another session expunged keeps its old state
      // and is left out of the answer.
      if (!setFlags(message, std::move(flags))) continue;
      if (silent) continue;
      const std::string uid = uidCommand ? fmt::format(" UID {}", message.uid) : "";
      // Stop at a client that has gone rather than rename on for nobody.
      if (!send(fmt::format("* {} FETCH (FLAGS ({}){})\r\n", n, flagListOf(message), uid))) {
        return;
      }
    }
  }
  send(fmt::format("{} OK STORE completed\r\n", tag));
}

bool Session::setFlags(Message& message, FlagSet flags) {
  const std::string newName = applyMaildirFlags(message.name, flags, &keywords_);
  if (newName != message.name) {
    if (!renameMessageWithFlags(selected_, message.name, newName)) return false;
    message.name = newName;
  }
  message.flags = std::make_unique<FlagSet>(std::move(flags));
  return true;
}

bool Session::renameMessageWithFlags(const std::string& folder, const std::string& oldName,
                                     const std::string& newName) {
  if (!maildir::checkPathPart("message file name", newName)) return false;
  std::string from, to;
  if (folder == maildir::kInbox) {
    auto cur = store_.CurPath(domain_, user_);
    auto fresh = store_.NewPath(domain_, user_);
    if (!cur || !fresh) return false;
    from = maildir::joinPath({*cur, oldName});
    if (!exists(from)) from = maildir::joinPath({*fresh, oldName});
    to = maildir::joinPath({*cur, newName});
    if (auto made = base::MakeDirs(*cur, 0750); !made) {
      base::Logf("[imap] failed to create cur dir: {}", made.error().Message());
      return false;
    }
  } else {
    auto dir = store_.FolderPath(domain_, user_, folder);
    if (!dir) return false;
    from = maildir::joinPath({*dir, oldName});
    to = maildir::joinPath({*dir, newName});
  }
  auto moved = maildir::moveFile(from, to, 0640);
  if (moved) return true;
  base::Logf("[imap] failed to persist flags for {}: {}", oldName, moved.error().Message());
  // Gone meanwhile (expunged by another session).
  if (moved.error().Is(base::ErrorKind::kNotFound)) return false;
  // Renamed but not yet durable: the session still follows the new name.
  return exists(to);
}

}  // namespace imap
