// A folder's keyword list as found on disk (written by us, or by hand, or
// by another program that shares the mail tree): index lines, junk, CR LF.
// After reading, every letter must stand for a valid keyword that maps
// back to it, and adding a keyword must give it a letter of its own or
// refuse because all 26 are taken, never reuse one.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "internal/maildir/keywords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::ScratchDir("keywords") + "/.keywords";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << std::string_view(reinterpret_cast<const char*>(data), size);
  const auto list = maildir::ReadKeywords(path);
  if (!list) return 0;
  size_t known = 0;
  for (char c = 'a'; c <= 'z'; ++c) {
    const auto keyword = list->Keyword(c);
    if (!keyword) continue;
    ++known;
    if (!maildir::IsKeyword(*keyword) || list->Letter(*keyword) != c) std::abort();
  }
  if (known != list->Names().size() || list->Full() != (known == maildir::KeywordList::kLetters)) {
    std::abort();
  }
  const std::vector<std::string> fresh = {"$FuzzNew"};
  auto added = maildir::AddKeywords(path, fresh);
  if (!added) {
    if (!list->Full() && !list->Letter("$FuzzNew")) std::abort();
    return 0;
  }
  const auto letter = added->Letter("$FuzzNew");
  if (!letter) std::abort();
  // Every letter the file had keeps its keyword.
  for (char c = 'a'; c <= 'z'; ++c) {
    if (list->Keyword(c) && added->Keyword(c) != list->Keyword(c)) std::abort();
  }
  if (*maildir::ReadKeywords(path) != *added) std::abort();
  fuzz::Echo(fmt::format("{} keywords", added->Names().size()));
  return 0;
}
