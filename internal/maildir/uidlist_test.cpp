#include "internal/maildir/uidlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/maildir/maildir.h"
#include "internal/maildir/test_tree.h"

namespace maildir {
namespace {

using ::testing::StartsWith;
using testing::TempTree;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

// Records every delayed save and lets the test wait for one.
class SaveWatch {
 public:
  void Attach(UIDList& list) {
    list.SetSaveObserver([this](const base::Result<void>& result) {
      std::lock_guard lock(mu_);
      times_.push_back(Clock::now());
      ok_ = ok_ && result.has_value();
      changed_.notify_all();
    });
  }
  // False when no save came within a generous time.
  bool WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return times_.size() >= count; });
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  bool AllSucceeded() {
    std::lock_guard lock(mu_);
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
  bool ok_ = true;
};

class UIDListTest : public ::testing::Test {
 protected:
  TempTree tree_;
  std::string root_ = tree_.path() + "/mail";
  std::string file_ = root_ + "/example.test/alice/INBOX/dovecot-uidlist";

  std::unique_ptr<UIDList> open(std::string_view folder = "INBOX") {
    auto list = NewUIDList(root_, "example.test", "alice", folder);
    EXPECT_TRUE(list.has_value()) << list.error().Message();
    return list ? std::move(*list) : nullptr;
  }
  void writeList(const std::string& text) {
    std::filesystem::create_directories(root_ + "/example.test/alice/INBOX");
    TempTree::WriteFile(file_, text);
  }
  static std::vector<std::string> lines(const std::string& text) {
    auto parts = base::Split(text, '\n');
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
  }
};

TEST_F(UIDListTest, BurstOfNewNamesIsSavedOnceAfterTheLast) {
  const uint32_t before = newValidity();
  auto list = open();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Path(), file_);
  EXPECT_EQ(list->NextUID(), 1u);
  EXPECT_GE(list->Validity(), before);
  SaveWatch watch;
  watch.Attach(*list);

  EXPECT_EQ(list->GetUID("m1"), 1u);
  EXPECT_EQ(list->GetUID("m2"), 2u);
  EXPECT_EQ(list->GetUID("m1"), 1u) << "a known name keeps its UID";
  for (int i = 3; i < 50; ++i) list->GetUID("m" + std::to_string(i));
  const Clock::time_point last = Clock::now();
  list->GetUID("m50");
  EXPECT_EQ(list->NextUID(), 51u);

  ASSERT_TRUE(watch.WaitFor(1));
  const auto times = watch.Times();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0] - last, UIDList::kSaveDelay);
  EXPECT_TRUE(watch.AllSucceeded());

  // The save created the folder's directory and wrote header and entries.
  const auto saved = lines(TempTree::ReadFile(file_));
  ASSERT_EQ(saved.size(), 51u);
  // The file's next UID is the end of the block reserved for the burst.
  EXPECT_EQ(saved[0], fmt::format("1 {} {}", list->Validity(), 1 + UIDList::kFirstReserve));
  EXPECT_THAT(saved, ::testing::Contains("1 m1"));
  EXPECT_THAT(saved, ::testing::Contains("50 m50"));
  EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));

  list.reset();
  EXPECT_EQ(watch.Times().size(), 1u) << "nothing was pending";
}

TEST_F(UIDListTest, UIDsSurviveInAFreshObject) {
  uint32_t validity;
  {
    auto list = open();
    ASSERT_NE(list, nullptr);
    list->GetUID("a");
    list->GetUID("b");
    list->GetUID("c");
    validity = list->Validity();
    // Destroyed at once: the pending save runs now rather than being lost.
  }
  auto again = open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Validity(), validity);
  EXPECT_EQ(again->GetUID("b"), 2u);
  // New names go on above the block the first object reserved.
  EXPECT_EQ(again->GetUID("d"), 1 + UIDList::kFirstReserve);
  EXPECT_EQ(again->NextUID(), 2 + UIDList::kFirstReserve);
}

