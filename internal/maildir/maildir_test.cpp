#include "internal/maildir/maildir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/base/tempdir_for_test.h"
#include "internal/maildir/faults_for_test.h"
#include "internal/maildir/fsutil.h"
#include "internal/maildir/names.h"
#include "internal/maildir/test_tree.h"

namespace maildir {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::TempTree;

constexpr char kDomain[] = "example.test";
constexpr char kUser[] = "alice";

// A stream that yields some bytes and then fails, as a dropped connection does.
class BrokenBuf : public std::streambuf {
 protected:
  int_type underflow() override {
    if (served_) throw std::runtime_error("connection reset");
    served_ = true;
    setg(data_, data_, data_ + 5);
    return traits_type::to_int_type(data_[0]);
  }

 private:
  char data_[6] = "Subje";
  bool served_ = false;
};

// Serves a message in two halves and runs a probe between them, while the
// first half is already on disk.
class PausingBuf : public std::streambuf {
 public:
  explicit PausingBuf(std::function<void()> probe) : probe_(std::move(probe)) {}

 protected:
  int_type underflow() override {
    if (step_ == 2) return traits_type::eof();
    if (step_ == 1) probe_();
    char* half = step_ == 0 ? first_ : second_;
    ++step_;
    setg(half, half, half + 6);
    return traits_type::to_int_type(half[0]);
  }

 private:
  std::function<void()> probe_;
  int step_ = 0;
  char first_[7] = "Subj: ";
  char second_[7] = "hello\n";
};

class MaildirTest : public ::testing::Test {
 protected:
  TempTree tree_;
  Maildir store_{tree_.path() + "/mail"};
  std::string box_ = tree_.path() + "/mail/example.test/alice/Maildir";

  void SetUp() override { ASSERT_TRUE(store_.Init(kDomain, kUser).has_value()); }

