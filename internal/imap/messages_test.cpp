// The commands that make messages: COPY and MOVE with their UID forms,
// UID EXPUNGE, APPEND with flags, dates and several messages, the UIDPLUS
// codes they answer with, and keywords kept per folder. Over real TLS
// connections, as a client sees them, and on disk.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/imap/fixture_for_test.h"
#include "internal/maildir/faults_for_test.h"

namespace imap {
namespace {

using testing::Client;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::IMAPTest;
using ::testing::IsEmpty;
using testing::Response;
using ::testing::SizeIs;
using maildir::testing::TempTree;

// The UID validity a SELECT or EXAMINE reported.
uint32_t Validity(const Response& r) {
  for (const std::string& line : r.lines) {
    if (line.starts_with("* OK [UIDVALIDITY ")) return std::stoul(line.substr(18));
  }
  return 0;
}

struct Step {
  std::string command;
  std::vector<std::string> lines;
  std::string tagged;
};

void RunSteps(Client& client, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    const Response r = client.Cmd(step.command);
    EXPECT_EQ(r.lines, step.lines) << step.command;
    EXPECT_EQ(r.tagged, step.tagged) << step.command;
  }
}

class MessagesTest : public IMAPTest {
 protected:
  void SetUp() override {
    IMAPTest::SetUp();
    for (int i = 1; i <= 3; ++i) {
      names_.push_back(Deliver(fmt::format("Subject: message {}\r\n\r\nbody {}\r\n", i, i)));
    }
    std::filesystem::create_directories(Path("Junk"));
    Start();
  }
  // The UID validity of a folder, as SELECT reports it, from a session of
  // its own.
  uint32_t FolderValidity(const std::string& folder) {
    auto other = LoggedIn();
    return Validity(other->Cmd("EXAMINE " + folder));
  }
  // The message files of a directory, without the hidden state files.
  std::set<std::string> Files(const std::string& dir) {
    std::set<std::string> names = TempTree::Names(Path(dir));
    std::erase_if(names, [](const std::string& name) { return name.starts_with('.'); });
    return names;
  }
  static timespec MTime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
  }
  // Sends an APPEND line and its literals one after the other, waiting for
  // the continuation of each synchronising one; the pieces are the text
  // before each literal's message. Untagged lines that come before a
  // continuation are kept with the answer.
  Response Append(Client& client, const std::vector<std::pair<std::string, std::string>>& parts) {
    std::vector<std::string> early;
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto& [before, message] = parts[i];
      client.Write(fmt::format("{}{}{{{}}}\r\n", i == 0 ? "a APPEND " : "", before, message.size()));
      std::string go = client.ReadLine();
      while (go.starts_with("* ")) {
        early.push_back(go);
        go = client.ReadLine();
      }
      if (go != "+ Ready for literal data") {
        Response refused{early, go.substr(2)};
        return refused;
      }
      client.Write(message);
    }
    client.Write("\r\n");
    Response r = client.ReadUntil("a");
    r.lines.insert(r.lines.begin(), early.begin(), early.end());
    return r;
  }

  std::vector<std::string> names_;
};

