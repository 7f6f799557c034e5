// What handing out UIDs durably costs: a folder numbered for the first
// time (every message new to the UID list), with the list's reserved
// blocks and, for comparison, with a synced save of the list for every
// new UID. Prints one line per run; no pass or fail.
//
//   uidlist_bench [messages] [directory]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/maildir/uidlist.h"

namespace {

using Clock = std::chrono::steady_clock;

// Numbers `count` new names in a fresh list under root and prints the time.
void run(const std::string& label, const std::string& root, int count, uint32_t first,
         uint32_t most) {
  std::filesystem::remove_all(root);
  auto list = maildir::NewUIDList(root, "bench.test", "user", "INBOX");
  if (!list) {
    fmt::print("{}: {}\n", label, list.error().Message());
    return;
  }
  (*list)->SetReserveBlocks(first, most);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) (*list)->GetUID(fmt::format("{:019}.{:032x}.host", i, i));
  const std::chrono::duration<double> took = Clock::now() - start;
  fmt::print("{:<34} {:>6} new UIDs in {:8.3f} s ({:9.1f} us per UID), next UID {}\n", label,
             count, took.count(), took.count() * 1e6 / count, (*list)->NextUID());
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string dir =
      argc > 2 ? argv[2] : (std::filesystem::temp_directory_path() / "uidlist-bench").string();
  run("reserved blocks (64 doubling to 8192)", dir + "/blocks", messages,
      maildir::UIDList::kFirstReserve, maildir::UIDList::kMostReserve);
  // A save per UID writes the whole list each time: a tenth of the
  // messages is enough to see its cost grow.
  run("synced save per UID", dir + "/each", messages / 10, 1, 1);
  std::filesystem::remove_all(dir);
  return 0;
}
