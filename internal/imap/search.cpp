// SEARCH: flag keys are answered from the file names, FROM and SUBJECT from
// the first 4096 bytes of each message; every other key matches all.
#include <algorithm>
#include <array>

#include "internal/base/text.h"
#include "internal/imap/parse.h"
#include "internal/imap/session.h"

namespace imap {
namespace {

constexpr size_t kSearchPrefix = 4096;

// The argument of FROM or SUBJECT: a quoted phrase or one word, upper case.
std::string extractSearchArg(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.starts_with('"')) {
    const size_t close = text.find('"', 1);
    if (close != std::string_view::npos) return base::ToUpper(text.substr(1, close - 1));
  }
  const size_t end = std::min(text.find_first_of(" \t"), text.size());
  return base::ToUpper(text.substr(0, end));
}

// Whether a line of the header block starts with the field name and holds
// the argument.
bool headerHas(std::string_view header, std::string_view field, const std::string& arg) {
  for (std::string_view rest = header; !rest.empty();) {
    const size_t end = std::min(rest.find("\r\n"), rest.size());
    const std::string line = base::ToUpper(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 2, rest.size()));
    if (line.starts_with(field) && line.find(arg) != std::string::npos) return true;
  }
  return false;
}

struct FlagKey {
  std::string_view key;
  std::string_view flag;
  bool present;
};
constexpr std::array<FlagKey, 10> kFlagKeys = {{{"SEEN", "Seen", true},
                                                {"UNSEEN", "Seen", false},
                                                {"DELETED", "Deleted", true},
                                                {"UNDELETED", "Deleted", false},
                                                {"FLAGGED", "Flagged", true},
                                                {"UNFLAGGED", "Flagged", false},
                                                {"ANSWERED", "Answered", true},
                                                {"UNANSWERED", "Answered", false},
                                                {"DRAFT", "Draft", true},
                                                {"UNDRAFT", "Draft", false}}};

}  // namespace

void Session::search(const std::string& tag, std::string_view criteria,
                     const std::vector<Range>* uids, bool reportUIDs) {
  if (selected_.empty()) {
    send(fmt::format("{} NO No mailbox selected\r\n", tag));
    return;
  }
  std::vector<std::string> words;
  for (const std::string& word : base::Split(base::TrimSpace(criteria), ' ')) {
    if (!word.empty()) words.push_back(word);
  }
  if (!words.empty() && base::EqualFold(words.front(), "UID")) {
    reportUIDs = true;
    words.erase(words.begin());
  }
  const std::string text = base::ToUpper(base::Join(words, " "));

  // The flag keys named, as whole words.
  std::vector<const FlagKey*> flagKeys;
  for (const std::string& word : words) {
    const std::string key = base::ToUpper(word);
    for (const FlagKey& k : kFlagKeys) {
      if (k.key == key) flagKeys.push_back(&k);
    }
  }
  const size_t fromAt = text.find("FROM ");
  const size_t subjectAt = text.find("SUBJECT ");
  const std::string fromArg =
      fromAt == std::string::npos ? "" : extractSearchArg(text.substr(fromAt + 5));
  const std::string subjectArg =
      subjectAt == std::string::npos ? "" : extractSearchArg(text.substr(subjectAt + 8));

  std::string out = "* SEARCH";
  for (size_t i = 0; i < messages_.size(); ++i) {
    const Message& message = messages_[i];
    const uint32_t uid = message.uid ? message.uid : static_cast<uint32_t>(i + 1);
    if (uids && !inRanges(*uids, uid)) continue;
    bool match = std::all_of(flagKeys.begin(), flagKeys.end(), [&](const FlagKey* k) {
      return hasFlag(message.name, message.flags.get(), k->flag) == k->present;
    });
    if (match && (fromAt != std::string::npos || subjectAt != std::string::npos)) {
      auto prefix = store_.GetMessagePrefix(domain_, user_, selected_, message.name, kSearchPrefix);
      if (!prefix) continue;
      const size_t end = prefix->find("\r\n\r\n");
      const std::string_view header = end == std::string::npos
                                          ? std::string_view(*prefix)
                                          : std::string_view(*prefix).substr(0, end + 4);
      if (fromAt != std::string::npos && !headerHas(header, "FROM:", fromArg)) match = false;
      if (match && subjectAt != std::string::npos && !headerHas(header, "SUBJECT:", subjectArg)) {
        match = false;
      }
    }
    if (match) out += fmt::format(" {}", reportUIDs ? uid : i + 1);
  }
  send(out + "\r\n");
  send(fmt::format("{} OK SEARCH completed\r\n", tag));
}

}  // namespace imap
