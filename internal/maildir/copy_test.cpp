// Copying messages between folders, and delivering with flags and a date:
// what appears where, with which time, and that a failure leaves nothing.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "internal/base/tempdir_for_test.h"
#include "internal/maildir/faults_for_test.h"
#include "internal/maildir/keywords.h"
#include "internal/maildir/maildir.h"
#include "internal/maildir/names.h"
#include "internal/maildir/test_tree.h"

namespace maildir {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempTree;

// box_ spells out this domain and user in its path, so a change to either must be made there as
// well.
constexpr char kDomain[] = "example.test";
constexpr char kUser[] = "alice";

// Each test gets a fresh temporary tree, a store rooted at its mail directory and one initialized
// mailbox, whose folder directories box_ points at.
class CopyTest : public ::testing::Test {
 protected:
  // Declared first because store_ and box_ are built from its path, and members are initialized in
  // declaration order.
  TempTree tree_;
  Maildir store_{tree_.path() + "/mail"};
  std::string box_ = tree_.path() + "/mail/example.test/alice/Maildir";

  // A failed Init ends the test here, before any delivery runs against a mailbox that was never
  // made.
  void SetUp() override { ASSERT_TRUE(store_.Init(kDomain, kUser).has_value()); }

  // Delivers into the folder, Sent by default, and returns the new file name. A failure is
  // recorded without stopping the test and yields an empty name. The streamed error is evaluated
  // only when the check fails, so error() is never asked of a result that holds a value.
  std::string deliver(const std::string& text, const DeliverOptions& options = {},
                      const std::string& folder = "Sent") {
    std::istringstream in(text);
    auto name = store_.DeliverToFolder(kDomain, kUser, folder, in, options);
    EXPECT_TRUE(name.has_value()) << name.error().Message();
    return name.value_or("");
  }
  // Modification time in whole seconds. When stat fails, the failure names the path and the zeroed
  // struct gives 0.
  static time_t mtime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim.tv_sec;
  }
};

// The flags go into the name before it appears, and an inbox message with
// flags lies in cur; the date is the file's time.
TEST_F(CopyTest, DeliverToFolderPlacesFlagsAndDate) {
  struct Case {
    std::string folder;
    const char* info;  // none when null
    time_t mtime;      // none when 0
    std::string dir;
    std::string suffix;
  } cases[] = {
      {"Sent", "FS", 946684800, "Sent", ":2,FS"},
      {"Sent", "", 0, "Sent", ":2,"},
      {"INBOX", "Sa", 1000000000, "cur", ":2,Sa"},
      {"INBOX", nullptr, 1000000000, "new", ""},
  };
  // All four cases share one store, so Sent ends with two files, which the last check relies on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + c.suffix);
    DeliverOptions options;
    if (c.info) options.info = c.info;
    if (c.mtime) options.mtime = c.mtime;
    // Taken before delivering so that, with no date asked for, the file's time must be at least
    // this second.
    const time_t before = ::time(nullptr);
    const std::string name = deliver("Subject: x\r\n\r\n", options, c.folder);
    ASSERT_TRUE(name.ends_with(c.suffix)) << name;
    // The only colon is the one opening the suffix: for ":2,FS" it sits five characters from the
    // end, and with no info there is none.
    EXPECT_EQ(name.find(':'), c.suffix.empty() ? std::string::npos : name.size() - c.suffix.size());
    // Sent keeps files in its own directory. In the inbox any info, even "Sa", puts the file in
    // cur, while none leaves it in new. An empty info still gives ":2,".
    const std::string path = box_ + "/" + c.dir + "/" + name;
    EXPECT_EQ(TempTree::ReadFile(path), "Subject: x\r\n\r\n");
    if (c.mtime) {
      EXPECT_EQ(mtime(path), c.mtime);
    } else {
      EXPECT_GE(mtime(path), before);
    }
    // The store finds the message by folder and name alone, whichever of new or cur it lies in.
    EXPECT_EQ(*store_.GetMessage(kDomain, kUser, c.folder, name), "Subject: x\r\n\r\n");
  }
  EXPECT_THAT(TempTree::Names(box_ + "/Sent"), ::testing::SizeIs(2)) << "no hidden file is left";
}

