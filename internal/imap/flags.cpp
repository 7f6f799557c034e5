/*
 * Maps maildir file names to IMAP flags and back. Upper-case letters after the info suffix stand
 * for the six system flags, and letters are also looked up as keywords in a KeywordList when one
 * is given. getMessageFlags reads a name into a FlagSet, buildFlagList writes FLAGS text merging
 * any session-only flags, and applyMaildirFlags rewrites a name from a set. Flag names are kept
 * without the backslash.
 */
#include "internal/imap/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/base/text.h"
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

// Returns the letters after the first info suffix, or none when the name has no suffix. A base
// name, the suffix and FS give FS.
std::string_view infoLetters(std::string_view name) {
  const size_t at = name.find(maildir::kInfoSuffix);
  if (at == std::string_view::npos) return {};
  return name.substr(at + maildir::kInfoSuffix.size());
}

}  // namespace

// The comparison ignores case, so seen or RECENT never count as keywords.
bool isKeywordFlag(std::string_view word) {
  if (!maildir::IsKeyword(word) || base::EqualFold(word, "Recent")) return false;
  return std::none_of(kLetters.begin(), kLetters.end(),
                      [&](const Letter& l) { return base::EqualFold(l.name, word); });
}

// A letter that is neither a system letter nor a known keyword is ignored, so it never shows in
// FLAGS.
FlagSet getMessageFlags(std::string_view name, const maildir::KeywordList* keywords) {
  FlagSet flags;
  for (char c : infoLetters(name)) {
    for (const Letter& l : kLetters) {
      if (l.letter == c) flags.emplace(l.name);
    }
    if (!keywords) continue;
    if (const auto keyword = keywords->Keyword(c)) flags.emplace(*keyword);
  }
  return flags;
}

std::string buildFlagList(const FlagSet& fileFlags, const FlagSet* sessionFlags) {
  std::string out;
  const auto add = [&](std::string_view flag) {
    if (!out.empty()) out.push_back(' ');
    out.append(flag);
  };
  for (std::string_view name : kListOrder) {
    // A flag in either set is listed once. With Seen in the file and Deleted in the session, the
    // text is \Seen \Deleted, without parentheses.
    if (!fileFlags.contains(name) && !(sessionFlags && sessionFlags->contains(name))) continue;
    add(fmt::format("\\{}", name));
  }
  // The keywords of both sets, each once.
  FlagSet keywords;
  for (const FlagSet* set : {&fileFlags, sessionFlags}) {
    if (!set) continue;
    for (const std::string& flag : *set) {
      if (isKeywordFlag(flag)) keywords.insert(flag);
    }
  }
  for (const std::string& keyword : keywords) add(keyword);
  return out;
}

// System letters come first, in kLetters order, then the lower-case letters sorted and
// deduplicated. With flags Seen and Flagged, an old suffix of Sa and no keyword list, the name
// ends in FSa.
std::string applyMaildirFlags(std::string_view name, const FlagSet& flags,
                              const maildir::KeywordList* keywords) {
  std::string letters;
  for (const Letter& l : kLetters) {
    if (flags.contains(l.name)) letters.push_back(l.letter);
  }
  std::string small;
  for (char c : infoLetters(name)) {
    // A letter that stands for a keyword is dropped here and returns only if its keyword is still
    // in flags, which is how a keyword is removed. Unknown lower-case letters are kept.
    if (c >= 'a' && c <= 'z' && !(keywords && keywords->Keyword(c))) small.push_back(c);
  }
  if (keywords) {
    for (const std::string& flag : flags) {
      if (!isKeywordFlag(flag)) continue;
      if (const auto letter = keywords->Letter(flag)) small.push_back(*letter);
    }
  }
  std::sort(small.begin(), small.end());
  small.erase(std::unique(small.begin(), small.end()), small.end());
  letters += small;
  // A name without flags stays as it is; one with flags loses them.
  if (letters.empty() && name.find(maildir::kInfoSuffix) == std::string_view::npos) {
    return std::string(name);
  }
  return std::string(maildir::baseName(name)).append(maildir::kInfoSuffix).append(letters);
}

// Keywords are found only in the session set. In the file, only the six system names match, and
// unlike isKeywordFlag they are compared with exact case.
bool hasFlag(std::string_view name, const FlagSet* sessionFlags, std::string_view flag) {
  if (sessionFlags && sessionFlags->contains(flag)) return true;
  for (const Letter& l : kLetters) {
    if (l.name == flag) return infoLetters(name).find(l.letter) != std::string_view::npos;
  }
  return false;
}

}  // namespace imap
