// STATUS: the numbers SELECT would report for any folder, and its size
// (RFC 8438), each item as asked and in the order asked, without touching
// the session's own selection.
#include "internal/imap/status.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/imap/session.h"
#include "internal/imap/writer.h"
#include "internal/maildir/names.h"

namespace imap {
namespace {

constexpr std::string_view kStatusItems[] = {"MESSAGES",    "RECENT", "UIDNEXT",
                                             "UIDVALIDITY", "UNSEEN", "SIZE"};

}  // namespace

std::optional<std::vector<std::string>> parseStatusItems(Tokenizer& args) {
  auto items = args.AtomList();
  if (!items || items->empty()) return std::nullopt;
  for (std::string& item : *items) {
    item = base::ToUpper(item);
    if (std::find(std::begin(kStatusItems), std::end(kStatusItems), item) ==
        std::end(kStatusItems)) {
      return std::nullopt;
    }
  }
  return items;
}

std::optional<std::string> Session::statusData(const std::string& folder,
                                               const std::vector<std::string>& items) {
  auto listing = openFolder(folder);
  if (!listing) return std::nullopt;
  const auto& messages = listing->messages;
  std::vector<std::string> parts;
  for (const std::string& item : items) {
    uint64_t value = 0;
    if (item == "MESSAGES") {
      value = messages.size();
    } else if (item == "RECENT") {
      // Only the inbox has a new directory; what still lies there no client
      // has seen yet.
      if (folder == maildir::kInbox) {
        auto fresh = store_.ListMessages(domain_, user_, "new");
        value = fresh ? fresh->size() : 0;
      }
    } else if (item == "UIDNEXT") {
      value = listing->uidNext;
    } else if (item == "UIDVALIDITY") {
      value = listing->validity;
    } else if (item == "UNSEEN") {
      value = std::count_if(messages.begin(), messages.end(),
                            [](const Message& m) { return !hasFlag(m.name, nullptr, "Seen"); });
    } else if (item == "SIZE") {
      for (const Message& message : messages) {
        auto path = store_.MessagePath(domain_, user_, folder, message.name);
        struct stat st {};
        // A message removed meanwhile takes no space.
        if (path && ::stat(path->c_str(), &st) == 0) value += static_cast<uint64_t>(st.st_size);
      }
    }
    parts.push_back(fmt::format("{} {}", item, value));
  }
  return base::Join(parts, " ");
}

Session::Next Session::status(const Command& command) {
  const std::string& tag = command.tag;
  // mailbox SP "(" items ")"; the name goes back as the client wrote it.
  Tokenizer args(command.rest);
  args.SkipBlanks();
  auto name = args.AString();
  auto items = name && args.Blanks() ? parseStatusItems(args) : std::nullopt;
  if (!items || !args.OnlyBlanksLeft()) {
    send(fmt::format("{} BAD Invalid STATUS\r\n", tag));
    return Next::kContinue;
  }
  auto folder = folderFor(*name);
  if (!folder) {
    refuseName(tag, folder.error(), false);
    return Next::kContinue;
  }
  auto data = statusData(*folder, *items);
  if (!data) {
    send(fmt::format("{} NO Mailbox not found\r\n", tag));
    return Next::kContinue;
  }
  send(fmt::format("* STATUS {} ({})\r\n", imapString(*name), *data));
  send(fmt::format("{} OK STATUS completed\r\n", tag));
  return Next::kContinue;
}

}  // namespace imap
