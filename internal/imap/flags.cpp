#include "internal/imap/flags.h"

#include <array>

#include "internal/maildir/names.h"

namespace imap {
namespace {

struct Letter {
  char letter;
  std::string_view name;
};
// In the order the letters are written.
constexpr std::array<Letter, 6> kLetters = {{{'D', "Draft"},
                                             {'F', "Flagged"},
                                             {'P', "Passed"},
                                             {'R', "Answered"},
                                             {'S', "Seen"},
                                             {'T', "Deleted"}}};
// In the order FLAGS lists them.
constexpr std::array<std::string_view, 6> kListOrder = {"Seen",    "Answered", "Flagged",
                                                        "Deleted", "Draft",    "Passed"};

std::string_view infoLetters(std::string_view name) {
  const size_t at = name.find(maildir::kInfoSuffix);
  if (at == std::string_view::npos) return {};
  return name.substr(at + maildir::kInfoSuffix.size());
}

}  // namespace

FlagSet getMessageFlags(std::string_view name) {
  FlagSet flags;
  for (char c : infoLetters(name)) {
    for (const Letter& l : kLetters) {
      if (l.letter == c) flags.emplace(l.name);
    }
  }
  return flags;
}

std::string buildFlagList(const FlagSet& fileFlags, const FlagSet* sessionFlags) {
  std::string out;
  for (std::string_view name : kListOrder) {
    if (!fileFlags.contains(name) && !(sessionFlags && sessionFlags->contains(name))) continue;
    if (!out.empty()) out.push_back(' ');
    out.push_back('\\');
    out.append(name);
  }
  return out;
}

std::string applyMaildirFlags(std::string_view name, const FlagSet& flags) {
  std::string letters;
  for (const Letter& l : kLetters) {
    if (flags.contains(l.name)) letters.push_back(l.letter);
  }
  // A name without flags stays as it is; one with flags loses them.
  if (letters.empty() && name.find(maildir::kInfoSuffix) == std::string_view::npos) {
    return std::string(name);
  }
  return std::string(maildir::baseName(name)).append(maildir::kInfoSuffix).append(letters);
}

bool hasFlag(std::string_view name, const FlagSet* sessionFlags, std::string_view flag) {
  if (sessionFlags && sessionFlags->contains(flag)) return true;
  for (const Letter& l : kLetters) {
    if (l.name == flag) return infoLetters(name).find(l.letter) != std::string_view::npos;
  }
  return false;
}

}  // namespace imap