// A crash right after a UID went out to a client: a copy of the files on
// disk taken at that moment is all that a restart finds. The delayed save
// has not run; whatever UID the restarted list gives a new message must
// still be one no message had before.
TEST_F(UIDListTest, AUIDHandedOutIsNeverReusedAfterACrash) {
  auto list = open();
  ASSERT_NE(list, nullptr);
  // Small blocks, so that the rounds also cross block ends.
  list->SetReserveBlocks(2, 4);
  std::set<uint32_t> handedOut;
  for (int round = 0; round < 12; ++round) {
    const uint32_t uid = list->GetUID(fmt::format("m{}", round));
    handedOut.insert(uid);
    // The list file is all a restart reads; it is only ever renamed into
    // place, so a copy sees one whole version of it (or none yet).
    const std::string crashed = fmt::format("{}/crash{}", tree_.path(), round);
    const std::string crashedDir = crashed + "/example.test/alice/INBOX";
    std::filesystem::create_directories(crashedDir);
    std::error_code missing;
    std::filesystem::copy_file(file_, crashedDir + "/dovecot-uidlist", missing);

    auto restarted = NewUIDList(crashed, "example.test", "alice", "INBOX");
    ASSERT_TRUE(restarted.has_value()) << restarted.error().Message();
    EXPECT_EQ((*restarted)->Validity(), list->Validity()) << "round " << round;
    const uint32_t next = (*restarted)->GetUID("arrived-after-restart");
    EXPECT_FALSE(handedOut.contains(next)) << "round " << round << ": UID " << next << " reused";
    EXPECT_GT(next, *handedOut.rbegin()) << "round " << round;
  }
}

// UID lists and state files are no one else's business.
TEST_F(UIDListTest, ListAndStateFilesAreNotWorldReadable) {
  const mode_t before = ::umask(022);
  Maildir store(root_);
  ASSERT_TRUE(store.Init("example.test", "alice").has_value());
  {
    auto list = open();
    ASSERT_NE(list, nullptr);
    list->GetUID("a");
  }
  ASSERT_TRUE(store.WriteUIDState("example.test", "alice", "INBOX", 2, 7).has_value());
  ::umask(before);
  for (const std::string& file :
       {file_, root_ + "/example.test/alice/Maildir/new/.uidvalidity"}) {
    const auto perms = std::filesystem::status(file).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none) << file;
    EXPECT_EQ(perms & std::filesystem::perms::group_write, std::filesystem::perms::none) << file;
  }
}

TEST_F(UIDListTest, LoadsHeaderAndEntriesSkippingBadLines) {
  writeList(
      "1 123 42\n"
      "7 name with spaces\n"
      " 5 leading-space\n"
      "nospace\n"
      "abc word-uid\n"
      "-3 negative\n"
      "99999999999 too-big\n"
      "8 first\n"
      "9 first\n"
      "10 crlf\r\n");
  auto list = open();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Validity(), 123u);
  EXPECT_EQ(list->NextUID(), 42u);
  EXPECT_EQ(list->GetUID("name with spaces"), 7u);
  EXPECT_EQ(list->GetUID("first"), 8u) << "the lowest UID of a name wins";
  EXPECT_EQ(list->GetUID("crlf"), 10u);
  EXPECT_EQ(list->GetUID("leading-space"), 42u) << "skipped lines map nothing";
  EXPECT_EQ(list->GetUID("new"), 43u);
}

