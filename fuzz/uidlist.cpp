// The UID list file of a folder as found on disk (other programs and older
// versions write it too): header, UID lines, CR LF or LF, junk. After
// loading, a message seen for the first time must get a UID that no listed
// message holds, and no message may have UID 0.
#include "internal/maildir/uidlist.h"


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "internal/maildir/names.h"

namespace {

const std::string& Root() { return fuzz::ScratchDir("uidlist"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto path = maildir::UIDListPath(Root(), "example.test", "alice", "INBOX");
  if (!path) std::abort();
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
  std::ofstream(*path, std::ios::binary | std::ios::trunc) << text;

  auto list = maildir::NewUIDList(Root(), "example.test", "alice", "INBOX");
  if (!list) return 0;
  // The names the file lists, as the reader sees them.
  std::vector<std::string> names;
  fuzz::Input input(data, size);
  input.Line();  // the header
  while (!input.Empty()) {
    std::string_view line = input.Line();
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) names.emplace_back(line.substr(space + 1));
  }
  const uint32_t fresh = (*list)->GetUID("fuzz-new-message.host");
  if (fresh == 0) std::abort();
  for (const auto& name : names) {
    if (maildir::baseName(name) == "fuzz-new-message.host") continue;
    const uint32_t uid = (*list)->GetUID(name);
    if (uid == fresh || uid == 0) std::abort();
  }
  return 0;
}
