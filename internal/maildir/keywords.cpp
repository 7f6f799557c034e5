/*
 * Keeps a folder's keywords, each tied to one letter from a to z, in a .keywords file of "index
 * name" lines, index 0 standing for a. ReadKeywords reads that file leniently, skipping lines it
 * cannot use, and a missing file gives an empty list. AddKeywords checks every keyword first, then
 * under a process-wide lock rereads the file. It gives each new keyword the first free letter and
 * replaces the file whole, only when something changed. Lookups by keyword ignore case.
 */
#include "internal/maildir/keywords.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "internal/base/text.h"
#include "internal/maildir/fsutil.h"
#include "internal/maildir/maildir.h"

namespace maildir {
namespace {

constexpr std::string_view kFileName = ".keywords";
// Longer keywords are refused: a file name carries no more than a letter,
// but the list is read whole by every session.
constexpr size_t kMaxKeyword = 200;

// Additions never overlap in the process: each reads the file, adds and
// replaces it, and they share the temporary name.
std::mutex addLock;

}  // namespace

KeywordList::KeywordList(const std::vector<std::string>& names) {
  // Names past the last letter are dropped; position decides the letter.
  for (size_t i = 0; i < names.size() && i < kLetters; ++i) byLetter_[i] = names[i];
}

std::optional<std::string_view> KeywordList::Keyword(char letter) const {
  // Only a to z name slots, and an empty slot means the letter is unused.
  if (letter < 'a' || letter > 'z') return std::nullopt;
  const std::string& name = byLetter_[static_cast<size_t>(letter - 'a')];
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<char> KeywordList::Letter(std::string_view keyword) const {
  // A linear, case-insensitive search returning the first matching letter.
  for (size_t i = 0; i < kLetters; ++i) {
    if (!byLetter_[i].empty() && base::EqualFold(byLetter_[i], keyword)) {
      return static_cast<char>('a' + i);
    }
  }
  return std::nullopt;
}

std::vector<std::string> KeywordList::Names() const {
  std::vector<std::string> names;
  // In letter order, with unused letters left out.
  for (const std::string& name : byLetter_) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

bool KeywordList::Full() const {
  return std::none_of(byLetter_.begin(), byLetter_.end(),
                      [](const std::string& name) { return name.empty(); });
}

bool IsKeyword(std::string_view text) {
  // Refuses empty text, more than kMaxKeyword bytes, a leading backslash, any space, control, DEL
  // or non-ASCII byte, and the characters listed below.
  if (text.empty() || text.size() > kMaxKeyword || text.front() == '\\') return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7f || u >= 0x80 || c == '(' || c == ')' || c == '{' || c == '"' ||
           c == '%' || c == '*' || c == '\\' || c == ']';
  });
}

base::Result<std::string> KeywordsPath(const Maildir& store, std::string_view domain,
                                       std::string_view user, std::string_view folder) {
  auto dir = store.FolderPath(domain, user, folder);
  if (!dir) return dir;
  return joinPath({*dir, kFileName});
}

base::Result<KeywordList> ReadKeywords(const std::string& path) {
  KeywordList list;
  auto text = readFile(path);
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return list;
    return base::Fail(text.error());
  }
  for (std::string line : base::Split(*text, '\n')) {
    if (line.ends_with('\r')) line.pop_back();
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string_view index = std::string_view(line).substr(0, space);
    const std::string_view name = std::string_view(line).substr(space + 1);
    // The index must be one or two digits, so "007" is skipped and stoul cannot overflow.
    if (index.size() > 2 || index.empty() ||
        !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const size_t i = std::stoul(std::string(index));
    // A keyword listed twice keeps its first letter.
    if (i >= KeywordList::kLetters || !IsKeyword(name) || list.Letter(name)) continue;
    list.byLetter_[i] = std::string(name);
  }
  return list;
}

base::Result<KeywordList> AddKeywords(const std::string& path,
                                      std::span<const std::string> keywords) {
  // Every keyword is checked before locking and reading, so one bad keyword adds none.
  for (const std::string& keyword : keywords) {
    if (!IsKeyword(keyword)) {
      return base::Fail(fmt::format("invalid keyword {}", keyword),
                        base::ErrorKind::kInvalidArgument);
    }
  }
  std::lock_guard lock(addLock);
  auto list = ReadKeywords(path);
  if (!list) return list;
  bool changed = false;
  for (const std::string& keyword : keywords) {
    // A keyword already known in any case keeps its letter and changes nothing.
    if (list->Letter(keyword)) continue;
    auto free = std::find_if(list->byLetter_.begin(), list->byLetter_.end(),
                             [](const std::string& name) { return name.empty(); });
    // Returning here comes before the save, so no keyword of this call is kept.
    if (free == list->byLetter_.end()) {
      return base::Fail(
          fmt::format("no letter left for keyword {} ({} in use)", keyword, KeywordList::kLetters),
          base::ErrorKind::kLimitExceeded);
    }
    *free = keyword;
    changed = true;
  }
  // An unchanged list is not rewritten.
  if (!changed) return list;
  std::string text;
  for (size_t i = 0; i < KeywordList::kLetters; ++i) {
    // The index is written in decimal, as ReadKeywords expects.
    if (!list->byLetter_[i].empty()) text += fmt::format("{} {}\n", i, list->byLetter_[i]);
  }
  // Group-readable at most, like the messages whose letters it explains.
  if (auto saved = replaceFile(path, text, 0640); !saved) return base::Fail(saved.error());
  return list;
}

}  // namespace maildir
