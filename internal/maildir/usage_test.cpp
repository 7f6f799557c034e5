// The usage figure: one walk, moved by the store's own changes, walked
// again when old or when a directory changed behind the store's back.
#include "internal/maildir/usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/maildir/test_tree.h"

namespace maildir {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::TempTree;

class UsageBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"new", "cur", "tmp", "Sent"}) {
      std::filesystem::create_directories(box_ + "/" + dir);
    }
    TempTree::WriteFile(box_ + "/cur/old", std::string(100, 'o'));
  }

  // The clock tick that stamps directories is coarser than a test's steps;
  // a change "a moment later" gets a modification time of its own.
  static void Later(const std::string& dir) {
    static time_t next = 1'000'000'000;
    const timespec times[2] = {{0, UTIME_OMIT}, {next++, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  }

  TempTree tree_;
  std::string box_ = tree_.path() + "/Maildir";
  UsageBook::Clock::time_point now_ = UsageBook::Clock::now();
  UsageBook book_{[this] { return now_; }};
};

TEST_F(UsageBookTest, OneWalkThenTheStoresOwnChanges) {
  EXPECT_EQ(*book_.Used(box_), 100);
  {
    UsageBook::Change change(book_, box_, {box_ + "/new"});
    TempTree::WriteFile(box_ + "/new/m1", std::string(40, 'm'));
    change.Add(40);
  }
  {
    UsageBook::Change change(book_, box_, {box_ + "/cur"});
    std::filesystem::remove(box_ + "/cur/old");
    change.Add(-100);
  }
  EXPECT_EQ(*book_.Used(box_), 40);
  EXPECT_EQ(book_.Walks(), 1u);
}

TEST_F(UsageBookTest, AChangeFromOutsideIsNoticed) {
  EXPECT_EQ(*book_.Used(box_), 100);
  TempTree::WriteFile(box_ + "/Sent/copied-in", std::string(7, 's'));
  Later(box_ + "/Sent");
  EXPECT_EQ(*book_.Used(box_), 107);
  // A folder made from outside changes the mailbox directory itself.
  std::filesystem::create_directories(box_ + "/Archive");
  TempTree::WriteFile(box_ + "/Archive/a", std::string(3, 'a'));
  Later(box_);
  EXPECT_EQ(*book_.Used(box_), 110);
  EXPECT_EQ(book_.Walks(), 3u);
  EXPECT_EQ(*book_.Used(box_), 110);
  EXPECT_EQ(book_.Walks(), 3u);
}

TEST_F(UsageBookTest, AnOldFigureIsWalkedAgain) {
  EXPECT_EQ(*book_.Used(box_), 100);
  // Rewritten in place: no directory stamp moves, only age tells.
  TempTree::WriteFile(box_ + "/cur/old", std::string(150, 'o'));
  now_ += kUsageMaxAge - seconds(1);
  EXPECT_EQ(*book_.Used(box_), 100);
  now_ += seconds(1);
  EXPECT_EQ(*book_.Used(box_), 150);
  EXPECT_EQ(book_.Walks(), 2u);
}

TEST_F(UsageBookTest, AWalkDuringAChangeIsNotCountedTwice) {
  {
    UsageBook::Change change(book_, box_, {box_ + "/new"});
    TempTree::WriteFile(box_ + "/new/m1", std::string(40, 'm'));
    // The walk sees the file already; the change must not add it again.
    EXPECT_EQ(*book_.Used(box_), 140);
    change.Add(40);
  }
  EXPECT_EQ(*book_.Used(box_), 140);
  {
    UsageBook::Change change(book_, box_, {box_ + "/new"});
    now_ += kUsageMaxAge;
    ASSERT_EQ(*book_.Used(box_), 140);  // walked again, before the file is there
    ASSERT_EQ(book_.Walks(), 2u);
    TempTree::WriteFile(box_ + "/new/m2", std::string(60, 'm'));
    Later(box_ + "/new");
    change.Add(60);
  }
  // The change left the figure to the walk, whose stamp of new is now old.
  EXPECT_EQ(*book_.Used(box_), 200);
}

TEST_F(UsageBookTest, MissingMailboxIsAnErrorAndNotRemembered) {
  const std::string missing = tree_.path() + "/none/Maildir";
  EXPECT_FALSE(book_.Used(missing));
  std::filesystem::create_directories(missing + "/new");
  EXPECT_EQ(*book_.Used(missing), 0);
}

}  // namespace
}  // namespace maildir