TEST_F(MessagesTest, CopyKeepsFlagsAndDatesAndReportsTheNewUIDs) {
  auto client = LoggedIn();
  const uint32_t inbox = Validity(client->Cmd("SELECT INBOX"));
  ASSERT_EQ(client->Cmd("STORE 1 +FLAGS.SILENT (\\Seen \\Flagged $Forwarded)").tagged,
            "OK STORE completed");
  // A date of its own, which the copies must keep.
  const timespec old{1600000000, 0};
  const timespec times[2] = {old, old};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("new/" + names_[1]).c_str(), times, 0), 0);

  const uint32_t junk = FolderValidity("Junk");
  RunSteps(*client,
           {
               {"COPY 1:2 Junk", {}, fmt::format("OK [COPYUID {} 1:2 1:2] COPY completed", junk)},
               {"UID COPY 1,3 Junk", {}, fmt::format("OK [COPYUID {} 1,3 3,4] COPY completed", junk)},
               // Into the selected folder: the copy is announced at once.
               {"UID COPY 2 INBOX",
                {"* 4 EXISTS"},
                fmt::format("OK [COPYUID {} 2 4] COPY completed", inbox)},
               {"FETCH 4 (FLAGS UID)", {"* 4 FETCH (FLAGS () UID 4)"}, "OK FETCH completed"},
               // Nothing named, nothing copied, and no UIDs to report.
               {"COPY 9 Junk", {}, "OK COPY completed"},
               {"UID COPY 99 Junk", {}, "OK COPY completed"},
           });
  EXPECT_THAT(Files("Junk"), SizeIs(4));
  EXPECT_THAT(Files("new"), SizeIs(3));

  auto other = LoggedIn();
  ASSERT_EQ(other->Cmd("SELECT Junk").tagged, "OK [READ-WRITE] SELECT completed");
  EXPECT_THAT(other->Cmd("FETCH 1:* (FLAGS UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])").lines,
              ElementsAre("* 1 FETCH (FLAGS (\\Seen \\Flagged $Forwarded) UID 1 "
                          "BODY[HEADER.FIELDS (SUBJECT)] {22}\r\nSubject: message 1\r\n\r\n)",
                          "* 2 FETCH (FLAGS () UID 2 "
                          "BODY[HEADER.FIELDS (SUBJECT)] {22}\r\nSubject: message 2\r\n\r\n)",
                          "* 3 FETCH (FLAGS (\\Seen \\Flagged $Forwarded) UID 3 "
                          "BODY[HEADER.FIELDS (SUBJECT)] {22}\r\nSubject: message 1\r\n\r\n)",
                          "* 4 FETCH (FLAGS () UID 4 "
                          "BODY[HEADER.FIELDS (SUBJECT)] {22}\r\nSubject: message 3\r\n\r\n)"));
  // The second message's copy kept its date.
  for (const std::string& name : Files("Junk")) {
    const std::string text = TempTree::ReadFile(Path("Junk/" + name));
    if (text.find("message 2") == std::string::npos) continue;
    EXPECT_EQ(MTime(Path("Junk/" + name)).tv_sec, old.tv_sec) << name;
  }
  // Each copy is a name of its own: flags changed on one leave the
  // original alone.
  ASSERT_EQ(other->Cmd("STORE 1 -FLAGS.SILENT (\\Seen)").tagged, "OK STORE completed");
  EXPECT_EQ(Files("cur"), (std::set<std::string>{names_[0] + ":2,FSa"}));
}

TEST_F(MessagesTest, CopyAndMoveRefusals) {
  auto client = LoggedIn();
  RunSteps(*client, {
                        {"COPY 1 Junk", {}, "NO No mailbox selected"},
                        {"UID MOVE 1 Junk", {}, "NO No mailbox selected"},
                    });
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  RunSteps(*client,
           {
               {"COPY 1 Nowhere", {}, "NO [TRYCREATE] Mailbox does not exist"},
               {"MOVE 1 Nowhere", {}, "NO [TRYCREATE] Mailbox does not exist"},
               {"COPY 1 \"../bob\"", {},
                "NO [CANNOT] Invalid mailbox name: folder name cannot contain '..'"},
               {"COPY 1 new", {}, "NO [CANNOT] Invalid mailbox name: folder name cannot have a level named new"},
               {"COPY 1", {}, "BAD Invalid COPY"},
               {"COPY", {}, "BAD Invalid COPY"},
               {"MOVE 1 Junk extra", {}, "BAD Invalid MOVE"},
               {"UID COPY x Junk", {}, "BAD Invalid UID set"},
               {"UID MOVE 1:x:2 Junk", {}, "BAD Invalid UID set"},
           });
  EXPECT_THAT(Files("Junk"), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(Path("Nowhere")));
  // Read-only: copies may be made, but nothing leaves.
  ASSERT_EQ(client->Cmd("EXAMINE INBOX").tagged, "OK [READ-ONLY] EXAMINE completed");
  EXPECT_EQ(client->Cmd("MOVE 1 Junk").tagged, "NO [READ-ONLY] Mailbox is read-only");
  EXPECT_THAT(client->Cmd("COPY 1 Junk").tagged, ::testing::StartsWith("OK [COPYUID "));
  EXPECT_THAT(Files("new"), SizeIs(3));
  EXPECT_THAT(Files("Junk"), SizeIs(1));
}