  std::string deliver(const std::string& text, int64_t quotaMB = 0) {
    std::istringstream in(text);
    auto name = store_.Deliver(kDomain, kUser, in, quotaMB);
    EXPECT_TRUE(name.has_value()) << name.error().Message();
    return name.value_or("");
  }
};

TEST_F(MaildirTest, InitMakesTheInboxAndStandardFolders) {
  for (const char* dir : {"new", "cur", "tmp", "Sent", "Drafts", "Trash"}) {
    struct stat st {};
    ASSERT_EQ(::stat((box_ + "/" + dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, TempTree::UnderUmask(0750)) << dir;
  }
  EXPECT_TRUE(store_.Init(kDomain, kUser).has_value()) << "existing directories are fine";

  TempTree::WriteFile(tree_.path() + "/blocker", "");
  Maildir blocked(tree_.path() + "/blocker");
  const auto failed = blocked.Init(kDomain, kUser);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(),
              StartsWith("create " + tree_.path() + "/blocker/example.test/alice/Maildir/new: "));
}

TEST_F(MaildirTest, DeliveriesAreListedInArrivalOrderAndReadBack) {
  const std::string first = deliver("Subject: one\r\n\r\nfirst\r\n");
  const std::string second = deliver("Subject: two\r\n\r\nsecond\r\n");
  const std::string third = deliver("");
  EXPECT_THAT(*store_.ListMessages(kDomain, kUser, "INBOX"), ElementsAre(first, second, third));
  EXPECT_EQ(*store_.GetMessage(kDomain, kUser, "INBOX", second), "Subject: two\r\n\r\nsecond\r\n");
  EXPECT_EQ(*store_.GetMessage(kDomain, kUser, "INBOX", third), "");
  EXPECT_EQ(*store_.GetMessagePrefix(kDomain, kUser, "INBOX", first, 7), "Subject");
  EXPECT_EQ(*store_.GetMessagePrefix(kDomain, kUser, "INBOX", first, 4096),
            "Subject: one\r\n\r\nfirst\r\n");
  EXPECT_THAT(TempTree::Names(box_ + "/tmp"), IsEmpty());

  // A stream that throws at its end is read to the end all the same.
  std::istringstream throwing("Subject: four\r\n");
  throwing.exceptions(std::ios::failbit | std::ios::badbit);
  const auto fourth = store_.Deliver(kDomain, kUser, throwing, 0);
  ASSERT_TRUE(fourth.has_value()) << fourth.error().Message();
  EXPECT_EQ(*store_.GetMessage(kDomain, kUser, "INBOX", *fourth), "Subject: four\r\n");

  struct stat st {};
  ASSERT_EQ(::stat((box_ + "/new/" + first).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, TempTree::UnderUmask(0640));
}

TEST_F(MaildirTest, LargeMessageIsCopiedWhole) {
  std::string big(300 * 1024 + 17, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  const std::string name = deliver(big);
  EXPECT_EQ(*store_.GetMessage(kDomain, kUser, "INBOX", name), big);
}

TEST_F(MaildirTest, QuotaCountsWholeMegabytesAlreadyUsed) {
  struct Case {
    size_t used;
    int64_t quota;
    std::string error;  // "" when the delivery goes through
  } cases[] = {
      {1048575, 1, ""},
      {1048576, 1, "mailbox quota exceeded (1 MB used of 1 MB)"},
      {3 * 1048576 + 5, 3, "mailbox quota exceeded (3 MB used of 3 MB)"},
      {3 * 1048576 + 5, 4, ""},
      {5 * 1048576, 0, ""},   // no quota
      {5 * 1048576, -1, ""},  // no quota either
  };
  for (const auto& c : cases) {
    // The filler lies in cur; every file below Maildir counts. It is
    // rewritten in place, which no directory stamp shows, so each case
    // takes a store of its own, as a restarted daemon would.
    TempTree::WriteFile(box_ + "/cur/filler", std::string(c.used, 'f'));
    Maildir store(tree_.path() + "/mail");
    std::istringstream in("message");
    const auto got = store.Deliver(kDomain, kUser, in, c.quota);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.used << ": " << got.error().Message();
      std::filesystem::remove(box_ + "/new/" + *got);
    } else {
      ASSERT_FALSE(got.has_value()) << c.used;
      EXPECT_EQ(got.error().Message(), c.error);
      // A full mailbox is the mailbox's answer, not a store fault.
      EXPECT_TRUE(got.error().Is(base::ErrorKind::kLimitExceeded));
      EXPECT_FALSE(IsTemporary(got.error().Wrap("deliver")));
      EXPECT_THAT(TempTree::Names(box_ + "/new"), IsEmpty());
      EXPECT_THAT(TempTree::Names(box_ + "/tmp"), IsEmpty());
    }
  }
}

// The usage figure walks the mailbox once; deliveries into the inbox and
// folders and removals then move it, and the decision at the boundary is
// the same as a walk would give.
TEST_F(MaildirTest, UsageFigureFollowsTheStoresOwnChangesAtTheBoundary) {
  TempTree::WriteFile(box_ + "/cur/filler", std::string(1048576 - 3, 'f'));
  const auto deliverWithQuota = [&](const std::string& text) {
    std::istringstream in(text);
    return store_.Deliver(kDomain, kUser, in, 1);
  };
  ASSERT_TRUE(deliverWithQuota("a"));  // 1048574 bytes used before it
  std::istringstream junk("b");
  ASSERT_TRUE(store_.DeliverToFolder(kDomain, kUser, "Junk", junk));
  const auto last = deliverWithQuota("c");  // 1048575: still under 1 MB
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(*store_.Usage(kDomain, kUser), 1048576);
  EXPECT_EQ(*store_.Quota(kDomain, kUser), 1048576);

  const auto full = deliverWithQuota("d");  // 1048576: full
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "mailbox quota exceeded (1 MB used of 1 MB)");

  // An expunge makes room again.
  ASSERT_TRUE(store_.DeleteMessage(kDomain, kUser, "INBOX", *last));
  EXPECT_EQ(*store_.Usage(kDomain, kUser), 1048575);
  EXPECT_TRUE(deliverWithQuota("e"));
  EXPECT_EQ(*store_.Usage(kDomain, kUser), *store_.Quota(kDomain, kUser));
  // All of that took the one walk.
  EXPECT_EQ(store_.usageBook().Walks(), 1u);
}

TEST_F(MaildirTest, QuotaDoesNotFollowLinks) {
  TempTree::WriteFile(tree_.path() + "/outside", std::string(2 * 1048576, 'o'));
  const std::string link = box_ + "/cur/link";
  ASSERT_EQ(::symlink((tree_.path() + "/outside").c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(tree_.path().c_str(), (box_ + "/Trash/loop").c_str()), 0);
  TempTree::WriteFile(box_ + "/Sent/m", "12345");
  const auto used = store_.Quota(kDomain, kUser);
  ASSERT_TRUE(used.has_value()) << used.error().Message();
  struct stat a {
  }, b{};
  ::lstat(link.c_str(), &a);
  ::lstat((box_ + "/Trash/loop").c_str(), &b);
  EXPECT_EQ(*used, 5 + a.st_size + b.st_size);
}

TEST_F(MaildirTest, MissingMailboxSkipsQuotaAndFailsToCreateTheTempFile) {
  const auto quota = store_.Quota(kDomain, "bob");
  ASSERT_FALSE(quota.has_value());
  std::istringstream in("message");
  const auto got = store_.Deliver(kDomain, "bob", in, 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("create temp file: open " + tree_.path() +
                                                "/mail/example.test/bob/Maildir/tmp/"));
  EXPECT_THAT(got.error().Message(), HasSubstr(": No such file or directory"));
}

TEST_F(MaildirTest, FailedDeliveriesLeaveNoFileBehind) {
  // The stream breaks half way.
  BrokenBuf broken;
  std::istream in(&broken);
  auto got = store_.Deliver(kDomain, kUser, in, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("write message: "));
  EXPECT_TRUE(IsTemporary(got.error()));
  EXPECT_THAT(TempTree::Names(box_ + "/tmp"), IsEmpty());
  EXPECT_THAT(TempTree::Names(box_ + "/new"), IsEmpty());

  BrokenBuf brokenAgain;
  std::istream inAgain(&brokenAgain);
  inAgain.exceptions(std::ios::badbit);  // the failure must still not escape
  got = store_.DeliverToFolder(kDomain, kUser, "Junk", inAgain);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("write message: "));
  EXPECT_THAT(TempTree::Names(box_ + "/Junk"), IsEmpty());

  // The rename cannot reach new when it is not a directory.
  std::filesystem::remove(box_ + "/new");
  TempTree::WriteFile(box_ + "/new", "not a directory");
  std::istringstream message("message");
  got = store_.Deliver(kDomain, kUser, message, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("deliver message: rename " + box_ + "/tmp/"));
  EXPECT_THAT(TempTree::Names(box_ + "/tmp"), IsEmpty());
  EXPECT_EQ(TempTree::ReadFile(box_ + "/new"), "not a directory");
}

// Names handed out in order, then the same last one for ever, in place of
// the unique ones: how a collision is forced.
std::vector<std::string> scriptedNames;
size_t scriptedNext = 0;
std::string scriptedName() {
  if (scriptedNext < scriptedNames.size()) return scriptedNames[scriptedNext++];
  return scriptedNames.back();
}

class ScriptedNames {
 public:
  explicit ScriptedNames(std::vector<std::string> names) {
    scriptedNames = std::move(names);
    scriptedNext = 0;
    previous_ = SetFilenameCall(&scriptedName);
  }
  ~ScriptedNames() { SetFilenameCall(previous_); }

 private:
  FilenameCall previous_;
};

TEST_F(MaildirTest, ANameInUseIsNeverWrittenOverAndAFreshOneIsTaken) {
  // Another delivery is writing tmp/taken, and a message was delivered as
  // new/done; the same for the hidden staging name of a folder delivery.
  TempTree::WriteFile(box_ + "/tmp/taken", "being written");
  TempTree::WriteFile(box_ + "/new/done", "delivered");
  std::filesystem::create_directories(box_ + "/Junk");
  TempTree::WriteFile(box_ + "/Junk/.taken.part", "being written");
  TempTree::WriteFile(box_ + "/Junk/done", "delivered");
  {
    ScriptedNames names({"taken", "done", "fresh"});
    EXPECT_EQ(deliver("message"), "fresh");
  }
  {
    ScriptedNames names({"taken", "done", "fresh"});
    std::istringstream in("junk");
    auto got = store_.DeliverToFolder(kDomain, kUser, "Junk", in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, "fresh");
  }
  EXPECT_EQ(TempTree::ReadFile(box_ + "/tmp/taken"), "being written");
  EXPECT_EQ(TempTree::ReadFile(box_ + "/new/done"), "delivered");
  EXPECT_EQ(TempTree::ReadFile(box_ + "/new/fresh"), "message");
  EXPECT_EQ(TempTree::ReadFile(box_ + "/Junk/.taken.part"), "being written");
  EXPECT_EQ(TempTree::ReadFile(box_ + "/Junk/done"), "delivered");
  EXPECT_EQ(TempTree::ReadFile(box_ + "/Junk/fresh"), "junk");

  // A source that only ever repeats a taken name ends in an error, with
  // nothing written over.
  ScriptedNames stuck({"taken"});
  std::istringstream in("never stored");
  auto got = store_.Deliver(kDomain, kUser, in, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "create temp file: no free file name in 8 tries");
  EXPECT_EQ(TempTree::ReadFile(box_ + "/tmp/taken"), "being written");
  EXPECT_EQ(TempTree::Names(box_ + "/tmp"), std::set<std::string>{"taken"});
}

TEST_F(MaildirTest, FolderDeliveryIsNeverSeenHalfWritten) {
  std::vector<std::string> seen_midway;
  PausingBuf pausing([&] {
    auto listed = store_.ListMessages(kDomain, kUser, "Junk");
    if (listed) seen_midway = *listed;
  });
  std::istream in(&pausing);
  auto name = store_.DeliverToFolder(kDomain, kUser, "Junk", in);
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_THAT(seen_midway, IsEmpty());
  EXPECT_EQ(TempTree::Names(box_ + "/Junk"), std::set<std::string>{*name});
  EXPECT_EQ(TempTree::ReadFile(box_ + "/Junk/" + *name), "Subj: hello\n");
}

// Records every sync the file layer makes, as "file <path>" or "dir <path>",
// and makes the one numbered failAt (from 1) fail with EIO.
class SyncSeam {
 public:
  explicit SyncSeam(int failAt = 0) : previous_(SetSyncCall(&record)) {
    calls_.clear();
    failAt_ = failAt;
  }
  ~SyncSeam() { SetSyncCall(previous_); }
  SyncSeam(const SyncSeam&) = delete;
  SyncSeam& operator=(const SyncSeam&) = delete;
  const std::vector<std::string>& Calls() const { return calls_; }

 private:
  static int record(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    std::error_code ignored;
    const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
    calls_.push_back((S_ISDIR(st.st_mode) ? "dir " : "file ") + path.string());
    if (static_cast<int>(calls_.size()) == failAt_) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }
  static inline std::vector<std::string> calls_;
  static inline int failAt_ = 0;
  SyncCall previous_;
};

// Init runs for every account at every start of the daemon: it syncs the
// parent of each directory it makes, and nothing when the mailbox is whole.
TEST_F(MaildirTest, InitSyncsOnlyTheParentsOfWhatItMakes) {
  const std::string root = std::filesystem::canonical(tree_.path() + "/mail").string();
  const std::string box = root + "/example.test/alice/Maildir";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string user;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"complete mailbox", [] {}, kUser, {}},
      {"one folder gone", [&] { std::filesystem::remove(box + "/Trash"); }, kUser, {"dir " + box}},
      {"new account",
       [] {},
       "bob",
       {"dir " + root + "/example.test/bob/Maildir", "dir " + root + "/example.test/bob",
        "dir " + root + "/example.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    SyncSeam seam;
    ASSERT_TRUE(store_.Init(kDomain, c.user).has_value());
    EXPECT_EQ(seam.Calls(), c.want);
  }
  // A new domain: its directory is named in the root.
  SyncSeam seam;
  ASSERT_TRUE(store_.Init("other.test", "dave").has_value());
  EXPECT_EQ(seam.Calls(), (std::vector<std::string>{"dir " + root + "/other.test/dave/Maildir",
                                                    "dir " + root + "/other.test/dave",
                                                    "dir " + root + "/other.test", "dir " + root}));
  EXPECT_TRUE(std::filesystem::is_directory(box + "/Trash"));
}

TEST_F(MaildirTest, DeliveriesSyncTheFileBeforeTheRenameAndTheDirectoryAfter) {
  ASSERT_TRUE(std::filesystem::create_directory(box_ + "/Junk"));
  const std::string box = std::filesystem::canonical(box_).string();
  struct Case {
    std::string folder;
    std::function<std::vector<std::string>(const std::string& name)> want;
  };
  const std::vector<Case> cases = {
      {"INBOX",
       [&](const std::string& name) {
         return std::vector<std::string>{"file " + box + "/tmp/" + name, "dir " + box + "/new"};
       }},
      {"Junk",
       [&](const std::string& name) {
         return std::vector<std::string>{"file " + box + "/Junk/." + name + ".part",
                                         "dir " + box + "/Junk"};
       }},
  };
  for (const Case& c : cases) {
    SyncSeam seam;
    std::istringstream in("Subject: kept\r\n\r\nbody\r\n");
    auto name = c.folder == "INBOX" ? store_.Deliver(kDomain, kUser, in, 0)
                                    : store_.DeliverToFolder(kDomain, kUser, c.folder, in);
    ASSERT_TRUE(name.has_value()) << name.error().Message();
    EXPECT_EQ(seam.Calls(), c.want(*name)) << c.folder;
  }
}

// The words a reply carries for the mailbox's own refusals; the detail
// with its paths stays in the error for the log.
TEST_F(MaildirTest, FailuresAreDescribedWithoutPaths) {
  std::istringstream first("Subject: x\r\n\r\nbody\r\n");
  auto missing = store_.Deliver(kDomain, "nobody", first, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr(store_.Root()));
  EXPECT_EQ(DescribeFailure(missing.error()), "mailbox does not exist");

  const struct {
    base::Error error;
    std::string words;
  } cases[] = {
      {base::Error("mailbox quota exceeded (1 MB used of 1 MB)", base::ErrorKind::kLimitExceeded),
       "mailbox quota exceeded (1 MB used of 1 MB)"},
      {base::Error("create temp file: open /srv/mail/x/y/Maildir/tmp/1.2.h: Permission denied"),
       "mailbox could not be written (Permission denied)"},
      {base::Error("create temp file: no free file name in 8 tries"),
       "mailbox could not be written (no free file name in 8 tries)"},
      {base::Error("open /srv/mail/x"), "mailbox could not be written"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeFailure(c.error), c.words) << c.error.Message();
}

TEST_F(MaildirTest, AFailingDiskFailsTheDeliveryForNowAndLeavesNothingBehind) {
  using testing::FileFault;
  ASSERT_TRUE(std::filesystem::create_directory(box_ + "/Junk"));
  const struct {
    FileFault::Call call;
    int err;
    const char* text;
  } faults[] = {
      {FileFault::Call::kSyncFile, EIO, "fsync"},
      {FileFault::Call::kSyncDir, EIO, "not durable"},
      {FileFault::Call::kRename, EIO, "rename"},
      {FileFault::Call::kRename, ENOENT, "rename"},
      {FileFault::Call::kWrite, ENOSPC, "No space left on device"},
  };
  for (const auto& fault : faults) {
    for (const std::string folder : {"INBOX", "Junk"}) {
      SCOPED_TRACE(folder + ", failing " + FileFault::Name(fault.call) + " with " +
                   std::strerror(fault.err));
      base::Result<std::string> name;
      {
        FileFault failing(fault.call, fault.err);
        std::istringstream in("Subject: lost?\r\n\r\nbody\r\n");
        name = folder == "INBOX" ? store_.Deliver(kDomain, kUser, in, 0)
                                 : store_.DeliverToFolder(kDomain, kUser, folder, in);
      }
      ASSERT_FALSE(name.has_value());
      EXPECT_THAT(name.error().Message(), HasSubstr(fault.text));
      EXPECT_TRUE(IsTemporary(name.error())) << name.error().Message();
      // What a reply may say: the reason, never where on the disk.
      EXPECT_EQ(DescribeFailure(name.error()),
                fmt::format("mailbox could not be written ({})", std::strerror(fault.err)))
          << name.error().Message();
      EXPECT_THAT(*store_.ListMessages(kDomain, kUser, folder), IsEmpty());
      for (const char* dir : {"tmp", "new", "cur", "Junk"}) {
        EXPECT_THAT(TempTree::Names(box_ + "/" + dir), IsEmpty()) << dir;
      }
    }
  }
}

// Records, on one clock, when each rename into place finished and when each
// directory fsync began and ended.
class SyncOrder {
 public:
  SyncOrder() {
    std::lock_guard lock(mu_);
    renamed_.clear();
    dirSyncs_.clear();
    previous_ = SetFileCalls({.sync = &sync, .rename = &rename});
  }
  ~SyncOrder() { SetFileCalls(previous_); }
  SyncOrder(const SyncOrder&) = delete;
  SyncOrder& operator=(const SyncOrder&) = delete;

  static uint64_t Now() { return clock_++; }
  // Whether a directory fsync began after the rename to `to` and ended
  // before `returned`.
  bool Durable(const std::string& to, uint64_t returned) {
    std::lock_guard lock(mu_);
    const auto found = renamed_.find(to);
    if (found == renamed_.end()) return false;
    return std::any_of(dirSyncs_.begin(), dirSyncs_.end(), [&](const auto& sync) {
      return sync.first > found->second && sync.second < returned;
    });
  }
  size_t DirSyncs() {
    std::lock_guard lock(mu_);
    return dirSyncs_.size();
  }

 private:
  static int rename(const char* from, const char* to) {
    const int result = ::rename(from, to);
    const uint64_t at = Now();
    std::lock_guard lock(mu_);
    renamed_[to] = at;
    return result;
  }
  static int sync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return ::fsync(fd);
    const uint64_t began = Now();
    const int result = ::fsync(fd);
    const uint64_t ended = Now();
    std::lock_guard lock(mu_);
    dirSyncs_.emplace_back(began, ended);
    return result;
  }

  static inline std::atomic<uint64_t> clock_{0};
  static inline std::mutex mu_;
  static inline std::map<std::string, uint64_t> renamed_;
  static inline std::vector<std::pair<uint64_t, uint64_t>> dirSyncs_;
  FileCalls previous_;
};

// Concurrent deliveries into one folder share directory fsyncs; each one
// still returns only after an fsync that began after its own rename.
TEST_F(MaildirTest, ConcurrentDeliveriesReturnOnlyAfterASyncThatCoversThem) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  SyncOrder order;
  std::mutex mu;
  std::vector<std::pair<std::string, uint64_t>> delivered;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::istringstream in(fmt::format("Subject: {} {}\r\n\r\nbody\r\n", t, i));
        auto name = store_.Deliver(kDomain, kUser, in, 0);
        const uint64_t returned = SyncOrder::Now();
        std::lock_guard lock(mu);
        if (name) delivered.emplace_back(*name, returned);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(delivered.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& [name, returned] : delivered) {
    EXPECT_TRUE(order.Durable(box_ + "/new/" + name, returned)) << name;
  }
  EXPECT_EQ(store_.ListMessages(kDomain, kUser, "INBOX")->size(), delivered.size());
  EXPECT_THAT(TempTree::Names(box_ + "/tmp"), IsEmpty());
  std::cout << delivered.size() << " deliveries, " << order.DirSyncs() << " directory syncs\n";
}

TEST_F(MaildirTest, RefusalsOfTheMailboxArePermanent) {
  std::istringstream in("x");
  auto missing = store_.Deliver(kDomain, "nobody", in, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(IsTemporary(missing.error())) << missing.error().Message();

  std::istringstream big(std::string(1048576, 'x'));
  ASSERT_TRUE(store_.Deliver(kDomain, kUser, big, 0).has_value());
  std::istringstream more("y");
  auto full = store_.Deliver(kDomain, kUser, more, 1);
  ASSERT_FALSE(full.has_value());
  EXPECT_FALSE(IsTemporary(full.error())) << full.error().Message();

  std::istringstream sneaky("z");
  auto escape = store_.Deliver(kDomain, "../bob", sneaky, 0);
  ASSERT_FALSE(escape.has_value());
  EXPECT_FALSE(IsTemporary(escape.error())) << escape.error().Message();
}

TEST_F(MaildirTest, StateFileIsReplacedWholeOrNotAtAll) {
  ASSERT_TRUE(store_.WriteUIDState(kDomain, kUser, "Sent", 7, 1234).has_value());
  const std::string sent = std::filesystem::canonical(box_ + "/Sent").string();
  {
    SyncSeam seam;
    ASSERT_TRUE(store_.WriteUIDState(kDomain, kUser, "Sent", 8, 1234).has_value());
    EXPECT_THAT(seam.Calls(), ElementsAre("file " + sent + "/.uidvalidity.tmp", "dir " + sent));
  }
  // A failed sync of the file leaves the old state; a failed directory sync
  // comes after the new one is complete in place. Either is reported.
  const struct {
    int failAt;
    uint32_t next;
  } cases[] = {{1, 8}, {2, 99}};
  for (const auto& c : cases) {
    SyncSeam seam(c.failAt);
    EXPECT_FALSE(store_.WriteUIDState(kDomain, kUser, "Sent", 99, 1234).has_value()) << c.failAt;
    auto state = store_.ReadUIDState(kDomain, kUser, "Sent");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->next, c.next) << c.failAt;
    EXPECT_EQ(TempTree::Names(box_ + "/Sent"), std::set<std::string>{".uidvalidity"});
  }
}

TEST_F(MaildirTest, RenameAcrossFileSystemsFallsBackToACopy) {
  // new is a link to a directory on another file system, where rename fails.
  std::optional<base::testutil::TempDir> shm;
  try {
    shm.emplace("lumend-maildir", "/dev/shm");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no /dev/shm";
  }
  const std::string other = shm->Path();
  struct stat a {
  }, b{};
  ::stat(other.c_str(), &a);
  ::stat(box_.c_str(), &b);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  std::filesystem::remove(box_ + "/new");
  ASSERT_EQ(::symlink(other.c_str(), (box_ + "/new").c_str()), 0);
  const std::string name = deliver("copied\r\n");
  EXPECT_EQ(TempTree::ReadFile(other + "/" + name), "copied\r\n");
  EXPECT_EQ(TempTree::Names(other), std::set<std::string>{name}) << "no hidden copy is left";
  EXPECT_THAT(TempTree::Names(box_ + "/tmp"), IsEmpty());
}

TEST_F(MaildirTest, DeliverToFolderCreatesTheFolderAndFallsBackToInbox) {
  std::istringstream junk("spam");
  const auto name = store_.DeliverToFolder(kDomain, kUser, "Junk", junk);
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_EQ(TempTree::ReadFile(box_ + "/Junk/" + *name), "spam");
  EXPECT_THAT(*store_.ListMessages(kDomain, kUser, "Junk"), ElementsAre(*name));

  // Names the folder rules reject land in the inbox, inside the account.
  for (const char* folder : {"a..b", "../../../outside", "a//b", "a/new", "", "."}) {
    std::istringstream in("x");
    const auto got = store_.DeliverToFolder(kDomain, kUser, folder, in);
    ASSERT_TRUE(got.has_value()) << folder;
    EXPECT_TRUE(std::filesystem::exists(box_ + "/new/" + *got)) << folder;
  }
  // Lower-case inbox is a folder of its own.
  std::istringstream lower("y");
  const auto other = store_.DeliverToFolder(kDomain, kUser, "inbox", lower);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(std::filesystem::exists(box_ + "/inbox/" + *other));
  EXPECT_EQ(TempTree::Names(tree_.path()), std::set<std::string>{"mail"});
}

TEST_F(MaildirTest, InboxListsNewAndCurSortedWithoutHiddenFilesOrDirectories) {
  TempTree::WriteFile(box_ + "/new/1700000000000000002.aa.host", "b");
  TempTree::WriteFile(box_ + "/cur/1700000000000000001.aa.host:2,S", "a");
  TempTree::WriteFile(box_ + "/cur/1700000000000000003.aa.host", "c");
  TempTree::WriteFile(box_ + "/new/.uidvalidity", "{}");
  std::filesystem::create_directory(box_ + "/cur/subdir");
  EXPECT_THAT(*store_.ListMessages(kDomain, kUser, "INBOX"),
              ElementsAre("1700000000000000001.aa.host:2,S", "1700000000000000002.aa.host",
                          "1700000000000000003.aa.host"));
  EXPECT_THAT(*store_.ListMessages(kDomain, kUser, "Archive"), IsEmpty());
}

TEST_F(MaildirTest, SeenInboxMessageInCurIsStillReachedThroughInbox) {
  const std::string name = deliver("Subject: moved\r\n\r\nbody\r\n");
  const std::string seen = name + ":2,S";
  ASSERT_EQ(::rename((box_ + "/new/" + name).c_str(), (box_ + "/cur/" + seen).c_str()), 0);
  EXPECT_EQ(*store_.GetMessage(kDomain, kUser, "INBOX", seen), "Subject: moved\r\n\r\nbody\r\n");
  EXPECT_EQ(*store_.GetMessagePrefix(kDomain, kUser, "INBOX", seen, 8), "Subject:");
  ASSERT_TRUE(store_.DeleteMessage(kDomain, kUser, "INBOX", seen).has_value());
  EXPECT_THAT(TempTree::Names(box_ + "/cur"), IsEmpty());

  // Gone from both: the error names the new path.
  const auto missing = store_.GetMessage(kDomain, kUser, "INBOX", seen);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
  EXPECT_THAT(missing.error().Message(), HasSubstr(box_ + "/new/" + seen));
  EXPECT_FALSE(store_.DeleteMessage(kDomain, kUser, "INBOX", seen).has_value());
}

TEST_F(MaildirTest, ListFoldersPutsTheStandardFoldersFirst) {
  for (const char* dir : {"Junk", "Archive", "inbox"})
    std::filesystem::create_directory(box_ + "/" + dir);
  TempTree::WriteFile(box_ + "/stray-file", "");
  EXPECT_THAT(*store_.ListFolders(kDomain, kUser),
              ElementsAre("INBOX", "Sent", "Drafts", "Trash", "Archive", "Junk", "inbox"));
  EXPECT_THAT(*store_.ListFolders(kDomain, "nobody"), IsEmpty());
}

// Folders below folders are listed right after their parent, deepest
// levels included; a directory below the top level that the folder rules
// refuse (a level named like a Maildir directory, one that is a link) is no
// folder, nor is anything below it.
TEST_F(MaildirTest, ListFoldersWalksTheHierarchy) {
  for (const char* dir :
       {"Work/Projects/2024", "Work/Notes", "Work/cur/x", "Sent/2023", "Archive", "Work/.hidden"}) {
    std::filesystem::create_directories(box_ + "/" + dir);
  }
  std::filesystem::create_directory_symlink(tree_.path(), box_ + "/Work/Outside");
  TempTree::WriteFile(box_ + "/Work/Projects/message", "x");
  EXPECT_THAT(*store_.ListFolders(kDomain, kUser),
              ElementsAre("INBOX", "Sent", "Drafts", "Trash", "Archive", "Sent/2023", "Work",
                          "Work/.hidden", "Work/Notes", "Work/Projects", "Work/Projects/2024"));
}

// A message filed into a folder below another lies in its own directory,
// only there; the quota counts it, and the usage figure kept by the store
// agrees with a fresh walk after deliveries that made new levels.
TEST_F(MaildirTest, NestedFoldersAreFiledIntoAndCountedForTheQuota) {
  std::istringstream in(std::string(600 * 1024, 'a'));
  auto name = store_.DeliverToFolder(kDomain, kUser, "Lists/Dev/2024", in);
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_TRUE(std::filesystem::is_regular_file(box_ + "/Lists/Dev/2024/" + *name));
  EXPECT_THAT(*store_.ListMessages(kDomain, kUser, "Lists/Dev/2024"), ElementsAre(*name));
  EXPECT_THAT(*store_.ListMessages(kDomain, kUser, "Lists/Dev"), IsEmpty());
  EXPECT_THAT(*store_.ListMessages(kDomain, kUser, "Lists"), IsEmpty());
  EXPECT_EQ(*store_.Usage(kDomain, kUser), *store_.Quota(kDomain, kUser));
  // A delivery that makes a new level re-stamps the directory it was made
  // in, so the figure it moved is used as it is, without another walk.
  const uint64_t walks = store_.usageBook().Walks();
  std::istringstream more(std::string(500 * 1024, 'b'));
  ASSERT_TRUE(store_.DeliverToFolder(kDomain, kUser, "Lists/Ops", more).has_value());
  const int64_t walked = *store_.Quota(kDomain, kUser);
  EXPECT_GE(walked, 1100 * 1024);
  EXPECT_EQ(*store_.Usage(kDomain, kUser), walked);
  EXPECT_EQ(store_.usageBook().Walks(), walks);
  // Over 1 MB in the nested folders: the inbox is full.
  std::istringstream mail("Subject: x\r\n\r\nx\r\n");
  const auto refused = store_.Deliver(kDomain, kUser, mail, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "mailbox quota exceeded (1 MB used of 1 MB)");
  // A name the rules refuse still falls back to the inbox, never a path
  // of its own.
  std::istringstream odd("x");
  auto filed = store_.DeliverToFolder(kDomain, kUser, "Lists/../../../x", odd);
  ASSERT_TRUE(filed.has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(box_ + "/new/" + *filed));
}

TEST_F(MaildirTest, PathsOfTheInbox) {
  EXPECT_EQ(*store_.NewPath(kDomain, kUser), box_ + "/new");
  EXPECT_EQ(*store_.CurPath(kDomain, kUser), box_ + "/cur");
  EXPECT_EQ(store_.Root(), tree_.path() + "/mail");
  // Paths are cleaned; the root itself is kept as given.
  Maildir untidy(tree_.path() + "//mail/./");
  EXPECT_EQ(untidy.Root(), tree_.path() + "//mail/./");
  EXPECT_EQ(*untidy.NewPath(kDomain, kUser), box_ + "/new");
}

TEST_F(MaildirTest, HostileNamesAreRefusedAndTouchNothing) {
  const std::string kHostile[] = {"", ".", "..", "../bob", "a/b", "/etc", std::string("a\0b", 3)};
  const auto before = tree_.Snapshot();
  for (const std::string& bad : kHostile) {
    for (const bool asDomain : {true, false}) {
      const std::string domain = asDomain ? bad : kDomain;
      const std::string user = asDomain ? kUser : bad;
      const std::string what = asDomain ? "domain" : "local part";
      SCOPED_TRACE(what + " " + bad);
      std::istringstream a("x"), b("x");
      std::vector<base::Error> errors;
      const auto collect = [&](const auto& result) {
        if (result.has_value()) {
          ADD_FAILURE() << "accepted";
        } else {
          errors.push_back(result.error());
        }
      };
      collect(store_.Init(domain, user));
      collect(store_.Deliver(domain, user, a, 10));
      collect(store_.DeliverToFolder(domain, user, "Junk", b));
      collect(store_.ListMessages(domain, user, "INBOX"));
      collect(store_.GetMessage(domain, user, "INBOX", "m"));
      collect(store_.GetMessagePrefix(domain, user, "INBOX", "m", 10));
      collect(store_.DeleteMessage(domain, user, "INBOX", "m"));
      collect(store_.ListFolders(domain, user));
      collect(store_.Quota(domain, user));
      collect(store_.NewPath(domain, user));
      collect(store_.CurPath(domain, user));
      collect(store_.ReadUIDState(domain, user, "INBOX"));
      collect(store_.WriteUIDState(domain, user, "INBOX", 1, 1));
      for (const auto& e : errors) {
        EXPECT_THAT(e.Message(), StartsWith("invalid " + what + " \"")) << e.Message();
        EXPECT_TRUE(e.Is(base::ErrorKind::kInvalidArgument)) << e.Message();
        EXPECT_FALSE(IsTemporary(e.Wrap("deliver"))) << e.Message();
      }
    }
  }
  for (const std::string& bad : kHostile) {
    EXPECT_FALSE(store_.GetMessage(kDomain, kUser, "INBOX", bad).has_value()) << bad;
    EXPECT_FALSE(store_.DeleteMessage(kDomain, kUser, "Sent", bad).has_value()) << bad;
  }
  const auto refused = store_.GetMessage(kDomain, kUser, "INBOX", "../../../../etc/passwd");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            R"(invalid message file name "../../../../etc/passwd": not a plain path name)");
  EXPECT_EQ(tree_.Snapshot(), before);
}