TEST_F(UIDListTest, InvalidHeaderStartsANewValidityAboveTheHighestUID) {
  const uint32_t before = newValidity();
  struct Case {
    std::string header;
  } cases[] = {{"garbage"}, {"2 123 42"}, {"1 123"}, {"1 123 42 extra"}, {"1 -1 42"}, {""}};
  for (const auto& c : cases) {
    writeList(c.header + "\n5 a\n9 b\n");
    auto list = open();
    ASSERT_NE(list, nullptr);
    EXPECT_GE(list->Validity(), before) << c.header;
    EXPECT_EQ(list->NextUID(), 10u) << c.header;
    EXPECT_EQ(list->GetUID("a"), 5u) << c.header;
  }
  // A header whose next UID lies at or below a held UID (or is 0) is lifted.
  writeList("1 77 3\n5 a\n");
  EXPECT_EQ(open()->NextUID(), 6u);
  writeList("1 77 0\n");
  EXPECT_EQ(open()->NextUID(), 1u);
  // An empty file has no header either.
  writeList("");
  auto empty = open();
  EXPECT_EQ(empty->NextUID(), 1u);
  EXPECT_GE(empty->Validity(), before);
}

TEST_F(UIDListTest, FlagRenamesKeepTheMessagesUID) {
  // Entries written with info suffixes count under their base name; the
  // lowest UID of a base name is the one clients were told.
  writeList(
      "1 500 20\n"
      "3 m1:2,S\n"
      "4 m2\n"
      "12 m1:2,FS\n"
      "9 m2:2,\n"
      "5 m3:2,T\n");
  {
    auto list = open();
    ASSERT_NE(list, nullptr);
    struct Case {
      const char* name;
      uint32_t uid;
    } cases[] = {{"m1", 3}, {"m1:2,", 3}, {"m1:2,DFRST", 3}, {"m2:2,S", 4},
                 {"m3", 5}, {"m4", 20},   {"m4:2,S", 20},    {"m5:2,S", 21}};
    for (const auto& c : cases) EXPECT_EQ(list->GetUID(c.name), c.uid) << c.name;
    EXPECT_EQ(list->NextUID(), 22u);
  }
  // Saved once per message, by base name.
  EXPECT_THAT(lines(TempTree::ReadFile(file_)),
              UnorderedElementsAre(fmt::format("1 500 {}", 20 + UIDList::kFirstReserve), "3 m1",
                                   "4 m2", "5 m3", "20 m4", "21 m5"));
}

TEST_F(UIDListTest, ANewValidityIsSavedWithoutNewNames) {
  uint32_t validity;
  {
    auto list = open("Drafts");
    ASSERT_NE(list, nullptr);
    validity = list->Validity();
  }
  auto again = open("Drafts");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Validity(), validity);
  EXPECT_EQ(again->NextUID(), 1u);
}

TEST_F(UIDListTest, UnreadableListIsAnError) {
  writeList("1 5 2\n" + std::string(70 * 1024, 'x') + "\n");
  auto tooLong = NewUIDList(root_, "example.test", "alice", "INBOX");
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_THAT(tooLong.error().Message(), StartsWith("load UID list: "));

  std::filesystem::remove(file_);
  std::filesystem::create_directory(file_);  // a directory where the file should be
  auto notAFile = NewUIDList(root_, "example.test", "alice", "INBOX");
  ASSERT_FALSE(notAFile.has_value());
  EXPECT_THAT(notAFile.error().Message(), StartsWith("load UID list: "));
}

TEST_F(UIDListTest, ConcurrentCallersNeverShareAUID) {
  auto list = open();
  ASSERT_NE(list, nullptr);
  constexpr int kNames = 300;
  constexpr int kThreads = 6;
  std::vector<std::map<std::string, uint32_t>> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Every thread asks for all names, each in its own order.
        for (int i = 0; i < kNames; ++i) {
          const std::string name = "msg" + std::to_string((i * (t + 1) * 7 + t) % kNames);
          seen[t][name] = list->GetUID(name);
        }
      });
    }
  }
  // Every thread got the same UID for the same name...
  std::map<std::string, uint32_t> all;
  for (const auto& m : seen) {
    for (const auto& [name, uid] : m) {
      const auto [it, added] = all.try_emplace(name, uid);
      EXPECT_EQ(it->second, uid) << name;
    }
  }
  // ...and no two names got the same one.
  std::set<uint32_t> distinct;
  for (const auto& [name, uid] : all) distinct.insert(uid);
  EXPECT_EQ(distinct.size(), all.size()) << "two names share a UID";
  EXPECT_EQ(list->NextUID(), all.size() + 1);
  EXPECT_EQ(*distinct.begin(), 1u);
  EXPECT_EQ(*distinct.rbegin(), all.size());
}

