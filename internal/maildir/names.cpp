#include "internal/maildir/names.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace maildir {
namespace {

bool allowedInFolder(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '.' || c == '_';
}

std::atomic<FilenameCall> filenameCall{&makeFilename};

constexpr std::string_view kMaildirLevel = "Maildir/";

}  // namespace

base::Result<void> validateFolderName(std::string_view folder) {
  auto refuse = [](std::string why) {
    return base::Fail(std::move(why), base::ErrorKind::kInvalidArgument);
  };
  if (folder.empty()) return refuse("folder name cannot be empty");
  if (folder.find("..") != std::string_view::npos) {
    return refuse("folder name cannot contain '..'");
  }
  if (folder.front() == '/' || folder.front() == '\\') {
    return refuse("folder name cannot be absolute");
  }
  for (std::string_view rest = folder; !rest.empty();) {
    const base::Rune rune = base::DecodeRune(rest);
    if (!allowedInFolder(rune.value) && rune.value != kFolderDelimiter) {
      // The character as it is written, or U+FFFD for a byte that is not UTF-8.
      const std::string shown =
          rune.valid ? std::string(rest.substr(0, rune.length)) : "\xef\xbf\xbd";
      return refuse(fmt::format("folder name contains invalid character: {}", shown));
    }
    rest.remove_prefix(rune.length);
  }
  if (folder.size() >= 256) return refuse("folder name too long (max 255 characters)");
  // "." would name the mailbox directory itself.
  if (folder == ".") return refuse("folder name cannot be '.'");
  // Each level is a directory of its own: it must name a new one below its
  // parent, not the parent itself or a directory of the Maildir layout.
  for (const std::string_view level : folderLevels(folder)) {
    if (level.empty()) return refuse("folder name cannot have an empty level");
    if (level == ".") return refuse("folder name cannot have '.' as a level");
    if (isSystemDir(base::ToLower(level))) {
      return refuse(fmt::format("folder name cannot have a level named {}", level));
    }
  }
  // The UID lists of a folder lie in the account directory under the
  // folder's name (see uidlist.h), beside Maildir: below a first level named
  // Maildir they would land among the messages of another folder.
  if (folder.starts_with(kMaildirLevel)) {
    return refuse("folder name cannot begin with 'Maildir/'");
  }
  return {};
}

std::vector<std::string_view> folderLevels(std::string_view folder) {
  std::vector<std::string_view> levels;
  for (;;) {
    const size_t slash = folder.find(kFolderDelimiter);
    levels.push_back(folder.substr(0, slash));
    if (slash == std::string_view::npos) return levels;
    folder.remove_prefix(slash + 1);
  }
}

std::string_view parentFolder(std::string_view folder) {
  const size_t slash = folder.rfind(kFolderDelimiter);
  return slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
}

bool isInside(std::string_view folder, std::string_view ancestor) {
  return folder.size() > ancestor.size() && folder.starts_with(ancestor) &&
         folder[ancestor.size()] == kFolderDelimiter;
}

std::string_view folderOrInbox(std::string_view folder) {
  return validateFolderName(folder) ? folder : kInbox;
}

std::string_view baseName(std::string_view name) {
  return name.substr(0, std::min(name.find(kInfoSuffix), name.size()));
}

bool isSystemDir(std::string_view name) { return name == "cur" || name == "new" || name == "tmp"; }

base::Result<void> checkPathPart(std::string_view what, std::string_view text) {
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos ||
      text.find('\0') != std::string_view::npos) {
    return base::Fail(fmt::format("invalid {} {}: not a plain path name", what, base::Quote(text)),
                      base::ErrorKind::kInvalidArgument);
  }
  return {};
}

std::string formatFilename(int64_t unixNanos, const base::Result<std::string>& randomHex,
                           std::string_view hostname) {
  // The random field is the hex text written again as hex of its characters.
  const std::string inner = randomHex ? *randomHex : fmt::format("{:016x}", unixNanos);
  return fmt::format("{}.{}.{}", unixNanos, base::HexString(inner), hostname);
}

std::string hostnameOrLocalhost() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return name.data();
}

std::string makeFilename() {
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  std::array<uint8_t, 8> bytes{};
  base::Result<std::string> randomHex = std::string();
  if (auto filled = base::RandomBytes(bytes); filled) {
    randomHex = base::HexString(bytes);
  } else {
    randomHex = base::Fail(filled.error());
  }
  return formatFilename(nanos, randomHex, hostnameOrLocalhost());
}

FilenameCall SetFilenameCall(FilenameCall call) {
  return filenameCall.exchange(call == nullptr ? &makeFilename : call);
}

std::string nextFilename() { return filenameCall.load()(); }

}  // namespace maildir
