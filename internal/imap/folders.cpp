// The commands that make, remove and rename folders, and the subscription
// commands. Folders are plain directories of the Maildir directory, one
// level deep: a name with the hierarchy delimiter inside is refused by the
// folder rules. INBOX and the standard folders Sent, Drafts and Trash
// always exist, so they are neither deleted nor renamed (INBOX can be
// renamed: its messages move to the new folder and INBOX stays, empty).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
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
// the answer has been given.
std::optional<std::string> Session::newFolderName(const std::string& tag, std::string name) {
  name = withoutTrailingDelimiter(std::move(name));
  auto existing = folderFor(name);
  if (existing || name == maildir::kInbox) {
    send(fmt::format("{} NO [ALREADYEXISTS] Mailbox already exists\r\n", tag));
    return std::nullopt;
  }
  if (!existing.error().Is(base::ErrorKind::kNotFound)) {
    refuseName(tag, existing.error(), false);
    return std::nullopt;
  }
  return name;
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

Session::Next Session::create(const Command& command) {
  auto name = mailboxArgument(command);
  if (!name) return Next::kContinue;
  auto folder = newFolderName(command.tag, *name);
  if (!folder) return Next::kContinue;
  auto dir = store_.FolderPath(domain_, user_, *folder);
  if (!dir) {
    refuseName(command.tag, dir.error(), false);
    return Next::kContinue;
  }
  if (auto made = base::MakeDirs(*dir, kDirMode); !made) {
    base::Logf("[imap] failed to create folder {}/{}/{}: {}", domain_, user_, *folder,
               made.error().Message());
    send(fmt::format("{} NO [SERVERBUG] CREATE failed\r\n", command.tag));
    return Next::kContinue;
  }
  (void)maildir::syncDir(parentOf(*dir));
  if (auto subscribed = subscribe(store_, domain_, user_, *folder); !subscribed) {
    base::Logf("[imap] failed to subscribe {}/{}/{}: {}", domain_, user_, *folder,
               subscribed.error().Message());
  }
  send(fmt::format("{} OK CREATE completed\r\n", command.tag));
  return Next::kContinue;
}

Session::Next Session::deleteFolder(const Command& command) {
  auto name = mailboxArgument(command);
  if (!name) return Next::kContinue;
  auto folder = folderFor(*name);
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
  auto dir = store_.FolderPath(domain_, user_, *folder);
  std::error_code error;
  if (dir) std::filesystem::remove_all(*dir, error);
  if (!dir || error) {
    base::Logf("[imap] failed to delete folder {}/{}/{}: {}", domain_, user_, *folder,
               dir ? error.message() : dir.error().Message());
    send(fmt::format("{} NO [SERVERBUG] DELETE failed\r\n", command.tag));
    return Next::kContinue;
  }
  (void)maildir::syncDir(parentOf(*dir));
  send(fmt::format("{} OK DELETE completed\r\n", command.tag));
  return Next::kContinue;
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
  auto source = folderFor(*from);
  if (!source) {
    refuseName(command.tag, source.error(), false);
    return Next::kContinue;
  }
  if (*source != maildir::kInbox && isStandard(*source)) {
    send(fmt::format("{} NO [CANNOT] {} cannot be renamed\r\n", command.tag, *source));
    return Next::kContinue;
  }
  if (state_ == SessionState::kSelected && selected_ == *source) {
    send(fmt::format("{} NO [CANNOT] The selected mailbox cannot be renamed\r\n", command.tag));
    return Next::kContinue;
  }
  auto target = newFolderName(command.tag, *to);
  if (!target) return Next::kContinue;
  auto moved = *source == maildir::kInbox ? moveInbox(*target) : moveFolder(*source, *target);
  if (!moved) {
    base::Logf("[imap] failed to rename folder {}/{}/{} to {}: {}", domain_, user_, *source,
               *target, moved.error().Message());
    send(fmt::format("{} NO [SERVERBUG] RENAME failed\r\n", command.tag));
    return Next::kContinue;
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
