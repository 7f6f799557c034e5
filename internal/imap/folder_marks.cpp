/*
 * Keeps two things about a folder as hidden plain files inside its directory, located through
 * Maildir::FolderPath: the \Noselect mark and the list of special-use attributes. folderState
 * checks for the mark with lstat, markNoselect writes it and clearNoselect removes it.
 * storeSpecialUses writes the attribute file, and specialUses reads it back, keeping only the
 * storable uses. INBOX is handled apart from the files: it is always selectable, never has
 * subfolders and stores no uses, while Sent, Drafts and Trash get their fixed use without any file
 * being read.
 */
#include "internal/imap/folder_marks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "internal/base/text.h"
#include "internal/maildir/fsutil.h"
#include "internal/maildir/names.h"

namespace imap {
namespace {

// Hidden names: the store never lists a name that begins with "." as a
// message. A folder level may be named so too; only a plain file counts as
// the mark, so a folder of that name below never passes for one.
constexpr std::string_view kNoselectFile = ".noselect";
// Holds one attribute per line, spelled as in kStorableUses.
constexpr std::string_view kSpecialUseFile = ".specialuse";
// Owner may read and write, group may read.
constexpr mode_t kFileMode = 0640;

// Serves both as the filter for what specialUses reads back and as the canonical spelling that
// storeSpecialUses writes.
constexpr std::string_view kStorableUses[] = {"\\Archive", "\\Drafts", "\\Junk", "\\Sent",
                                              "\\Trash"};

// Fails only when FolderPath fails; it does not check that the folder's directory exists.
base::Result<std::string> markPath(const maildir::Maildir& store, std::string_view domain,
                                   std::string_view user, const std::string& folder,
                                   std::string_view file) {
  auto dir = store.FolderPath(domain, user, folder);
  if (!dir) return base::Fail(dir.error());
  return maildir::joinPath({*dir, file});
}

// lstat does not follow links, so a symbolic link to a directory does not count as one.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FolderState folderState(const maildir::Maildir& store, std::string_view domain,
                        std::string_view user, const std::string& folder) {
  // INBOX is answered without touching the disk.
  if (folder == maildir::kInbox) return FolderState::kSelectable;
  auto dir = store.FolderPath(domain, user, folder);
  // Missing both when no path can be formed and when the path is not a real directory.
  if (!dir || !isDirectory(*dir)) return FolderState::kMissing;
  struct stat st {};
  const std::string mark = maildir::joinPath({*dir, kNoselectFile});
  // Only a regular file counts as the mark: a directory named ".noselect" leaves the folder
  // selectable.
  return ::lstat(mark.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? FolderState::kNoselect
                                                                : FolderState::kSelectable;
}

base::Result<void> markNoselect(const maildir::Maildir& store, std::string_view domain,
                                std::string_view user, const std::string& folder) {
  auto path = markPath(store, domain, user, folder, kNoselectFile);
  if (!path) return base::Fail(path.error());
  // The mark is the file's presence, so it is written empty; an existing mark is simply replaced.
  return maildir::replaceFile(*path, "", kFileMode);
}

base::Result<void> clearNoselect(const maildir::Maildir& store, std::string_view domain,
                                 std::string_view user, const std::string& folder) {
  auto path = markPath(store, domain, user, folder, kNoselectFile);
  if (!path) return base::Fail(path.error());
  // ENOENT is accepted, so clearing a folder that has no mark still succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return base::Fail(maildir::osError("remove", *path, errno));
  }
  // "<mark>/.." is the folder's directory; syncing it makes the removal durable, and it runs even
  // when nothing was removed.
  return maildir::syncDir(maildir::joinPath({*path, ".."}));
}

bool hasSubfolders(const maildir::Maildir& store, std::string_view domain, std::string_view user,
                   const std::string& folder) {
  if (folder == maildir::kInbox) return false;
  auto dir = store.FolderPath(domain, user, folder);
  if (!dir) return false;
  auto entries = maildir::readDir(*dir);
  // A folder that cannot be read counts as having none below it.
  if (!entries) return false;
  // Only what LIST would show below it counts (see Maildir::ListFolders).
  return std::any_of(entries->begin(), entries->end(), [&](const maildir::DirEntry& entry) {
    // Only directories count, so the mark files never do. For folder "Work", a directory entry
    // "Projects" is checked as "Work/Projects", and any name the validator refuses is left out.
    return entry.is_dir && maildir::validateFolderName(folder + "/" + entry.name);
  });
}

bool isStorableUse(std::string_view attribute) {
  // Case is ignored, so "\\junk" matches "\\Junk".
  return std::any_of(std::begin(kStorableUses), std::end(kStorableUses),
                     [&](std::string_view use) { return base::EqualFold(use, attribute); });
}

std::vector<std::string> specialUses(const maildir::Maildir& store, std::string_view domain,
                                     std::string_view user, const std::string& folder) {
  // These names are compared case-sensitively and need no file.
  if (folder == "Sent") return {"\\Sent"};
  if (folder == "Drafts") return {"\\Drafts"};
  if (folder == "Trash") return {"\\Trash"};
  if (folder == maildir::kInbox) return {};
  auto path = markPath(store, domain, user, folder, kSpecialUseFile);
  if (!path) return {};
  auto text = maildir::readFile(*path, 4096);
  // Any failed read, whatever the cause, gives no uses; the read is capped at 4096 bytes.
  if (!text) return {};
  std::vector<std::string> uses;
  // Only what CREATE may store is shown, whatever else the file holds.
  for (const std::string& line : base::Split(*text, '\n')) {
    for (std::string_view use : kStorableUses) {
      // Lines must match exactly, case included, and repeats are dropped: lines "\\Archive",
      // "\\Archive", "\\Bogus", "" give {"\\Archive"}, in file order.
      if (line == use && std::find(uses.begin(), uses.end(), line) == uses.end()) {
        uses.push_back(line);
      }
    }
  }
  return uses;
}

base::Result<void> storeSpecialUses(const maildir::Maildir& store, std::string_view domain,
                                    std::string_view user, const std::string& folder,
                                    const std::vector<std::string>& uses) {
  auto path = markPath(store, domain, user, folder, kSpecialUseFile);
  if (!path) return base::Fail(path.error());
  std::string text;
  for (const std::string& use : uses) {
    // Kept in the spelling LIST shows.
    for (std::string_view known : kStorableUses) {
      // "\\junk" is written as "\\Junk\n"; unknown uses are dropped, and an empty list writes an
      // empty file.
      if (base::EqualFold(known, use)) text += std::string(known) + "\n";
    }
  }
  return maildir::replaceFile(*path, text, kFileMode);
}

}  // namespace imap
