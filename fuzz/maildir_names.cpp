// Maildir names that come from outside: folder names a client asks for,
// domain and local parts that become path parts, and message file names
// with their flag letters (anyone with access to the tree can put a file
// there). Every accepted path part stays inside its parent, and every
// accepted folder name (levels joined by "/") inside the mailbox directory;
// renaming flags into a name keeps its base name and reads back as the same
// flags.
#include <cstdlib>

#include "fuzz/support.h"
#include "internal/base/text.h"
#include "internal/imap/flags.h"
#include "internal/maildir/fsutil.h"
#include "internal/maildir/names.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);

  if (maildir::checkPathPart("message file name", name)) {
    Require(name != "." && name != ".." && name.find('/') == std::string_view::npos &&
            name.find('\0') == std::string_view::npos);
  }
  const std::string_view folder = maildir::folderOrInbox(name);
  Require(folder == maildir::kInbox || bool(maildir::validateFolderName(folder)));
  if (maildir::validateFolderName(name)) {
    // An accepted folder is a directory strictly below the mailbox
    // directory, and none of its levels is one of the Maildir directories.
    const std::string path = maildir::joinPath({"/box", name});
    Require(path.starts_with("/box/") && path.size() > 5);
    for (const std::string_view level : maildir::folderLevels(name)) {
      Require(!level.empty() && level != "." && level != ".." &&
              !maildir::isSystemDir(base::ToLower(level)));
    }
  }
  maildir::isSystemDir(name);

  const imap::FlagSet flags = imap::getMessageFlags(name);
  const std::string renamed = imap::applyMaildirFlags(name, flags);
  Require(maildir::baseName(renamed) == maildir::baseName(name));
  Require(imap::getMessageFlags(renamed) == flags);
  imap::buildFlagList(flags, &flags);
  for (const char* flag : {"Seen", "Deleted", "Draft"}) imap::hasFlag(name, nullptr, flag);
  return 0;
}