TEST_F(UIDListTest, RemovedNameKeepsItsUIDRetired) {
  auto list = open();
  ASSERT_NE(list, nullptr);
  list->GetUID("a");
  list->GetUID("b");
  list->RemoveMessage("b");
  list->RemoveMessage("unknown");
  EXPECT_EQ(list->GetUID("b"), 3u);
  list.reset();
  EXPECT_THAT(lines(TempTree::ReadFile(file_)),
              UnorderedElementsAre(::testing::StartsWith("1 "), "1 a", "3 b"));
}

TEST_F(UIDListTest, FolderNamesStayInsideTheAccount) {
  auto junk = open("Junk");
  ASSERT_NE(junk, nullptr);
  EXPECT_EQ(junk->Path(), root_ + "/example.test/alice/Junk/dovecot-uidlist");
  for (const char* bad : {"..", "../../x", "a//b", "a/cur", "", "."}) {
    auto list = open(bad);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Path(), file_) << bad;
  }
  const auto before = tree_.Snapshot();
  const std::string kHostile[] = {"", ".", "..", "../x", "x/y", std::string("a\0b", 3)};
  for (const std::string& bad : kHostile) {
    EXPECT_FALSE(NewUIDList(root_, bad, "alice", "INBOX").has_value()) << bad;
    const auto refused = NewUIDList(root_, "example.test", bad, "INBOX");
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_THAT(refused.error().Message(), StartsWith("invalid local part "));
  }
  EXPECT_EQ(tree_.Snapshot(), before);
}

TEST_F(UIDListTest, StateFileOfAnExaminedFolder) {
  Maildir store(root_);
  ASSERT_TRUE(store.Init("example.test", "alice").has_value());
  const std::string stateFile = root_ + "/example.test/alice/Maildir/new/.uidvalidity";
  const uint32_t before = newValidity();

  auto fresh = store.ReadUIDState("example.test", "alice", "INBOX");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->next, 1u);
  EXPECT_GE(fresh->validity, before);

  ASSERT_TRUE(store.WriteUIDState("example.test", "alice", "INBOX", 17, 1234).has_value());
  EXPECT_EQ(TempTree::ReadFile(stateFile), R"({"UIDNext":17,"UIDValidity":1234})");
  auto stored = store.ReadUIDState("example.test", "alice", "INBOX");
  EXPECT_EQ(stored->next, 17u);
  EXPECT_EQ(stored->validity, 1234u);
  EXPECT_TRUE(store.ListMessages("example.test", "alice", "INBOX")->empty());

  struct Case {
    std::string text;
    uint32_t next;  // 1 with a fresh validity when validity is 0
    uint32_t validity;
  } cases[] = {
      {R"({"UIDValidity":5})", 0, 5},
      {R"({"UIDNext":9,"UIDValidity":0})", 1, 0},
      {R"({"UIDNext":9})", 1, 0},
      {R"({"UIDNext":"9","UIDValidity":6})", 0, 6},
      {R"({"UIDNext":9,"UIDValidity":4294967296})", 1, 0},
      {"not json", 1, 0},
      {"[1,2]", 1, 0},
  };
  for (const auto& c : cases) {
    TempTree::WriteFile(stateFile, c.text);
    const auto got = store.ReadUIDState("example.test", "alice", "INBOX");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->next, c.next) << c.text;
    if (c.validity == 0) {
      EXPECT_GE(got->validity, before) << c.text;
    } else {
      EXPECT_EQ(got->validity, c.validity) << c.text;
    }
  }
  // The folder directory is not created for the state file.
  EXPECT_FALSE(store.WriteUIDState("example.test", "alice", "Archive", 1, 1).has_value());
}

}  // namespace
}  // namespace maildir