// MOVE: the UIDs in the target first, then the sources expunged from the
// highest number down, as a client that knows no MOVE would see COPY,
// STORE \Deleted and EXPUNGE.
TEST_F(MessagesTest, MoveReportsTheNewUIDsThenExpunges) {
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(client->Cmd("STORE 3 +FLAGS.SILENT (\\Answered)").tagged, "OK STORE completed");
  const uint32_t trash = FolderValidity("Trash");
  RunSteps(*client,
           {
               {"MOVE 1,3 Trash",
                {fmt::format("* OK [COPYUID {} 1,3 1,2] Moved UIDs", trash), "* 3 EXPUNGE",
                 "* 1 EXPUNGE"},
                "OK MOVE completed"},
               {"FETCH 1:* UID", {"* 1 FETCH (UID 2)"}, "OK FETCH completed"},
               {"UID MOVE 2 Trash",
                {fmt::format("* OK [COPYUID {} 2 3] Moved UIDs", trash), "* 1 EXPUNGE"},
                "OK MOVE completed"},
               {"UID MOVE 2 Trash", {}, "OK MOVE completed"},
           });
  EXPECT_THAT(Files("new"), IsEmpty());
  EXPECT_THAT(Files("cur"), IsEmpty());
  ASSERT_EQ(client->Cmd("SELECT Trash").tagged, "OK [READ-WRITE] SELECT completed");
  EXPECT_THAT(client->Cmd("FETCH 1:* (FLAGS UID)").lines,
              ElementsAre("* 1 FETCH (FLAGS () UID 1)", "* 2 FETCH (FLAGS (\\Answered) UID 2)",
                          "* 3 FETCH (FLAGS () UID 3)"));
  // Moving within the folder itself gives the messages new UIDs.
  EXPECT_THAT(client->Cmd("MOVE 1 Trash").lines,
              ElementsAre(fmt::format("* OK [COPYUID {} 1 4] Moved UIDs", trash), "* 1 EXPUNGE",
                          "* 3 EXISTS"));
  EXPECT_THAT(client->Cmd("FETCH 1:* UID").lines,
              ElementsAre("* 1 FETCH (UID 2)", "* 2 FETCH (UID 3)", "* 3 FETCH (UID 4)"));
}

// The copies count against the quota all together: a set that would pass
// it is refused before anything is made, and a MOVE leaves its sources.
TEST_F(MessagesTest, CopyOrMoveOverQuotaChangesNothing) {
  backend_->SetQuotas([](std::string_view, std::string_view) -> base::Result<int64_t> { return 1; });
  const std::string big = "Subject: big\r\n\r\n" + std::string(300 * 1024, 'a') + "\r\n";
  Deliver(big);
  Deliver(big);
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  const auto before = Files("new");
  RunSteps(*client, {
                        {"MOVE 1:* Trash", {}, "NO [OVERQUOTA] Quota exceeded (1 MB)"},
                        {"UID COPY 4:5 Junk", {}, "NO [OVERQUOTA] Quota exceeded (1 MB)"},
                    });
  EXPECT_EQ(Files("new"), before);
  EXPECT_THAT(Files("Trash"), IsEmpty());
  EXPECT_THAT(Files("Junk"), IsEmpty());
  // One of them still fits.
  EXPECT_EQ(client->Cmd("MOVE 4 Trash").tagged, "OK MOVE completed");
  EXPECT_THAT(Files("Trash"), SizeIs(1));
}

// A copy the disk cannot make durable is taken back whole: the target
// shows none of the messages, and a MOVE keeps its sources.
TEST_F(MessagesTest, CopyOnAFailingDiskLeavesNothing) {
  using maildir::testing::FileFault;
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  for (const std::string verb : {"COPY", "MOVE"}) {
    FileFault failing(FileFault::Call::kSyncDir, EIO);
    const Response r = client->Cmd(verb + " 1:3 Junk");
    EXPECT_THAT(r.lines, IsEmpty()) << verb;
    EXPECT_EQ(r.tagged, "NO [SERVERBUG] " + verb + " failed");
  }
  EXPECT_THAT(Files("Junk"), IsEmpty());
  EXPECT_THAT(Files("new"), SizeIs(3));
  EXPECT_THAT(client->Cmd("FETCH 1:* UID").lines, SizeIs(3));
}

