// KeywordList: a folder's IMAP keywords ($Forwarded, $Junk, a user's own
// labels) and the letters that stand for them in the info suffix of its
// message file names: "a" for the first keyword, "b" for the second, up to
// "z". The system flags keep their capital letters (D F P R S T).
//
// The list lies in the folder's directory as the hidden file .keywords, one
// line per keyword, its index (0 for "a") and the keyword:
//
//   0 $Forwarded
//   1 $Junk
//
// A keyword keeps its letter for good: keywords are only ever added, so a
// letter in a file name always means what it meant when it was written.
// The file is replaced atomically; additions in this process are made one
// at a time, each on the file as it is on disk.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace maildir {

class Maildir;

class KeywordList {
 public:
  static constexpr size_t kLetters = 26;

  KeywordList() = default;
  // The keywords in letter order, from "a"; those past "z" are left out.
  explicit KeywordList(const std::vector<std::string>& names);

  // The keyword the letter stands for; nothing for a letter without one.
  std::optional<std::string_view> Keyword(char letter) const;
  // The letter of the keyword, compared without regard to case.
  std::optional<char> Letter(std::string_view keyword) const;
  // The keywords in letter order.
  std::vector<std::string> Names() const;
  bool Full() const;

  bool operator==(const KeywordList& other) const = default;

 private:
  friend base::Result<KeywordList> ReadKeywords(const std::string& path);
  friend base::Result<KeywordList> AddKeywords(const std::string& path,
                                               std::span<const std::string> keywords);
  std::array<std::string, kLetters> byLetter_;  // empty: no keyword
};

// Whether the text can be kept as a keyword: not empty, no backslash in
// front (that is a system flag), no blank, parenthesis, quote or control
// character.
bool IsKeyword(std::string_view text);

// The keyword file of the folder.
base::Result<std::string> KeywordsPath(const Maildir& store, std::string_view domain,
                                       std::string_view user, std::string_view folder);

// The list as the file holds it; no file is an empty list. Lines that are
// not an index below 26 and a keyword are skipped.
base::Result<KeywordList> ReadKeywords(const std::string& path);

// Gives every keyword the list lacks the next free letter and saves the
// list; returns the list as saved. Fails with kLimitExceeded, saving
// nothing, when the letters do not reach, and with kInvalidArgument for
// text that cannot be a keyword.
base::Result<KeywordList> AddKeywords(const std::string& path,
                                      std::span<const std::string> keywords);

}  // namespace maildir
