// The commands that make, remove and rename folders, and the subscription
// commands. Folders are plain directories of the Maildir directory, with
// "/" between the levels of a name and a directory per level: "Work/Projects"
// lies in Maildir/Work/Projects. INBOX and the standard folders Sent,
// Drafts and Trash always exist, so they are neither deleted nor renamed
// (INBOX can be renamed: its messages move to the new folder and INBOX
// stays, empty); INBOX has no folders below it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/imap/folder_marks.h"
#include "internal/imap/parse.h"
#include "internal/imap/session.h"
#include "internal/imap/subscriptions.h"
#include "internal/imap/tokenizer.h"
#include "internal/maildir/fsutil.h"
#include "internal/maildir/names.h"

namespace imap {
namespace {

constexpr mode_t kDirMode = 0750;

bool isStandard(std::string_view folder) {
  return folder == maildir::kInbox || folder == "Sent" || folder == "Drafts" || folder == "Trash";
}

// A name with the hierarchy delimiter at its end stands for the folder.
std::string withoutTrailingDelimiter(std::string name) {
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  return normalizeMailbox(std::move(name));
}

std::string parentOf(const std::string& dir) { return dir.substr(0, dir.rfind('/')); }

}  // namespace

// The folder a CREATE or RENAME would make: its name when it is free, else
// the answer has been given. A name left \Noselect by DELETE is free for
// CREATE, which makes it selectable again, but not for RENAME.
std::optional<std::string> Session::newFolderName(const std::string& tag, std::string name,
                                                  bool revive) {
  name = withoutTrailingDelimiter(std::move(name));
  auto checked = checkedName(name);
  if (!checked) {
    refuseName(tag, checked.error(), false);
    return std::nullopt;
  }
  const FolderState state = folderState(store_, domain_, user_, *checked);
  if (state == FolderState::kSelectable || (state == FolderState::kNoselect && !revive)) {
    send(fmt::format("{} NO [ALREADYEXISTS] Mailbox already exists\r\n", tag));
    return std::nullopt;
  }
  return *checked;
}

// One mailbox name and nothing else; nothing once BAD has been answered.
std::optional<std::string> Session::mailboxArgument(const Command& command) {
  Tokenizer args(command.rest);
  args.SkipBlanks();
  auto name = args.Mailbox();
  if (!name || !args.OnlyBlanksLeft()) {
    send(fmt::format("{} BAD Invalid {}\r\n", command.tag, command.word));
    return std::nullopt;
  }
  return name;
}

// Makes the folder's directory and those of the levels above it that are
// missing, each synced into its parent. Returns the folders it made, the
// deepest first.
base::Result<std::vector<std::string>> Session::makeFolder(const std::string& folder) {
  std::vector<std::string> made;
  for (std::string at = folder; !at.empty(); at = std::string(maildir::parentFolder(at))) {
    if (folderState(store_, domain_, user_, at) != FolderState::kMissing) break;
    made.push_back(at);
  }
  auto dir = store_.FolderPath(domain_, user_, folder);
  if (!dir) return base::Fail(dir.error());
  if (auto ok = base::MakeDirs(*dir, kDirMode); !ok) return base::Fail(ok.error());
  for (const std::string& level : made) {
    auto path = store_.FolderPath(domain_, user_, level);
    if (!path) return base::Fail(path.error());
    if (auto synced = maildir::syncDir(parentOf(*path)); !synced) return base::Fail(synced.error());
  }
  return made;
}

namespace {

// CREATE's optional parameters (RFC 4466), of which USE (RFC 6154) is the
// one known: "(" "USE" SP "(" attributes ")" ")". Nothing when malformed.
std::optional<std::vector<std::string>> createUses(Tokenizer& args) {
  if (!args.Char('(')) return std::nullopt;
  auto word = args.Atom();
  if (!word || !base::EqualFold(*word, "USE") || !args.SP()) return std::nullopt;
  auto list = args.FlagList();
  if (!list || !args.Char(')')) return std::nullopt;
  return list;
}

}  // namespace

Session::Next Session::create(const Command& command) {
  Tokenizer args(command.rest);
  args.SkipBlanks();
  auto name = args.Mailbox();
  std::vector<std::string> uses;
  if (name && args.Blanks() && !args.OnlyBlanksLeft()) {
    auto given = createUses(args);
    if (given) {
      uses = std::move(*given);
    } else {
      name.reset();
    }
  }
  if (!name || !args.OnlyBlanksLeft()) {
    send(fmt::format("{} BAD Invalid CREATE\r\n", command.tag));
    return Next::kContinue;
  }
  for (const std::string& use : uses) {
    if (!isStorableUse(use)) {
      send(fmt::format("{} NO [USEATTR] Special use {} is not supported\r\n", command.tag, use));
      return Next::kContinue;
    }
  }
  auto folder = newFolderName(command.tag, *name, true);
  if (!folder) return Next::kContinue;
  const bool revived = folderState(store_, domain_, user_, *folder) == FolderState::kNoselect;
  auto made = makeFolder(*folder);
  base::Result<void> done;
  if (!made) done = base::Fail(made.error());
  if (done && revived) done = clearNoselect(store_, domain_, user_, *folder);
  if (done && !uses.empty()) done = storeSpecialUses(store_, domain_, user_, *folder, uses);
  if (!done) {
    base::Logf("[imap] failed to create folder {}/{}/{}: {}", domain_, user_, *folder,
               done.error().Message());
    send(fmt::format("{} NO [SERVERBUG] CREATE failed\r\n", command.tag));
    return Next::kContinue;
  }
  // New folders are subscribed, the levels made on the way included.
  std::vector<std::string> subscribed = made ? *made : std::vector<std::string>{};
  if (revived) subscribed.push_back(*folder);
  for (auto it = subscribed.rbegin(); it != subscribed.rend(); ++it) {
    if (auto ok = subscribe(store_, domain_, user_, *it); !ok) {
      base::Logf("[imap] failed to subscribe {}/{}/{}: {}", domain_, user_, *it,
                 ok.error().Message());
    }
  }
  send(fmt::format("{} OK CREATE completed\r\n", command.tag));
  return Next::kContinue;
}

// A folder with folders below it loses its messages and stays as a name
// that cannot be selected (\Noselect) while they exist; one without goes
// whole, and so do the \Noselect levels above it that are left empty.
Session::Next Session::deleteFolder(const Command& command) {
  auto name = mailboxArgument(command);
  if (!name) return Next::kContinue;
  auto folder = checkedName(*name);
  const FolderState state =
      folder ? folderState(store_, domain_, user_, *folder) : FolderState::kMissing;
  if (folder && state == FolderState::kMissing) {
    folder = base::Fail("no such mailbox", base::ErrorKind::kNotFound);
  }
  if (!folder) {
    refuseName(command.tag, folder.error(), false);
    return Next::kContinue;
  }
  if (isStandard(*folder)) {
    send(fmt::format("{} NO [CANNOT] {} cannot be deleted\r\n", command.tag, *folder));
    return Next::kContinue;
  }
  if (state_ == SessionState::kSelected && selected_ == *folder) {
    send(fmt::format("{} NO [CANNOT] The selected mailbox cannot be deleted\r\n", command.tag));
    return Next::kContinue;
  }
  const bool parent = hasSubfolders(store_, domain_, user_, *folder);
  if (parent && state == FolderState::kNoselect) {
    send(fmt::format("{} NO [CANNOT] Mailbox has child mailboxes\r\n", command.tag));
    return Next::kContinue;
  }
  auto removed = parent ? emptyFolder(*folder) : removeFolder(*folder);
  if (!removed) {
    base::Logf("[imap] failed to delete folder {}/{}/{}: {}", domain_, user_, *folder,
               removed.error().Message());
    send(fmt::format("{} NO [SERVERBUG] DELETE failed\r\n", command.tag));
    return Next::kContinue;
  }
  send(fmt::format("{} OK DELETE completed\r\n", command.tag));
  return Next::kContinue;
}

// The messages go and the folder is marked \Noselect; the mark is written
// first, so that a failure half-way leaves a folder nobody selects rather
// than one that looks whole.
base::Result<void> Session::emptyFolder(const std::string& folder) {
  if (auto marked = markNoselect(store_, domain_, user_, folder); !marked) return marked;
  if (auto cleared = storeSpecialUses(store_, domain_, user_, folder, {}); !cleared) {
    return cleared;
  }
  auto names = store_.ListMessages(domain_, user_, folder);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    auto gone = store_.DeleteMessage(domain_, user_, folder, name);
    if (!gone && !gone.error().Is(base::ErrorKind::kNotFound)) return gone;
  }
  auto dir = store_.FolderPath(domain_, user_, folder);
  if (!dir) return base::Fail(dir.error());
  return maildir::syncDir(*dir);
}