TEST_F(MessagesTest, CopyOfALargeSet) {
  constexpr int kCount = 600;
  for (int i = 0; i < kCount; ++i) {
    // Written straight into new, with names in arrival order.
    TempTree::WriteFile(Path(fmt::format("new/1800000000{:09}.m{}.host", i, i)),
                        fmt::format("Subject: bulk {}\r\n\r\nx\r\n", i));
  }
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  const uint32_t junk = FolderValidity("Junk");
  EXPECT_EQ(client->Cmd("UID COPY 1:* Junk").tagged,
            fmt::format("OK [COPYUID {} 1:{} 1:{}] COPY completed", junk, kCount + 3, kCount + 3));
  EXPECT_THAT(Files("Junk"), SizeIs(kCount + 3));
  auto other = LoggedIn();
  const Response selected = other->Cmd("SELECT Junk");
  EXPECT_THAT(selected.lines, Contains(fmt::format("* {} EXISTS", kCount + 3)));
  EXPECT_THAT(selected.lines,
              Contains(fmt::format("* OK [UIDNEXT {}] Predicted next UID", kCount + 4)));
  const std::string subject = fmt::format("Subject: bulk {}\r\n\r\n", kCount - 1);
  EXPECT_THAT(other->Cmd(fmt::format("FETCH {} BODY.PEEK[HEADER.FIELDS (SUBJECT)]", kCount + 3))
                  .lines,
              ElementsAre(fmt::format("* {} FETCH (BODY[HEADER.FIELDS (SUBJECT)] {{{}}}\r\n{})",
                                      kCount + 3, subject.size(), subject)));
}

TEST_F(MessagesTest, UIDExpungeRemovesOnlyItsSet) {
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  RunSteps(*client,
           {
               {"UID EXPUNGE x", {}, "BAD Invalid UID set"},
               {"STORE 1:3 +FLAGS.SILENT (\\Deleted)", {}, "OK STORE completed"},
               {"UID EXPUNGE 2:3", {"* 3 EXPUNGE", "* 2 EXPUNGE"}, "OK EXPUNGE completed"},
               {"FETCH 1:* UID", {"* 1 FETCH (UID 1)"}, "OK FETCH completed"},
               {"UID EXPUNGE 5", {}, "OK EXPUNGE completed"},
               {"EXPUNGE", {"* 1 EXPUNGE"}, "OK EXPUNGE completed"},
           });
  EXPECT_THAT(Files("new"), IsEmpty());
  ASSERT_EQ(client->Cmd("EXAMINE Junk").tagged, "OK [READ-ONLY] EXAMINE completed");
  EXPECT_EQ(client->Cmd("UID EXPUNGE 1").tagged, "NO [READ-ONLY] Mailbox is read-only");
}

// Several messages in one APPEND, each with its flags and date; the
// answer names all their UIDs. The date is the file's modification time.
TEST_F(MessagesTest, MultiAppendWithFlagsAndDates) {
  auto client = LoggedIn();
  const std::string one = "Subject: one\r\n\r\n1\r\n", two = "Subject: two\r\n\r\n2\r\n";
  const Response r =
      Append(*client, {{"Sent (\\Seen) \"14-Dec-2026 10:00:00 +0100\" ", one},
                       {" ($Forwarded \\Flagged) ", two},
                       {" \"01-Jan-2000 00:00:00 +0000\" ", one}});
  const uint32_t sent = FolderValidity("Sent");
  EXPECT_EQ(r.tagged, fmt::format("OK [APPENDUID {} 1:3] APPEND completed", sent));
  ASSERT_EQ(client->Cmd("SELECT Sent").tagged, "OK [READ-WRITE] SELECT completed");
  EXPECT_THAT(client->Cmd("FETCH 1:* (FLAGS UID)").lines,
              ElementsAre("* 1 FETCH (FLAGS (\\Seen) UID 1)",
                          "* 2 FETCH (FLAGS (\\Flagged $Forwarded) UID 2)",
                          "* 3 FETCH (FLAGS () UID 3)"));
  std::vector<int64_t> dates;
  for (const std::string& name : Files("Sent")) {
    if (!name.starts_with(".")) dates.push_back(MTime(Path("Sent/" + name)).tv_sec);
  }
  // 14-Dec-2026 09:00:00 UTC and 01-Jan-2000 00:00:00 UTC; the second
  // message, without a date, is dated now.
  EXPECT_THAT(dates, Contains(1797238800));
  EXPECT_THAT(dates, Contains(946684800));
  // A non-synchronising second literal follows without waiting.
  client->Write(fmt::format("b APPEND Sent {{{}+}}\r\n{} {{{}+}}\r\n{}\r\n", one.size(), one,
                            two.size(), two));
  EXPECT_EQ(client->ReadUntil("b").tagged,
            fmt::format("OK [APPENDUID {} 4:5] APPEND completed", sent));
}

