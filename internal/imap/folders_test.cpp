// The folder hierarchy over real connections: CREATE making the levels
// above, LIST with references and wildcards, DELETE of a folder with
// folders below it, RENAME of a parent, the extended LIST with its
// selection and return options, special uses given at CREATE, STATUS of
// every item, and SEARCH with RETURN options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "internal/imap/fixture_for_test.h"

namespace imap {
namespace {

using testing::Client;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::IMAPTest;
using testing::Response;

// One command together with the exact untagged lines and the tagged reply it should get.
struct Step {
  std::string command;
  // Every untagged line expected, in order; an empty list means there must be none.
  std::vector<std::string> lines;
  // The tagged reply, without its tag.
  std::string tagged;
};

// Uses EXPECT rather than ASSERT, so a failing step still lets the later ones run; each failure
// names its command.
void RunSteps(Client& client, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    const Response r = client.Cmd(step.command);
    EXPECT_THAT(r.lines, ElementsAreArray(step.lines)) << step.command;
    EXPECT_EQ(r.tagged, step.tagged) << step.command;
  }
}

// List("\\HasNoChildren", "Sent") gives: * LIST (\HasNoChildren) "/" "Sent".
std::string List(std::string_view attributes, std::string_view name) {
  return fmt::format("* LIST ({}) \"/\" \"{}\"", attributes, name);
}

// INBOX carries \Noinferiors and no children attribute, since nothing may be made below it.
const std::string kInbox = List("\\Noinferiors", "INBOX");
// The standard folders show their fixed special use ahead of the children attribute.
const std::string kSent = List("\\Sent \\HasNoChildren", "Sent");
const std::string kDrafts = List("\\Drafts \\HasNoChildren", "Drafts");
const std::string kTrash = List("\\Trash \\HasNoChildren", "Trash");

// Each test gets a started server and an already logged-in client.
class FoldersTest : public IMAPTest {
 protected:
  void SetUp() override {
    IMAPTest::SetUp();
    Start();
    client_ = LoggedIn();
    // Stops the test in SetUp when the login failed, so no test body ever dereferences a null
    // client.
    ASSERT_NE(client_, nullptr);
  }
  // Appends a small message to the folder.
  void Append(const std::string& folder, const std::string& text) {
    Client& c = *client_;
    // "{N+}" is a non-synchronizing literal, so the text follows at once without waiting for a
    // continuation. For "Subject: parent\r\n\r\nx\r\n" N is 22, and the last CRLF ends the
    // command.
    c.Write(fmt::format("a APPEND \"{}\" {{{}+}}\r\n{}\r\n", folder, text.size(), text));
    // The APPEND must report APPENDUID with both a UID validity and a UID.
    EXPECT_THAT(c.ReadUntil("a").tagged,
                ::testing::MatchesRegex("OK \\[APPENDUID [0-9]+ [0-9]+\\] APPEND completed"))
        << folder;
  }
  // Reads the store directly rather than over IMAP. A failed listing comes back as the single name
  // "<error>", so it never passes for an empty folder.
  std::vector<std::string> Messages(const std::string& folder) {
    return store_.ListMessages(testing::kDomain, testing::kUser, folder)
        .value_or(std::vector<std::string>{"<error>"});
  }
  std::unique_ptr<Client> client_;
};

TEST_F(FoldersTest, CreateMakesTheLevelsAboveAndListWalksThem) {
  // Covers a name ending in "/" (made as Work/Notes), existing levels refused whether made
  // directly or along the way, INBOX in any case refusing children, and names the validator
  // refuses, each with its reason.
  RunSteps(*client_,
           {
               {"CREATE Work/Projects/2024", {}, "OK CREATE completed"},
               {"CREATE \"Work/Notes/\"", {}, "OK CREATE completed"},
               {"CREATE Archive", {}, "OK CREATE completed"},
               {"CREATE Work", {}, "NO [ALREADYEXISTS] Mailbox already exists"},
               {"CREATE Work/Projects", {}, "NO [ALREADYEXISTS] Mailbox already exists"},
               {"CREATE INBOX/Sub",
                {},
                "NO [CANNOT] Invalid mailbox name: INBOX has no child mailboxes"},
               {"CREATE inbox/Sub",
                {},
                "NO [CANNOT] Invalid mailbox name: INBOX has no child mailboxes"},
               {"CREATE Work//x",
                {},
                "NO [CANNOT] Invalid mailbox name: folder name cannot have an empty level"},
               {"CREATE Work/../../../../x",
                {},
                "NO [CANNOT] Invalid mailbox name: folder name cannot contain '..'"},
               {"CREATE Work/Cur",
                {},
                "NO [CANNOT] Invalid mailbox name: folder name cannot have a level named Cur"},
               {"CREATE Maildir/Sent",
                {},
                "NO [CANNOT] Invalid mailbox name: folder name cannot begin with 'Maildir/'"},
           });
  // Work was never created by name; it exists only because Work/Projects/2024 made it.
  for (const char* dir : {"Work", "Work/Projects", "Work/Projects/2024", "Work/Notes"}) {
    EXPECT_TRUE(std::filesystem::is_directory(Path(dir))) << dir;
  }
  // The refused INBOX/Sub left no INBOX directory behind.
  EXPECT_FALSE(std::filesystem::exists(Path("INBOX")));
  // Every level made is subscribed.
  EXPECT_THAT(
      client_->Cmd("LSUB \"\" Work*").lines,
      ElementsAre("* LSUB () \"/\" \"Work\"", "* LSUB () \"/\" \"Work/Projects\"",
                  "* LSUB () \"/\" \"Work/Projects/2024\"", "* LSUB () \"/\" \"Work/Notes\""));

  // Archive and Work/Notes have nothing below them, while Work and Work/Projects do.
  const std::string archive = List("\\HasNoChildren", "Archive");
  const std::string work = List("\\HasChildren", "Work");
  const std::string notes = List("\\HasNoChildren", "Work/Notes");
  const std::string projects = List("\\HasChildren", "Work/Projects");
  const std::string year = List("\\HasNoChildren", "Work/Projects/2024");
  // The reference is joined to the pattern: "Work" with "/%" acts as "Work/%". "%" matches within
  // one level and "*" across levels, and "work/%" matches nothing because names other than INBOX
  // are case-sensitive. An empty pattern answers with the delimiter and the root of the reference
  // as a \Noselect line.
  struct Case {
    std::string reference, pattern;
    std::vector<std::string> lines;
  } cases[] = {
      {"", "*", {kInbox, kSent, kDrafts, kTrash, archive, work, notes, projects, year}},
      {"", "%", {kInbox, kSent, kDrafts, kTrash, archive, work}},
      {"", "Work/%", {notes, projects}},
      {"Work/", "%", {notes, projects}},
      {"Work", "/%", {notes, projects}},
      {"Work/", "*", {notes, projects, year}},
      {"", "Work/*", {notes, projects, year}},
      {"", "Work*", {work, notes, projects, year}},
      {"", "Work%", {work}},
      {"", "%/%", {notes, projects}},
      {"", "*/%", {notes, projects, year}},
      {"", "Work/*/2024", {year}},
      {"", "Work/%/2024", {year}},
      {"", "*2024", {year}},
      {"", "work/%", {}},
      {"", "Work/Projects", {projects}},
      {"Work/Projects", "", {"* LIST (\\Noselect) \"/\" \"Work/\""}},
      {"", "", {"* LIST (\\Noselect) \"/\" \"\""}},
  };
  // Both arguments are sent quoted, even when empty, and the lines must come in exactly the order
  // given.
  for (const Case& c : cases) {
    const Response r = client_->Cmd(fmt::format("LIST \"{}\" \"{}\"", c.reference, c.pattern));
    EXPECT_THAT(r.lines, ElementsAreArray(c.lines)) << c.reference << " " << c.pattern;
    EXPECT_EQ(r.tagged, "OK LIST completed");
  }
}

// A folder with folders below it loses its messages on DELETE and stays as
// a name that cannot be selected; when the last folder below it goes, so
// does it. CREATE makes it a folder again.
TEST_F(FoldersTest, DeleteOfAParentLeavesItNoselectWhileItHasChildren) {
  // Makes Work as well, so both levels can receive a message.
  ASSERT_EQ(client_->Cmd("CREATE Work/Projects").tagged, "OK CREATE completed");
  Append("Work", "Subject: parent\r\n\r\nx\r\n");
  Append("Work/Projects", "Subject: child\r\n\r\nx\r\n");
  // After the DELETE, Work keeps its name but shows \Noselect next to \HasChildren.
  const std::string noselect = List("\\Noselect \\HasChildren", "Work");
  const std::string child = List("\\HasNoChildren", "Work/Projects");
  // A \Noselect name acts as missing for SELECT, STATUS and APPEND. A second DELETE is refused
  // because it still has a child, and RENAME onto it is refused because such a name is not free
  // for RENAME.
  RunSteps(*client_,
           {
               {"DELETE Work", {}, "OK DELETE completed"},
               {"LIST \"\" Work*", {noselect, child}, "OK LIST completed"},
               {"SELECT Work", {}, "NO [NONEXISTENT] Mailbox not found"},
               {"STATUS Work (MESSAGES)", {}, "NO [NONEXISTENT] Mailbox not found"},
               {"APPEND Work {1}", {}, "NO [TRYCREATE] Mailbox does not exist"},
               {"DELETE Work", {}, "NO [CANNOT] Mailbox has child mailboxes"},
               {"RENAME Work/Projects Work", {}, "NO [ALREADYEXISTS] Mailbox already exists"},
               {"STATUS Work/Projects (MESSAGES)",
                {"* STATUS \"Work/Projects\" (MESSAGES 1)"},
                "OK STATUS completed"},
           });
  // DELETE removed the parent's message but left the child's.
  EXPECT_THAT(Messages("Work"), ::testing::IsEmpty());
  EXPECT_EQ(Messages("Work/Projects").size(), 1u);

  // Deleting the last child also removes the \Noselect parent left empty above it, so LIST finds
  // nothing.
  RunSteps(*client_, {
                         {"DELETE Work/Projects", {}, "OK DELETE completed"},
                         {"LIST \"\" Work*", {}, "OK LIST completed"},
                     });
  EXPECT_FALSE(std::filesystem::exists(Path("Work")));

  // Made again by CREATE, the \Noselect name is a folder of its own again.
  RunSteps(*client_,
           {
               {"CREATE A/B", {}, "OK CREATE completed"},
               {"DELETE A", {}, "OK DELETE completed"},
               {"LIST \"\" A", {List("\\Noselect \\HasChildren", "A")}, "OK LIST completed"},
               {"CREATE A", {}, "OK CREATE completed"},
               {"LIST \"\" A", {List("\\HasChildren", "A")}, "OK LIST completed"},
               {"STATUS A (MESSAGES)", {"* STATUS \"A\" (MESSAGES 0)"}, "OK STATUS completed"},
               {"DELETE A/B", {}, "OK DELETE completed"},
               {"LIST \"\" A*", {List("\\HasNoChildren", "A")}, "OK LIST completed"},
           });
}

// RENAME of a parent takes the folders below it along, with their messages
// and subscriptions; the levels above the new name are made; a folder
// cannot move below itself, nor away from under a session that has it (or
// a folder below it) selected.
TEST_F(FoldersTest, RenameOfAParentMovesItsChildren) {
  // Three levels, so the rename has to move a whole subtree.
  ASSERT_EQ(client_->Cmd("CREATE Work/Projects/2024").tagged, "OK CREATE completed");
  Append("Work/Projects", "Subject: child\r\n\r\nx\r\n");
  // With a folder below Work selected, renaming Work must be refused.
  ASSERT_EQ(client_->Cmd("SELECT Work/Projects").tagged, "OK [READ-WRITE] SELECT completed");
  // "Work" to "Work/Sub" fails the below-itself check. "Work" to "Work" is refused sooner, as
  // already existing. The successful rename makes Archive and Archive/2023 along the way and
  // subscribes them, and the subtree's subscriptions follow it to the new names.
  RunSteps(*client_,
           {
               {"RENAME Work Other", {}, "NO [CANNOT] The selected mailbox cannot be renamed"},
               {"UNSELECT", {}, "OK UNSELECT completed"},
               {"RENAME Work Work/Sub", {}, "NO [CANNOT] A mailbox cannot be moved below itself"},
               {"RENAME Work Work", {}, "NO [ALREADYEXISTS] Mailbox already exists"},
               {"RENAME Work Archive/2023/Work", {}, "OK RENAME completed"},
               {"LIST \"\" *",
                {kInbox, kSent, kDrafts, kTrash, List("\\HasChildren", "Archive"),
                 List("\\HasChildren", "Archive/2023"), List("\\HasChildren", "Archive/2023/Work"),
                 List("\\HasChildren", "Archive/2023/Work/Projects"),
                 List("\\HasNoChildren", "Archive/2023/Work/Projects/2024")},
                "OK LIST completed"},
               {"LSUB \"\" *",
                {"* LSUB (\\Noinferiors) \"/\" \"INBOX\"", "* LSUB (\\Sent) \"/\" \"Sent\"",
                 "* LSUB (\\Drafts) \"/\" \"Drafts\"", "* LSUB (\\Trash) \"/\" \"Trash\"",
                 "* LSUB () \"/\" \"Archive\"", "* LSUB () \"/\" \"Archive/2023\"",
                 "* LSUB () \"/\" \"Archive/2023/Work\"",
                 "* LSUB () \"/\" \"Archive/2023/Work/Projects\"",
                 "* LSUB () \"/\" \"Archive/2023/Work/Projects/2024\""},
                "OK LSUB completed"},
               {"SELECT Work/Projects", {}, "NO [NONEXISTENT] Mailbox not found"},
           });
  // The old directory is gone, not left empty.
  EXPECT_FALSE(std::filesystem::exists(Path("Work")));
  EXPECT_EQ(Messages("Archive/2023/Work/Projects").size(), 1u);
  // The moved message is still found once the folder is selected under its new name.
  EXPECT_THAT(client_->Cmd("SELECT Archive/2023/Work/Projects").lines,
              ::testing::Contains("* 1 EXISTS"));
}

TEST_F(FoldersTest, ExtendedListAndSpecialUse) {
  // INBOX gets two messages here, which is why STATUS later reports MESSAGES 2 and SIZE 53 (26 +
  // 27).
  Deliver("Subject: one\r\n\r\nBody one\r\n");   // 26 bytes
  Deliver("Subject: two\r\n\r\nBody two!\r\n");  // 27 bytes
  // USE and its attributes are matched without regard to case, so "\\junk" is stored. \Flagged is
  // refused, since it is not a storable use. An unknown parameter and USE without parentheses are
  // both BAD. Gone stays subscribed after its DELETE, and Work and Spam lose their subscriptions.
  RunSteps(
      *client_,
      {
          {"CREATE Work/Projects", {}, "OK CREATE completed"},
          {"CREATE Archive (USE (\\Archive))", {}, "OK CREATE completed"},
          {"CREATE Spam (use (\\junk \\Archive))", {}, "OK CREATE completed"},
          {"CREATE Flagged (USE (\\Flagged))",
           {},
           "NO [USEATTR] Special use \\Flagged is not supported"},
          {"CREATE Odd (USE (\\Bogus))", {}, "NO [USEATTR] Special use \\Bogus is not supported"},
          {"CREATE Odd (COLOUR (red))", {}, "BAD Invalid CREATE"},
          {"CREATE Odd (USE \\Archive)", {}, "BAD Invalid CREATE"},
          {"CREATE Gone", {}, "OK CREATE completed"},
          {"DELETE Gone", {}, "OK DELETE completed"},
          {"UNSUBSCRIBE Work", {}, "OK UNSUBSCRIBE completed"},
          {"UNSUBSCRIBE Spam", {}, "OK UNSUBSCRIBE completed"},
      });
  // The refused CREATEs made no directory, because the uses are checked before any folder is made.
  EXPECT_FALSE(std::filesystem::exists(Path("Flagged")));
  EXPECT_FALSE(std::filesystem::exists(Path("Odd")));
  const std::string archive = List("\\Archive \\HasNoChildren", "Archive");
  // Spam keeps its uses in the order given, with "\\junk" shown as "\\Junk".
  const std::string spam = List("\\Junk \\Archive \\HasNoChildren", "Spam");
  const std::string sub = " \\Subscribed";
  // Most cases end with the plain LIST OK, so that is the default reply.
  struct Case {
    std::string command;
    std::vector<std::string> lines;
    // SUBSCRIBED also lists the deleted Gone, as \NonExistent. With RECURSIVEMATCH, "W%" returns
    // the unsubscribed Work together with CHILDINFO because a child is subscribed. SPECIAL-USE
    // keeps only the folders that have a use, REMOTE changes nothing here, and the STATUS lines
    // follow their LIST lines. RECURSIVEMATCH on its own, and any selection option on LSUB, are
    // BAD.
    std::string tagged = "OK LIST completed";
  } cases[] = {
      {"LIST \"\" %",
       {kInbox, kSent, kDrafts, kTrash, archive, spam, List("\\HasChildren", "Work")}},
      {"LIST (SUBSCRIBED) \"\" *",
       {List("\\Noinferiors \\Subscribed", "INBOX"),
        List("\\Sent \\HasNoChildren \\Subscribed", "Sent"),
        List("\\Drafts \\HasNoChildren \\Subscribed", "Drafts"),
        List("\\Trash \\HasNoChildren \\Subscribed", "Trash"),
        List("\\Archive \\HasNoChildren \\Subscribed", "Archive"),
        List("\\HasNoChildren \\Subscribed", "Work/Projects"),
        List("\\NonExistent \\HasNoChildren \\Subscribed", "Gone")}},
      {"LIST (SUBSCRIBED RECURSIVEMATCH) \"\" \"W%\"",
       {List("\\HasChildren", "Work") + " (\"CHILDINFO\" (\"SUBSCRIBED\"))"}},
      {"LIST (SUBSCRIBED RECURSIVEMATCH) \"\" \"W*\"",
       {List("\\HasNoChildren \\Subscribed", "Work/Projects")}},
      {"LIST (SPECIAL-USE) \"\" *",
       {List("\\Sent \\HasNoChildren", "Sent"), List("\\Drafts \\HasNoChildren", "Drafts"),
        List("\\Trash \\HasNoChildren", "Trash"), archive, spam}},
      {"LIST (SPECIAL-USE RECURSIVEMATCH REMOTE) \"\" \"S%\"",
       {List("\\Sent \\HasNoChildren", "Sent"), spam}},
      {"LIST \"\" (INBOX \"Work/*\" Nothing)", {kInbox, List("\\HasNoChildren", "Work/Projects")}},
      {"LIST \"\" \"Work*\" RETURN (SUBSCRIBED CHILDREN SPECIAL-USE)",
       {List("\\HasChildren", "Work"), List("\\HasNoChildren \\Subscribed", "Work/Projects")}},
      {"LIST (REMOTE) \"\" Archive RETURN ()", {archive}},
      {"LIST \"\" (INBOX Archive) RETURN (STATUS (MESSAGES UNSEEN SIZE))",
       {kInbox, "* STATUS \"INBOX\" (MESSAGES 2 UNSEEN 2 SIZE 53)", archive,
        "* STATUS \"Archive\" (MESSAGES 0 UNSEEN 0 SIZE 0)"}},
      {"LIST (RECURSIVEMATCH) \"\" *", {}, "BAD Invalid LIST"},
      {"LIST (BOGUS) \"\" *", {}, "BAD Invalid LIST"},
      {"LIST \"\" * RETURN (BOGUS)", {}, "BAD Invalid LIST"},
      {"LIST \"\" * RETURN (STATUS (MESSAGES BOGUS))", {}, "BAD Invalid LIST"},
      {"LIST \"\" * RETURN", {}, "BAD Invalid LIST"},
      {"LSUB (SUBSCRIBED) \"\" *", {}, "BAD Invalid LSUB"},
  };
  // Each case is checked on its own, so one mismatch does not hide the rest.
  for (const Case& c : cases) {
    const Response r = client_->Cmd(c.command);
    EXPECT_THAT(r.lines, ElementsAreArray(c.lines)) << c.command;
    EXPECT_EQ(r.tagged, c.tagged) << c.command;
  }
  // A folder that cannot be selected has no STATUS line.
  ASSERT_EQ(client_->Cmd("DELETE Work").tagged, "OK DELETE completed");
  // Work is now \Noselect and gets no STATUS line, while its child still gets one.
  EXPECT_THAT(client_->Cmd("LIST \"\" Work* RETURN (STATUS (MESSAGES))").lines,
              ElementsAre(List("\\Noselect \\HasChildren", "Work"),
                          List("\\HasNoChildren", "Work/Projects"),
                          "* STATUS \"Work/Projects\" (MESSAGES 0)"));
  // The special use goes with its folder.
  RunSteps(*client_, {{"RENAME Archive Old/Archive", {}, "OK RENAME completed"},
                      {"LIST \"\" Old/%",
                       {List("\\Archive \\HasNoChildren", "Old/Archive")},
                       "OK LIST completed"}});
}

// STATUS answers every item asked, in the order asked, for any folder;
// the session's own selection is left as it is.
TEST_F(FoldersTest, StatusOfEveryItem) {
  Deliver("Subject: one\r\n\r\nBody one\r\n");
  ASSERT_EQ(client_->Cmd("CREATE Work/Projects").tagged, "OK CREATE completed");
  // The two messages are 17 and 18 bytes ("Subject: a" plus CRLF CRLF "1" CRLF, and "22" in the
  // second), which gives the SIZE 35 expected below.
  Append("Work/Projects", "Subject: a\r\n\r\n1\r\n");
  Append("Work/Projects", "Subject: b\r\n\r\n22\r\n");
  ASSERT_EQ(client_->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  // Marks INBOX's only message seen, so UNSEEN 0 below shows that the flag was stored.
  ASSERT_EQ(client_->Cmd("STORE 1 +FLAGS.SILENT (\\Seen)").tagged, "OK STORE completed");
  // STATUS asks about another folder while INBOX stays selected.
  const Response r =
      client_->Cmd("STATUS Work/Projects (MESSAGES RECENT UIDNEXT UNSEEN SIZE UIDVALIDITY)");
  ASSERT_EQ(r.tagged, "OK STATUS completed");
  ASSERT_EQ(r.lines.size(), 1u);
  // APPEND numbered the two at once (APPENDUID); the folder's UID list
  // reserved UIDs up to 64 for that, and read again after it left memory
  // (SELECT INBOX) it goes on above the reservation.
  EXPECT_THAT(r.lines[0], ::testing::MatchesRegex(
                              R"(\* STATUS "Work/Projects" \(MESSAGES 2 RECENT 0 UIDNEXT 65 )"
                              R"(UNSEEN 2 SIZE 35 UIDVALIDITY [0-9]+\))"));
  // The FETCH shows INBOX is still selected, with its flag intact, after the STATUS calls.
  RunSteps(*client_, {{"STATUS INBOX (UNSEEN RECENT SIZE)",
                       {"* STATUS \"INBOX\" (UNSEEN 0 RECENT 0 SIZE 26)"},
                       "OK STATUS completed"},
                      {"FETCH 1 FLAGS", {"* 1 FETCH (FLAGS (\\Seen))"}, "OK FETCH completed"}});
}

// SEARCH with RETURN options answers with one ESEARCH line, its numbers
// those the plain SEARCH would list.
TEST_F(FoldersTest, ExtendedSearch) {
  // Six messages m1..m6 take UIDs 1..6.
  for (int i = 1; i <= 6; ++i) Deliver(fmt::format("Subject: m{}\r\n\r\nx\r\n", i));
  ASSERT_EQ(client_->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  // Sequence numbers 1 and 3 are UIDs 1 and 3; UID 1 is expunged later, which leaves UID 3 as the
  // only seen message.
  ASSERT_EQ(client_->Cmd("STORE 1,3 +FLAGS.SILENT (\\Seen)").tagged, "OK STORE completed");
  ASSERT_EQ(client_->Cmd("STORE 6 +FLAGS.SILENT (\\Deleted)").tagged, "OK STORE completed");
  ASSERT_EQ(client_->Cmd("EXPUNGE").tagged, "OK EXPUNGE completed");
  // UIDs 1..5 at sequence numbers 1..5; make them differ.
  ASSERT_EQ(client_->Cmd("STORE 1 +FLAGS.SILENT (\\Deleted)").tagged, "OK STORE completed");
  ASSERT_EQ(client_->Cmd("EXPUNGE").tagged, "OK EXPUNGE completed");
  // Now sequence 1..4 are UIDs 2..5; 2 (UID 3) is seen.
  struct Case {
    std::string command;
    std::string line;  // "" for none
    // The tagged reply, without its tag.
    std::string tagged;
  } cases[] = {
      {"SEARCH RETURN (MIN MAX COUNT ALL) ALL", "* ESEARCH (TAG \"e\") MIN 1 MAX 4 COUNT 4 ALL 1:4",
       "OK SEARCH completed"},
      {"SEARCH RETURN (ALL COUNT MAX MIN) ALL", "* ESEARCH (TAG \"e\") MIN 1 MAX 4 COUNT 4 ALL 1:4",
       "OK SEARCH completed"},
      {"UID SEARCH RETURN (MIN MAX COUNT ALL) UNSEEN",
       "* ESEARCH (TAG \"e\") UID MIN 2 MAX 5 COUNT 3 ALL 2,4:5", "OK SEARCH completed"},
      {"SEARCH RETURN () UNSEEN", "* ESEARCH (TAG \"e\") ALL 1,3:4", "OK SEARCH completed"},
      {"UID SEARCH RETURN () 3:4", "* ESEARCH (TAG \"e\") UID ALL 4:5", "OK SEARCH completed"},
      {"search return (count) SEEN", "* ESEARCH (TAG \"e\") COUNT 1", "OK SEARCH completed"},
      {"SEARCH RETURN (COUNT MIN MAX ALL) SUBJECT nothing", "* ESEARCH (TAG \"e\") COUNT 0",
       "OK SEARCH completed"},
      {"UID SEARCH RETURN (MIN) SUBJECT nothing", "* ESEARCH (TAG \"e\") UID",
       "OK SEARCH completed"},
      {"SEARCH RETURN (MAX) CHARSET UTF-8 SUBJECT m3", "* ESEARCH (TAG \"e\") MAX 2",
       "OK SEARCH completed"},
      {"SEARCH UNSEEN", "* SEARCH 1 3 4", "OK SEARCH completed"},
      {"SEARCH RETURN (SAVE) ALL", "", "BAD Invalid SEARCH: unknown RETURN option SAVE"},
      {"SEARCH RETURN ALL", "", "BAD Invalid SEARCH: invalid RETURN options"},
      {"SEARCH RETURN (COUNT)", "", "BAD Invalid SEARCH: invalid RETURN options"},
  };
  for (const Case& c : cases) {
    // Sent with its own tag "e" so that the ESEARCH line's TAG can be checked.
    client_->Write("e " + c.command + "\r\n");
    const Response r = client_->ReadUntil("e");
    // Each case expects either no untagged line or exactly one.
    EXPECT_THAT(r.lines, ElementsAreArray(c.line.empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{c.line}))
        << c.command;
    EXPECT_EQ(r.tagged, c.tagged) << c.command;
  }
}

}  // namespace
}  // namespace imap