TEST_F(CopyTest, CopiesKeepContentAndDateUnderTheirNewNames) {
  // a carries info and a date, b a date only; both dates must survive the copy.
  const std::string a = deliver("Subject: a\r\n\r\n", {.info = "S", .mtime = 1500000000});
  const std::string b = deliver("Subject: b\r\n\r\n", {.info = std::nullopt, .mtime = 1600000000});
  // Read after the deliveries, so the difference below counts only the copies.
  const int64_t before = *store_.Usage(kDomain, kUser);
  // A target name with info like "one:2,S" lands in cur, a bare one like "two" in new, and "gone"
  // names no message in Sent.
  const std::vector<CopyItem> items = {{a, "one:2,S"}, {b, "two"}, {"gone", "three"}};
  auto copied = store_.CopyMessages(kDomain, kUser, "Sent", "INBOX", items);
  ASSERT_TRUE(copied) << copied.error().Message();
  // The message that is no longer there is left out, not an error.
  EXPECT_THAT(*copied, ElementsAre(true, true, false));
  EXPECT_EQ(TempTree::Names(box_ + "/cur"), std::set<std::string>{"one:2,S"});
  EXPECT_EQ(TempTree::Names(box_ + "/new"), std::set<std::string>{"two"});
  EXPECT_EQ(TempTree::ReadFile(box_ + "/cur/one:2,S"), "Subject: a\r\n\r\n");
  EXPECT_EQ(mtime(box_ + "/cur/one:2,S"), 1500000000);
  EXPECT_EQ(mtime(box_ + "/new/two"), 1600000000);
  // The originals stay, and the copies count towards the mailbox's usage.
  EXPECT_THAT(TempTree::Names(box_ + "/Sent"), ::testing::SizeIs(2));
  // 28 is the copies' bytes: "Subject: a" plus two CRLF pairs is 14 bytes, the same for b, and the
  // missing item adds nothing.
  EXPECT_EQ(*store_.Usage(kDomain, kUser), before + 28);
  EXPECT_EQ(*store_.Usage(kDomain, kUser), *store_.Quota(kDomain, kUser));
}

// All or none: one copy that cannot be made takes back those made before.
TEST_F(CopyTest, AFailedCopyTakesBackTheOthers) {
  // Two bare messages in Sent, the default folder of deliver.
  const std::string a = deliver("a\r\n"), b = deliver("b\r\n");
  std::filesystem::create_directories(box_ + "/Junk");
  // A file placed by hand under the second target name makes that copy clash after the first has
  // been made.
  TempTree::WriteFile(box_ + "/Junk/taken", "someone else's\r\n");
  const std::vector<CopyItem> clash = {{a, "first"}, {b, "taken"}};
  auto copied = store_.CopyMessages(kDomain, kUser, "Sent", "Junk", clash);
  ASSERT_FALSE(copied);
  // "first" was made and then taken back, and the file in the way is untouched.
  EXPECT_EQ(TempTree::Names(box_ + "/Junk"), std::set<std::string>{"taken"});
  EXPECT_EQ(TempTree::ReadFile(box_ + "/Junk/taken"), "someone else's\r\n");
  {
    // The directory fsync after the copies fails with EIO; the block ends the fault so the checks
    // below run on real calls.
    testing::FileFault failing(testing::FileFault::Call::kSyncDir, EIO);
    const std::vector<CopyItem> items = {{a, "first"}, {b, "second"}};
    EXPECT_FALSE(store_.CopyMessages(kDomain, kUser, "Sent", "Junk", items));
  }
  EXPECT_EQ(TempTree::Names(box_ + "/Junk"), std::set<std::string>{"taken"});
  const std::vector<CopyItem> escape = {{a, "../x"}};
  // A target name that climbs out of the folder is refused, and nothing appears where Junk/../x
  // would point.
  EXPECT_FALSE(store_.CopyMessages(kDomain, kUser, "Sent", "Junk", escape));
  EXPECT_FALSE(std::filesystem::exists(box_ + "/x"));
}

TEST_F(CopyTest, AcrossFileSystemsTheCopyIsWrittenAndRenamed) {
  std::optional<base::testutil::TempDir> shm;
  try {
    // Its constructor throwing means no directory can be made under /dev/shm, and the test is
    // skipped.
    shm.emplace("lumend-maildir", "/dev/shm");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no /dev/shm";
  }
  struct stat a {
  }, b{};
  ::stat(shm->Path().c_str(), &a);
  ::stat(box_.c_str(), &b);
  // With equal device numbers a plain rename would work, and the cross-device path this test is
  // for would not be taken.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  // The Archive folder becomes a link into that directory, so its files live on a different file
  // system from Sent's.
  ASSERT_EQ(::symlink(shm->Path().c_str(), (box_ + "/Archive").c_str()), 0);
  const std::string name = deliver("Subject: far\r\n\r\n", {.info = std::nullopt, .mtime = 1234567890});
  const std::vector<CopyItem> items = {{name, "far:2,S"}};
  auto copied = store_.CopyMessages(kDomain, kUser, "Sent", "Archive", items);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(TempTree::Names(shm->Path()), std::set<std::string>{"far:2,S"}) << "no hidden copy";
  EXPECT_EQ(TempTree::ReadFile(shm->Path() + "/far:2,S"), "Subject: far\r\n\r\n");
  // The date set at delivery is kept on the copy even though its data was written anew.
  EXPECT_EQ(mtime(shm->Path() + "/far:2,S"), 1234567890);
}