// One message of several refused takes the others back with it.
TEST_F(MessagesTest, MultiAppendIsAllOrNothing) {
  backend_->SetQuotas([](std::string_view, std::string_view) -> base::Result<int64_t> { return 1; });
  auto client = LoggedIn();
  const std::string small = "Subject: s\r\n\r\nx\r\n";
  const std::string big = "Subject: b\r\n\r\n" + std::string(700 * 1024, 'b') + "\r\n";
  struct Case {
    std::vector<std::pair<std::string, std::string>> parts;
    std::string tagged;
  } cases[] = {
      {{{"Sent ", small}, {" ", big}, {" ", big}}, "NO [OVERQUOTA] Quota exceeded (1 MB)"},
      {{{"Sent ", small}, {" (\\Seen ", small}}, "BAD Invalid APPEND: invalid flag list"},
      {{{"Sent ", small}, {" x ", small}},
       "BAD Invalid APPEND: unexpected arguments before the literal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Append(*client, c.parts).tagged, c.tagged) << c.parts[1].first;
    EXPECT_THAT(Files("Sent"), IsEmpty());
    EXPECT_EQ(client->Cmd("NOOP").tagged, "OK NOOP completed");
  }
  client->Write(fmt::format("a APPEND Sent {{{}}}\r\n", small.size()));
  EXPECT_EQ(client->ReadLine(), "+ Ready for literal data");
  client->Write(small + " {26214401}\r\n");
  EXPECT_EQ(client->ReadUntil("a").tagged, "NO APPEND literal too large");
  EXPECT_THAT(Files("Sent"), IsEmpty());
  // The refused second literal of a non-synchronising pair is read and
  // dropped, never taken for commands.
  const std::string payload = big + "c LOGOUT\r\n" + big;
  client->Write(fmt::format("a APPEND Sent {{{}+}}\r\n{} {{{}+}}\r\n{}\r\n", small.size(), small,
                            payload.size(), payload));
  EXPECT_EQ(client->ReadUntil("a").tagged, "NO [OVERQUOTA] Quota exceeded (1 MB)");
  EXPECT_EQ(client->Cmd("NOOP").tagged, "OK NOOP completed");
  EXPECT_THAT(Files("Sent"), IsEmpty());
}

// Keywords are kept per folder as letters in the file names and a list of
// what the letters mean; another session, and a new one, see them.
TEST_F(MessagesTest, KeywordsLastAndAreSearched) {
  {
    auto client = LoggedIn();
    ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
    auto other = LoggedIn();
    ASSERT_EQ(other->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
    RunSteps(*client,
             {
                 {"STORE 1 +FLAGS ($Junk Work)",
                  {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Junk Work)",
                   "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Junk Work "
                   "\\*)] Flags permitted",
                   "* 1 FETCH (FLAGS ($Junk Work))"},
                  "OK STORE completed"},
                 // Spelled as the list has it, whatever the client's case.
                 {"STORE 2 +FLAGS.SILENT ($junk \\Seen)", {}, "OK STORE completed"},
                 {"STORE 1 -FLAGS ($JUNK)", {"* 1 FETCH (FLAGS (Work))"}, "OK STORE completed"},
             });
    // The other session learns the new keywords at its next command.
    EXPECT_THAT(other->Cmd("FETCH 1:2 FLAGS").lines,
                ElementsAre("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Junk Work)",
                            "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft "
                            "$Junk Work \\*)] Flags permitted",
                            "* 1 FETCH (FLAGS (Work))", "* 2 FETCH (FLAGS (\\Seen $Junk))"));
  }
  EXPECT_EQ(TempTree::ReadFile(Path("new/.keywords")), "0 $Junk\n1 Work\n");
  EXPECT_EQ(Files("cur"), (std::set<std::string>{names_[0] + ":2,b", names_[1] + ":2,Sa"}));

  auto client = LoggedIn();
  const Response selected = client->Cmd("SELECT INBOX");
  EXPECT_THAT(selected.lines,
              Contains("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Junk Work)"));
  RunSteps(*client,
           {
               {"FETCH 1:* FLAGS",
                {"* 1 FETCH (FLAGS (Work))", "* 2 FETCH (FLAGS (\\Seen $Junk))",
                 "* 3 FETCH (FLAGS ())"},
                "OK FETCH completed"},
               {"SEARCH KEYWORD $JUNK", {"* SEARCH 2"}, "OK SEARCH completed"},
               {"SEARCH UNKEYWORD work", {"* SEARCH 2 3"}, "OK SEARCH completed"},
               {"SEARCH KEYWORD Nothing", {"* SEARCH"}, "OK SEARCH completed"},
           });
  // Copies carry them into a folder with its own list.
  EXPECT_THAT(client->Cmd("COPY 2 Junk").tagged, ::testing::StartsWith("OK [COPYUID "));
  EXPECT_EQ(TempTree::ReadFile(Path("Junk/.keywords")), "0 $Junk\n");
  ASSERT_EQ(client->Cmd("EXAMINE Junk").tagged, "OK [READ-ONLY] EXAMINE completed");
  EXPECT_THAT(client->Cmd("FETCH 1 FLAGS").lines,
              ElementsAre("* 1 FETCH (FLAGS (\\Seen $Junk))"));
  // APPEND gives them letters too.
  const Response appended = Append(*client, {{"Junk ($NotJunk $MDNSent) ", "Subject: a\r\n\r\n"}});
  EXPECT_THAT(appended.tagged, ::testing::StartsWith("OK [APPENDUID "));
  EXPECT_EQ(TempTree::ReadFile(Path("Junk/.keywords")), "0 $Junk\n1 $MDNSent\n2 $NotJunk\n");
}

// 26 letters, 26 keywords per folder: the 27th is refused and changes
// nothing, by STORE, APPEND and COPY alike.
TEST_F(MessagesTest, TheTwentySeventhKeywordIsRefused) {
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT Junk").tagged, "OK [READ-WRITE] SELECT completed");
  std::string keywords;
  for (int i = 1; i <= 26; ++i) keywords += fmt::format(" k{:02}", i);
  const Response filled =
      Append(*client, {{"Junk (" + keywords.substr(1) + ") ", "Subject: full\r\n\r\n"}});
  EXPECT_THAT(filled.tagged, ::testing::StartsWith("OK [APPENDUID "));
  // A full list leaves \* out: no other keyword can be kept.
  EXPECT_THAT(filled.lines, Contains(::testing::EndsWith("k26)] Flags permitted")));
  const std::string name = *Files("Junk").rbegin();
  EXPECT_THAT(name, ::testing::EndsWith(":2,abcdefghijklmnopqrstuvwxyz"));

  RunSteps(*client, {
                        {"STORE 1 +FLAGS (k27)", {}, "NO [LIMIT] Too many keywords in this mailbox"},
                        {"STORE 1 FLAGS (\\Seen k27)",
                         {},
                         "NO [LIMIT] Too many keywords in this mailbox"},
                        {"STORE 1 +FLAGS.SILENT (K01 \\Seen)", {}, "OK STORE completed"},
                    });
  EXPECT_EQ(*Files("Junk").rbegin(), name.substr(0, name.find(':')) +
                                         ":2,Sabcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(Append(*client, {{"Junk (k27) ", "Subject: x\r\n\r\n"}}).tagged,
            "NO [LIMIT] Too many keywords in this mailbox");
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(client->Cmd("STORE 1 +FLAGS.SILENT (Other)").tagged, "OK STORE completed");
  EXPECT_EQ(client->Cmd("COPY 1:3 Junk").tagged, "NO [LIMIT] Too many keywords in this mailbox");
  EXPECT_THAT(Files("Junk"), SizeIs(1));
}

}  // namespace
}  // namespace imap