base::Result<void> Session::removeFolder(const std::string& folder) {
  for (std::string at = folder;;) {
    auto dir = store_.FolderPath(domain_, user_, at);
    if (!dir) return base::Fail(dir.error());
    std::error_code error;
    std::filesystem::remove_all(*dir, error);
    if (error) return base::Fail(fmt::format("remove {}: {}", *dir, error.message()));
    if (auto synced = maildir::syncDir(parentOf(*dir)); !synced) return synced;
    at = std::string(maildir::parentFolder(at));
    if (at.empty() || folderState(store_, domain_, user_, at) != FolderState::kNoselect ||
        hasSubfolders(store_, domain_, user_, at)) {
      return {};
    }
  }
}

Session::Next Session::rename(const Command& command) {
  Tokenizer args(command.rest);
  args.SkipBlanks();
  auto from = args.Mailbox();
  auto to = from && args.Blanks() ? args.Mailbox() : std::nullopt;
  if (!to || !args.OnlyBlanksLeft()) {
    send(fmt::format("{} BAD Invalid RENAME\r\n", command.tag));
    return Next::kContinue;
  }
  auto source = checkedName(*from);
  if (source && folderState(store_, domain_, user_, *source) == FolderState::kMissing) {
    source = base::Fail("no such mailbox", base::ErrorKind::kNotFound);
  }
  if (!source) {
    refuseName(command.tag, source.error(), false);
    return Next::kContinue;
  }
  if (*source != maildir::kInbox && isStandard(*source)) {
    send(fmt::format("{} NO [CANNOT] {} cannot be renamed\r\n", command.tag, *source));
    return Next::kContinue;
  }
  // The folders below move along, the selected one among them perhaps.
  if (state_ == SessionState::kSelected &&
      (selected_ == *source || maildir::isInside(selected_, *source))) {
    send(fmt::format("{} NO [CANNOT] The selected mailbox cannot be renamed\r\n", command.tag));
    return Next::kContinue;
  }
  auto target = newFolderName(command.tag, *to, false);
  if (!target) return Next::kContinue;
  if (maildir::isInside(*target, *source)) {
    send(fmt::format("{} NO [CANNOT] A mailbox cannot be moved below itself\r\n", command.tag));
    return Next::kContinue;
  }
  // The levels above the new name are made as CREATE makes them.
  const std::string above(maildir::parentFolder(*target));
  auto made = above.empty() ? base::Result<std::vector<std::string>>(std::vector<std::string>{})
                            : makeFolder(above);
  base::Result<void> moved;
  if (!made) {
    moved = base::Fail(made.error());
  } else {
    moved = *source == maildir::kInbox ? moveInbox(*target) : moveFolder(*source, *target);
  }
  if (!moved) {
    base::Logf("[imap] failed to rename folder {}/{}/{} to {}: {}", domain_, user_, *source,
               *target, moved.error().Message());
    send(fmt::format("{} NO [SERVERBUG] RENAME failed\r\n", command.tag));
    return Next::kContinue;
  }
  for (auto it = made->rbegin(); it != made->rend(); ++it) {
    if (auto ok = subscribe(store_, domain_, user_, *it); !ok) {
      base::Logf("[imap] failed to subscribe {}/{}/{}: {}", domain_, user_, *it,
                 ok.error().Message());
    }
  }
  if (auto renamed = renameSubscription(store_, domain_, user_, *source, *target); !renamed) {
    base::Logf("[imap] failed to subscribe {}/{}/{}: {}", domain_, user_, *target,
               renamed.error().Message());
  }
  send(fmt::format("{} OK RENAME completed\r\n", command.tag));
  return Next::kContinue;
}