// A missing file reads as an empty list, and new keywords take letters in order of arrival,
// starting at a.
TEST(KeywordsTest, LettersAreGivenOnceAndKept) {
  TempTree tree;
  const std::string path = tree.path() + "/.keywords";
  EXPECT_EQ(*ReadKeywords(path), KeywordList());
  auto list = AddKeywords(path, std::vector<std::string>{"$Junk", "Work"});
  ASSERT_TRUE(list) << list.error().Message();
  // Lookups ignore case, so "$junk" finds the letter of "$Junk"; only lower-case letters name
  // keywords, so 'A' finds none.
  EXPECT_EQ(list->Letter("$junk"), 'a');
  EXPECT_EQ(list->Letter("WORK"), 'b');
  EXPECT_EQ(list->Keyword('b'), "Work");
  EXPECT_EQ(list->Keyword('c'), std::nullopt);
  EXPECT_EQ(list->Keyword('A'), std::nullopt);
  // Known keywords in another case are no new ones.
  list = AddKeywords(path, std::vector<std::string>{"work", "$Forwarded"});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Names(), (std::vector<std::string>{"$Junk", "Work", "$Forwarded"}));
  // One line per keyword: its letter as an index from 0 for a, then the keyword as first given.
  EXPECT_EQ(TempTree::ReadFile(path), "0 $Junk\n1 Work\n2 $Forwarded\n");
  EXPECT_EQ(*ReadKeywords(path), *list);
  EXPECT_THAT(TempTree::Names(tree.path()), ElementsAre(".keywords")) << "no temporary file left";
  // A space, or below a leading backslash, makes a text no keyword, so nothing is added.
  EXPECT_FALSE(AddKeywords(path, std::vector<std::string>{"two words"}));
  EXPECT_FALSE(AddKeywords(path, std::vector<std::string>{"\\Seen"}));
}

TEST(KeywordsTest, ReadingSkipsWhatIsNoKeywordLine) {
  TempTree tree;
  const std::string path = tree.path() + "/.keywords";
  // Kept: "3 $Label" as d and "25 Last" as z. Skipped: the non-digit index, 26 past z, the line
  // with no space, the name with a space, "$label" again in another case, and the three-digit
  // "007".
  TempTree::WriteFile(path,
                      "3 $Label\n"
                      "x Bad\n"
                      "26 Beyond\n"
                      "1\n"
                      "0 two words\n"
                      "5 $label\n"
                      "25 Last\n"
                      "007 Padded\n");
  const auto list = ReadKeywords(path);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Names(), (std::vector<std::string>{"$Label", "Last"}));
  EXPECT_EQ(list->Letter("$LABEL"), 'd');
  EXPECT_EQ(list->Letter("Last"), 'z');
  // Holes are filled first.
  auto added = AddKeywords(path, std::vector<std::string>{"New"});
  ASSERT_TRUE(added);
  // Index 0 was never used, so the first free letter is a.
  EXPECT_EQ(added->Letter("New"), 'a');
}

TEST(KeywordsTest, TheTwentySeventhIsRefusedAndNothingIsSaved) {
  TempTree tree;
  const std::string path = tree.path() + "/.keywords";
  std::vector<std::string> keywords;
  // k0 to k24 take a to y, leaving z as the only free letter.
  for (int i = 0; i < 25; ++i) keywords.push_back(fmt::format("k{}", i));
  ASSERT_TRUE(AddKeywords(path, keywords));
  const std::string before = TempTree::ReadFile(path);
  // Two more, of which only one fits: neither is kept.
  auto refused = AddKeywords(path, std::vector<std::string>{"y", "z"});
  // y would take z and z would find none; the failure comes before anything is saved.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::kLimitExceeded));
  EXPECT_EQ(TempTree::ReadFile(path), before);
  auto last = AddKeywords(path, std::vector<std::string>{"z"});
  ASSERT_TRUE(last);
  // Alone, z fits and fills the last letter.
  EXPECT_TRUE(last->Full());
  EXPECT_EQ(last->Letter("z"), 'z');
  EXPECT_FALSE(AddKeywords(path, std::vector<std::string>{"one-more"}));
  // K3 matches k3 ignoring case, so it needs no letter and succeeds on a full list.
  EXPECT_TRUE(AddKeywords(path, std::vector<std::string>{"K3"})) << "a known one still is";
}

}  // namespace
}  // namespace maildir