TEST(FolderNameTest, RulesInOrder) {
  struct Case {
    std::string name;
    std::string error;  // "" when valid
  } cases[] = {
      {"Junk", ""},
      {"My Folder_1-2.old", ""},
      {".hidden", ""},
      {std::string(255, 'a'), ""},
      {"Work/Projects", ""},
      {"a/b/c/d", ""},
      {"Work/.hidden", ""},
      {"Work/Maildir", ""},
      {"Maildir", ""},
      {"curly/newt/tmpfs", ""},
      {"Archive/" + std::string(247, 'a'), ""},
      {"", "folder name cannot be empty"},
      {"a..b", "folder name cannot contain '..'"},
      {"/..", "folder name cannot contain '..'"},
      {"/abs", "folder name cannot be absolute"},
      {"\\abs", "folder name cannot be absolute"},
      {"a\\b", "folder name contains invalid character: \\"},
      {"caf\xc3\xa9", "folder name contains invalid character: \xc3\xa9"},
      {"bad\xff", "folder name contains invalid character: \xef\xbf\xbd"},
      {std::string("nul\0", 4), std::string("folder name contains invalid character: \0", 41)},
      {std::string(256, 'a'), "folder name too long (max 255 characters)"},
      {".", "folder name cannot be '.'"},
      {"Archive/" + std::string(248, 'a'), "folder name too long (max 255 characters)"},
      // Every level is a directory below the one before it: none may be
      // empty, the directory itself, or one of the Maildir directories.
      {"a//b", "folder name cannot have an empty level"},
      {"Work/", "folder name cannot have an empty level"},
      {"Work/.", "folder name cannot have '.' as a level"},
      {"./Work", "folder name cannot have '.' as a level"},
      {"Work/./x", "folder name cannot have '.' as a level"},
      {"Work/..", "folder name cannot contain '..'"},
      {"Work/../../x", "folder name cannot contain '..'"},
      {"cur", "folder name cannot have a level named cur"},
      {"New", "folder name cannot have a level named New"},
      {"TMP", "folder name cannot have a level named TMP"},
      {"Work/cur", "folder name cannot have a level named cur"},
      {"Work/nEw/x", "folder name cannot have a level named nEw"},
      {"Maildir/Sent", "folder name cannot begin with 'Maildir/'"},
  };
  for (const auto& c : cases) {
    const auto got = validateFolderName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(folderOrInbox(c.name), c.name);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(folderOrInbox(c.name), "INBOX");
    }
  }
}

TEST(FilenameTest, TimeRandomAndHost) {
  const std::regex shape(R"((\d{19})\.((?:[36][0-9a-f]){16})\.(.+))");
  const std::string a = makeFilename();
  const std::string b = makeFilename();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a, m, shape)) << a;
  EXPECT_EQ(m[3].str(), hostnameOrLocalhost());
  EXPECT_NE(a, b);
  EXPECT_LT(a, b) << "names sort in arrival order";

  EXPECT_EQ(formatFilename(1700000000123456789, std::string("00ff"), "mx"),
            "1700000000123456789.30306666.mx");
  // Without randomness the time in 16 hex digits (17979cfe3d85cd15) stands
  // in for the bytes.
  EXPECT_EQ(formatFilename(1700000000123456789, base::Fail("no entropy"), "mx"),
            "1700000000123456789.31373937396366653364383563643135.mx");
}

TEST(PathTest, CleanAndJoin) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},         {"/", "/"},         {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
      {"../a/..", ".."}, {"a/b/../..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath({"/var/mail/", "d", "u", "Maildir"}), "/var/mail/d/u/Maildir");
  EXPECT_EQ(joinPath({"", "d", "u"}), "d/u");
}

}  // namespace
}  // namespace maildir