base::Result<void> Session::moveFolder(const std::string& from, const std::string& to) {
  auto source = store_.FolderPath(domain_, user_, from);
  if (!source) return base::Fail(source.error());
  auto target = store_.FolderPath(domain_, user_, to);
  if (!target) return base::Fail(target.error());
  if (::rename(source->c_str(), target->c_str()) != 0) {
    return base::Fail(maildir::osError("rename", *source, errno));
  }
  return maildir::syncDir(parentOf(*target));
}

// The inbox's messages, from new and cur, into a new folder of that name;
// INBOX itself stays.
base::Result<void> Session::moveInbox(const std::string& to) {
  auto target = store_.FolderPath(domain_, user_, to);
  if (!target) return base::Fail(target.error());
  if (auto made = base::MakeDirs(*target, kDirMode); !made) return made;
  for (auto dir : {store_.NewPath(domain_, user_), store_.CurPath(domain_, user_)}) {
    if (!dir) return base::Fail(dir.error());
    auto entries = maildir::readDir(*dir);
    if (!entries) {
      if (entries.error().Is(base::ErrorKind::kNotFound)) continue;
      return base::Fail(entries.error());
    }
    for (const maildir::DirEntry& entry : *entries) {
      if (entry.is_dir) continue;
      const std::string from = maildir::joinPath({*dir, entry.name});
      const std::string into = maildir::joinPath({*target, entry.name});
      if (::rename(from.c_str(), into.c_str()) != 0 && errno != ENOENT) {
        return base::Fail(maildir::osError("rename", from, errno));
      }
    }
    if (auto synced = maildir::syncDir(*dir); !synced) return synced;
  }
  if (auto synced = maildir::syncDir(*target); !synced) return synced;
  return maildir::syncDir(parentOf(*target));
}

