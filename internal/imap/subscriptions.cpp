/*
 * Keeps each account's subscribed folders as one name per line in a file that sits beside the
 * inbox's new directory. readSubscriptions reads the file, dropping empty lines and repeated
 * names; when the file does not exist, it returns the store's folder list instead. subscribe,
 * unsubscribe and renameSubscription all go through change. Under a single process-wide mutex,
 * change reads the current list, applies an edit callback to it and writes the whole file back. As
 * a result, the first change made to an account without the file writes out its full folder list
 * with that edit applied.
 */
#include "internal/imap/subscriptions.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "internal/base/text.h"
#include "internal/maildir/fsutil.h"
#include "internal/maildir/names.h"

namespace imap {
namespace {

constexpr std::string_view kFileName = "subscriptions";
constexpr mode_t kFileMode = 0640;
// The file is small and changed seldom: one lock for every account.
std::mutex changing;

// The file lives in the parent of the new directory: for "/m/new" the result is
// "/m/subscriptions".
base::Result<std::string> filePath(const maildir::Maildir& store, std::string_view domain,
                                   std::string_view user) {
  // The inbox's new directory lies in the Maildir directory.
  auto fresh = store.NewPath(domain, user);
  if (!fresh) return base::Fail(fresh.error());
  const size_t slash = fresh->rfind('/');
  return maildir::joinPath({std::string_view(*fresh).substr(0, slash), kFileName});
}

base::Result<void> change(const maildir::Maildir& store, std::string_view domain,
                          std::string_view user,
                          const std::function<void(std::vector<std::string>&)>& edit) {
  // The path is resolved before the lock is taken, since resolving it touches no shared state.
  auto path = filePath(store, domain, user);
  if (!path) return base::Fail(path.error());
  // The lock covers the read, the edit and the write together, so two concurrent changes cannot
  // each start from the old list and lose the other's edit.
  std::lock_guard lock(changing);
  auto names = readSubscriptions(store, domain, user);
  if (!names) return base::Fail(names.error());
  edit(*names);
  std::string text;
  // Each name is followed by a newline. An empty list writes an empty file, and because that file
  // exists it reads back as no subscriptions rather than as every folder.
  for (const std::string& name : *names) text += name + "\n";
  return maildir::replaceFile(*path, text, kFileMode);
}

}  // namespace

base::Result<std::vector<std::string>> readSubscriptions(const maildir::Maildir& store,
                                                         std::string_view domain,
                                                         std::string_view user) {
  auto path = filePath(store, domain, user);
  if (!path) return base::Fail(path.error());
  auto text = maildir::readFile(*path);
  if (!text) {
    // Only a missing file falls back to the folder list; any other read error is returned.
    if (text.error().Is(base::ErrorKind::kNotFound)) return store.ListFolders(domain, user);
    return base::Fail(text.error());
  }
  std::vector<std::string> names;
  // Keeps the first occurrence of each name, in file order.
  for (const std::string& line : base::Split(*text, '\n')) {
    if (!line.empty() && std::find(names.begin(), names.end(), line) == names.end()) {
      names.push_back(line);
    }
  }
  return names;
}

base::Result<void> subscribe(const maildir::Maildir& store, std::string_view domain,
                             std::string_view user, const std::string& name) {
  return change(store, domain, user, [&](std::vector<std::string>& names) {
    // Appends the name only if it is absent, so subscribing twice writes the same list.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  });
}

base::Result<void> unsubscribe(const maildir::Maildir& store, std::string_view domain,
                               std::string_view user, const std::string& name) {
  // Removes every copy of the name; for a name that is not listed, the file is still rewritten
  // unchanged.
  return change(store, domain, user,
                [&](std::vector<std::string>& names) { std::erase(names, name); });
}

base::Result<void> renameSubscription(const maildir::Maildir& store, std::string_view domain,
                                      std::string_view user, const std::string& from,
                                      const std::string& to) {
  return change(store, domain, user, [&](std::vector<std::string>& names) {
    // INBOX keeps its entry, and a folder that was not subscribed does not
    // become so; the folders below it move along with their entries.
    const bool listed = std::find(names.begin(), names.end(), from) != names.end();
    std::vector<std::string> kept, moved;
    // For example, with names {INBOX, a, a/x, c}, from "a" and to "b": "b" starts the moved list,
    // "a" is dropped and "a/x" becomes "b/x", giving [INBOX, c, b, b/x]. INBOX is always kept, and
    // its new name is always added.
    if (listed || from == "INBOX") moved.push_back(to);
    for (const std::string& name : names) {
      if (maildir::isInside(name, from)) {
        moved.push_back(to + name.substr(from.size()));
      } else if (name != from || from == "INBOX") {
        kept.push_back(name);
      }
    }
    for (std::string& name : moved) {
      // A moved name that is already listed is not added a second time.
      if (std::find(kept.begin(), kept.end(), name) == kept.end()) kept.push_back(std::move(name));
    }
    names = std::move(kept);
  });
}

}  // namespace imap