// One personal namespace, the folders themselves, with "/" between levels;
// no other users' and no shared folders.
Session::Next Session::namespaces(const Command& command) {
  if (!base::TrimSpace(command.rest).empty()) {
    send(fmt::format("{} BAD Invalid NAMESPACE\r\n", command.tag));
    return Next::kContinue;
  }
  send("* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n");
  send(fmt::format("{} OK NAMESPACE completed\r\n", command.tag));
  return Next::kContinue;
}

Session::Next Session::subscribeCommand(const Command& command) {
  auto name = mailboxArgument(command);
  if (!name) return Next::kContinue;
  const bool adding = command.word == "SUBSCRIBE";
  std::string folder = *name;
  if (adding) {
    // Only a folder that exists can be subscribed to.
    auto existing = folderFor(*name);
    if (!existing) {
      refuseName(command.tag, existing.error(), false);
      return Next::kContinue;
    }
    folder = *existing;
  }
  auto changed = adding ? subscribe(store_, domain_, user_, folder)
                        : unsubscribe(store_, domain_, user_, folder);
  if (!changed) {
    base::Logf("[imap] failed to change subscriptions of {}/{}: {}", domain_, user_,
               changed.error().Message());
    send(fmt::format("{} NO [SERVERBUG] {} failed\r\n", command.tag, command.word));
    return Next::kContinue;
  }
  send(fmt::format("{} OK {} completed\r\n", command.tag, command.word));
  return Next::kContinue;
}

}  // namespace imap
