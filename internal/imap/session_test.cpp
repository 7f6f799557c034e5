// The session over real TLS connections: every command's answers as a
// table over one mailbox, the state rules, logins, literals, IDLE, APPEND
// and EXPUNGE, UIDs and flags across sessions, and hostile input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/log_for_test.h"
#include "internal/imap/fixture_for_test.h"
#include "internal/maildir/faults_for_test.h"
#include "internal/maildir/names.h"

namespace imap {
namespace {

using testing::Client;
using ::testing::ElementsAre;
using testing::IMAPTest;
using ::testing::IsEmpty;
using testing::Response;
using ::testing::StartsWith;

// First message: its From header holds a quoted display name with a comma in it and a second bare
// address, and one header is folded onto a line starting with spaces. ENVELOPE must split the
// addresses only outside the quotes, and HEADER.FIELDS.NOT must keep the fold with its header. The
// whole message is 152 bytes, and its body after the blank line is 10.
const std::string kMessage1 =
    "From: \"Doe, Jane\" <jane@example.org>, bob@example.net\r\n"
    "Subject: Hello there\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    "X-Fold: a\r\n"
    "  continued\r\n"
    "\r\n"
    "Body one\r\n";
const std::string kMessage2 =
    "From: Carol <carol@example.com>\r\n"
    "Subject: Second\r\n"
    "\r\n"
    "Body two\r\n";
// Third message, 22 bytes with no CRLF at all. With no blank line, the whole message counts as
// header: BODY[HEADER] returns the 22 bytes with nothing added, and BODY[TEXT] is an empty {0}
// literal.
const std::string kMessage3 = "Subject: no blank line";

// Each test starts with a server holding three delivered INBOX messages and an empty Junk folder,
// and a session helper to look at the maildir files STORE renames.
class SessionTest : public IMAPTest {
 protected:
  // The base fixture's SetUp must run before Deliver and Path can be used. The messages are
  // delivered before Start, so the server's first listing already sees all three. Junk is made as
  // a bare directory so that LIST and LSUB have a fifth folder to report.
  void SetUp() override {
    IMAPTest::SetUp();
    names_ = {Deliver(kMessage1), Deliver(kMessage2), Deliver(kMessage3)};
    std::filesystem::create_directories(Path("Junk"));
    Start();
  }
  // The names in cur and new, for checking where STORE put files.
  std::set<std::string> Cur() { return maildir::testing::TempTree::Names(Path("cur")); }
  // Both sets compare whole file names. A message gains its ":2,<letters>" suffix in cur once it
  // has flags, or once STORE has touched it; untouched deliveries stay in new under their
  // delivered name.
  std::set<std::string> New() { return maildir::testing::TempTree::Names(Path("new")); }

  // The delivered file names in delivery order, so names_[i] is sequence number i+1 while the
  // default UID list is in effect. Tests append ":2," and flag letters to them to predict what
  // STORE leaves on disk.
  std::vector<std::string> names_;
};

// One command of a scripted exchange: the command text without a tag, the untagged lines expected
// in order, and the tagged answer with its tag removed.
struct Step {
  std::string command;
  std::vector<std::string> lines;
  std::string tagged;
};

// Sends each step on the same client, in order, so later steps see the effects of earlier ones (a
// \Seen set by one FETCH shows in the next). EXPECT is used rather than ASSERT so every step runs,
// and each failure is reported with its command. The validity defaults to 0, which matters only to
// lines holding "{v}".
void RunSteps(Client& client, const std::vector<Step>& steps, uint32_t validity = 0) {
  for (const Step& step : steps) {
    const Response r = client.Cmd(step.command);
    std::vector<std::string> want;
    for (std::string line : step.lines) {
      // Only the first "{v}" in a line is replaced; the 3 is the length of "{v}". For example,
      // with validity 777, "(UIDVALIDITY {v} UNSEEN 1" becomes "(UIDVALIDITY 777 UNSEEN 1".
      const size_t at = line.find("{v}");
      if (at != std::string::npos) line.replace(at, 3, std::to_string(validity));
      want.push_back(line);
    }
    EXPECT_EQ(r.lines, want) << step.command;
    EXPECT_EQ(r.tagged, step.tagged) << step.command;
  }
}

// Reads the UIDVALIDITY value out of a SELECT or EXAMINE answer. The offset 18 is the length of "*
// OK [UIDVALIDITY ", and stoul stops at the "]". For "* OK [UIDVALIDITY 777] UIDs valid" it
// returns 777. It returns 0 when no such line exists, and callers assert that the result is not 0.
uint32_t SelectValidity(const Response& r) {
  for (const std::string& line : r.lines) {
    if (line.starts_with("* OK [UIDVALIDITY ")) return std::stoul(line.substr(18));
  }
  return 0;
}

// The main table runs over one read-write INBOX selection. Its steps build on each other: FETCH
// BODY[] marks message 2 \Seen, STORE sets flags that the SEARCH steps then count, and STATUS runs
// while INBOX is still selected.
TEST_F(SessionTest, CommandsOfASelectedSession) {
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  // SELECT must answer FLAGS, PERMANENTFLAGS, UIDVALIDITY, UIDNEXT, EXISTS and RECENT in exactly
  // this order. UIDNEXT is 4 because the three deliveries took UIDs 1 to 3, and all three are
  // recent because they still sit in new.
  const Response selected = client->Cmd("SELECT inbox");
  const uint32_t v = SelectValidity(selected);
  ASSERT_NE(v, 0u);
  EXPECT_THAT(selected.lines,
              ElementsAre("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)",
                          "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] "
                          "Flags permitted",
                          fmt::format("* OK [UIDVALIDITY {}] UIDs valid", v),
                          "* OK [UIDNEXT 4] Predicted next UID", "* 3 EXISTS", "* 3 RECENT"));
  EXPECT_EQ(selected.tagged, "OK [READ-WRITE] SELECT completed");

  // Points in the table worth tracing. "FETCH 5" past the end and "UID FETCH 99" give OK with no
  // lines, "1:100000" is clipped to 3, and "2,2" answers once. BODY.PEEK[]<6.5> returns bytes 6 to
  // 10 of message 2 and labels the result <6>. BODY[] without PEEK reports the new \Seen after the
  // literal. STATUS SIZE 236 is 152+62+22. Its UNSEEN 1 is message 3, because its "\seen" in lower
  // case was not stored as \Seen. A keyword store answers the grown FLAGS and PERMANENTFLAGS lines
  // before its FETCH. Verbs are matched without regard to case.
  RunSteps(
      *client,
      {
          {"CAPABILITY",
           {"* CAPABILITY IMAP4rev1 ID AUTH=PLAIN AUTH=LOGIN SASL-IR ENABLE CHILDREN "
            "LIST-EXTENDED LIST-STATUS NAMESPACE CREATE-SPECIAL-USE STATUS=SIZE MULTIAPPEND IDLE "
            "ESEARCH UIDPLUS MOVE UNSELECT LITERAL+ SPECIAL-USE"},
           "OK CAPABILITY completed"},
          {"NOOP", {}, "OK NOOP completed"},
          {"FETCH 1:* FLAGS",
           {"* 1 FETCH (FLAGS ())", "* 2 FETCH (FLAGS ())", "* 3 FETCH (FLAGS ())"},
           "OK FETCH completed"},
          {"FETCH 1:100000 UID",
           {"* 1 FETCH (UID 1)", "* 2 FETCH (UID 2)", "* 3 FETCH (UID 3)"},
           "OK FETCH completed"},
          {"FETCH 5 FLAGS", {}, "OK FETCH completed"},
          {"FETCH 2,2 UID", {"* 2 FETCH (UID 2)"}, "OK FETCH completed"},
          {"FETCH 1", {}, "BAD Invalid FETCH"},
          {"FETCH 1 BODYSTRUCTURE",
           {"* 1 FETCH (BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL "
            "\"7BIT\" 10 1 NIL NIL NIL NIL))"},
           "OK FETCH completed"},
          {"FETCH 2 (UID RFC822.SIZE FLAGS BODY.PEEK[HEADER.FIELDS (From Subject)])",
           {"* 2 FETCH (UID 2 RFC822.SIZE 62 FLAGS () BODY[HEADER.FIELDS (FROM SUBJECT)] {52}\r\n"
            "From: Carol <carol@example.com>\r\nSubject: Second\r\n\r\n)"},
           "OK FETCH completed"},
          {"FETCH 1 BODY.PEEK[HEADER.FIELDS.NOT (From Subject Date)]",
           {"* 1 FETCH (BODY[HEADER.FIELDS.NOT (FROM SUBJECT DATE)] {26}\r\n"
            "X-Fold: a\r\n  continued\r\n\r\n)"},
           "OK FETCH completed"},
          {"FETCH 2 BODY.PEEK[]",
           {"* 2 FETCH (BODY[] {62}\r\n" + kMessage2 + ")"},
           "OK FETCH completed"},
          {"FETCH 2 BODY[]",
           {"* 2 FETCH (BODY[] {62}\r\n" + kMessage2 + " FLAGS (\\Seen))"},
           "OK FETCH completed"},
          {"FETCH 2 RFC822",
           {"* 2 FETCH (RFC822 {62}\r\n" + kMessage2 + ")"},
           "OK FETCH completed"},
          {"FETCH 2 RFC822.HEADER",
           {"* 2 FETCH (RFC822.HEADER {52}\r\n" + kMessage2.substr(0, 52) + ")"},
           "OK FETCH completed"},
          {"FETCH 2 BODY.PEEK[]<6.5>",
           {"* 2 FETCH (BODY[]<6> {5}\r\nCarol)"},
           "OK FETCH completed"},
          {"FETCH 2 BODY[TEXT]",
           {"* 2 FETCH (BODY[TEXT] {10}\r\nBody two\r\n)"},
           "OK FETCH completed"},
          {"FETCH 3 BODY.PEEK[TEXT]", {"* 3 FETCH (BODY[TEXT] {0}\r\n)"}, "OK FETCH completed"},
          {"FETCH 3 BODY.PEEK[HEADER]",
           {"* 3 FETCH (BODY[HEADER] {22}\r\nSubject: no blank line)"},
           "OK FETCH completed"},
          {"FETCH 2 (BODY[HEADER] BODY[TEXT])",
           {"* 2 FETCH (BODY[HEADER] {52}\r\n" + kMessage2.substr(0, 52) +
            " BODY[TEXT] {10}\r\nBody two\r\n)"},
           "OK FETCH completed"},
          {"FETCH 1 ENVELOPE",
           {"* 1 FETCH (ENVELOPE (\"Mon, 14 Dec 2026 10:00:00 +0000\" \"Hello there\" "
            "((\"Doe, Jane\" NIL \"jane\" \"example.org\")(NIL NIL \"bob\" \"example.net\")) "
            "((\"Doe, Jane\" NIL \"jane\" \"example.org\")(NIL NIL \"bob\" \"example.net\")) "
            "((\"Doe, Jane\" NIL \"jane\" \"example.org\")(NIL NIL \"bob\" \"example.net\")) "
            "NIL NIL NIL NIL NIL))"},
           "OK FETCH completed"},
          {"UID FETCH 2 FLAGS", {"* 2 FETCH (FLAGS (\\Seen) UID 2)"}, "OK FETCH completed"},
          {"UID FETCH 99 FLAGS", {}, "OK FETCH completed"},
          {"UID FETCH 3:* UID", {"* 3 FETCH (UID 3)"}, "OK FETCH completed"},
          {"UID FETCH x FLAGS", {}, "BAD Invalid UID set"},
          {"UID COPY 1 Nowhere", {}, "NO [TRYCREATE] Mailbox does not exist"},
          {"STORE 2 +FLAGS (\\Seen)", {"* 2 FETCH (FLAGS (\\Seen))"}, "OK STORE completed"},
          {"STORE 1 FLAGS (\\Seen \\Flagged)",
           {"* 1 FETCH (FLAGS (\\Seen \\Flagged))"},
           "OK STORE completed"},
          {"STORE 1 -FLAGS.SILENT (\\Flagged)", {}, "OK STORE completed"},
          // A keyword gets the folder's first letter, and the folder's flag
          // lists grow by it; a system flag in another case stays the
          // session's own.
          {"STORE 3 +FLAGS (\\seen $Junk)",
           {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Junk)",
            "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Junk \\*)] "
            "Flags permitted",
            "* 3 FETCH (FLAGS ($Junk))"},
           "OK STORE completed"},
          {"UID STORE 2 +FLAGS (\\Seen)",
           {"* 2 FETCH (FLAGS (\\Seen) UID 2)"},
           "OK STORE completed"},
          {"STORE 3", {}, "OK STORE completed"},
          {"FETCH 1:3 FLAGS",
           {"* 1 FETCH (FLAGS (\\Seen))", "* 2 FETCH (FLAGS (\\Seen))",
            "* 3 FETCH (FLAGS ($Junk))"},
           "OK FETCH completed"},
          {"SEARCH UNSEEN", {"* SEARCH 3"}, "OK SEARCH completed"},
          {"SEARCH SEEN", {"* SEARCH 1 2"}, "OK SEARCH completed"},
          {"SEARCH ALL", {"* SEARCH 1 2 3"}, "OK SEARCH completed"},
          {"SEARCH FROM \"doe, JANE\"", {"* SEARCH 1"}, "OK SEARCH completed"},
          {"SEARCH FROM carol SUBJECT second", {"* SEARCH 2"}, "OK SEARCH completed"},
          {"SEARCH SUBJECT nothing-like-this", {"* SEARCH"}, "OK SEARCH completed"},
          {"UID SEARCH 2:3 SEEN", {"* SEARCH 2"}, "OK SEARCH completed"},
          {"UID SEARCH 50:60 SEEN", {"* SEARCH"}, "OK SEARCH completed"},
          {"UID SEARCH UNSEEN", {"* SEARCH 3"}, "OK SEARCH completed"},
          {"SEARCH UID 3:* UNSEEN", {"* SEARCH 3"}, "OK SEARCH completed"},
          {"UID SEARCH UID 2:* NOT SEEN", {"* SEARCH 3"}, "OK SEARCH completed"},
          {"SEARCH NOT SEEN", {"* SEARCH 3"}, "OK SEARCH completed"},
          {"SEARCH OR UNSEEN FROM carol", {"* SEARCH 2 3"}, "OK SEARCH completed"},
          {"SEARCH NOT (SEEN FROM carol)", {"* SEARCH 1 3"}, "OK SEARCH completed"},
          {"SEARCH CHARSET UTF-8 SUBJECT hello", {"* SEARCH 1"}, "OK SEARCH completed"},
          {"STATUS INBOX (MESSAGES)", {"* STATUS \"INBOX\" (MESSAGES 3)"}, "OK STATUS completed"},
          {"STATUS INBOX (UIDVALIDITY unseen RECENT UIDNEXT MESSAGES SIZE)",
           {"* STATUS \"INBOX\" (UIDVALIDITY {v} UNSEEN 1 RECENT 0 UIDNEXT 4 MESSAGES 3 SIZE 236)"},
           "OK STATUS completed"},
          {"STATUS INBOX ()", {}, "BAD Invalid STATUS"},
          {"STATUS INBOX (MESSAGES HIGHESTMODSEQ)", {}, "BAD Invalid STATUS"},
          {"STATUS INBOX", {}, "BAD Invalid STATUS"},
          {"LIST \"\" *",
           {"* LIST (\\Noinferiors) \"/\" \"INBOX\"",
            "* LIST (\\Sent \\HasNoChildren) \"/\" \"Sent\"",
            "* LIST (\\Drafts \\HasNoChildren) \"/\" \"Drafts\"",
            "* LIST (\\Trash \\HasNoChildren) \"/\" \"Trash\"",
            "* LIST (\\HasNoChildren) \"/\" \"Junk\""},
           "OK LIST completed"},
          {"LOGIN alice x", {}, "NO Already authenticated"},
          {"AUTHENTICATE PLAIN", {}, "NO Already authenticated"},
          {"XYZZY", {}, "BAD Unknown command: XYZZY"},
          {"fetch 1 uid", {"* 1 FETCH (UID 1)"}, "OK FETCH completed"},
      },
      v);
  // STATUS on a folder that does not exist answers NO with no untagged lines. The check that
  // follows shows that looking a name up never creates its directory, even for a name with a space
  // in it.
  const Response other = client->Cmd("STATUS \"Nowhere Else\" (UIDNEXT)");
  EXPECT_THAT(other.lines, IsEmpty());
  EXPECT_EQ(other.tagged, "NO [NONEXISTENT] Mailbox not found");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/example.test/alice/Nowhere Else"));
}

// STORE moves a message from new to cur, and the flags are kept as letters after ":2,". Each test
// below reads the directory to see where the file went.
TEST_F(SessionTest, StoreKeepsFlagsInFileNames) {
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(client->Cmd("STORE 2 +FLAGS (\\Seen)").tagged, "OK STORE completed");
  EXPECT_EQ(client->Cmd("STORE 1 FLAGS (\\Seen \\Flagged)").tagged, "OK STORE completed");
  // The letters are written in ASCII order, F before S, whatever order the command listed the
  // flags in. Message 3 was never stored to, so it keeps its delivered name in new.
  EXPECT_EQ(Cur(), (std::set<std::string>{names_[0] + ":2,FS", names_[1] + ":2,S"}));
  EXPECT_EQ(New(), (std::set<std::string>{names_[2]}));
  // Removing every flag keeps an empty info suffix in cur.
  EXPECT_EQ(client->Cmd("STORE 1 FLAGS ()").tagged, "OK STORE completed");
  // Replacing the flags with an empty list renames the file to end in ":2," with nothing after it;
  // it does not move back to new.
  EXPECT_EQ(Cur(), (std::set<std::string>{names_[0] + ":2,", names_[1] + ":2,S"}));

  // Another folder's messages are renamed in their own directory.
  std::istringstream in(kMessage2);
  // DeliverToFolder gives back the new file's name; the assertion makes sure it was delivered
  // before that name is dereferenced.
  auto junk = store_.DeliverToFolder(testing::kDomain, testing::kUser, "Junk", in);
  ASSERT_TRUE(junk);
  EXPECT_EQ(client->Cmd("SELECT Junk").tagged, "OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(client->Cmd("STORE 1 +FLAGS (\\Seen \\Answered)").tagged, "OK STORE completed");
  // Answered is written as R, and R sorts before S, so the file ends ":2,RS". FETCH, in contrast,
  // lists the flags as \Seen \Answered, so the on-disk order and the order in answers are
  // separate.
  EXPECT_EQ(maildir::testing::TempTree::Names(Path("Junk")),
            (std::set<std::string>{*junk + ":2,RS"}));
  EXPECT_THAT(client->Cmd("FETCH 1 (FLAGS UID)").lines,
              ElementsAre("* 1 FETCH (FLAGS (\\Seen \\Answered) UID 1)"));
}

// Checks that UIDVALIDITY, UIDs and stored flags survive LOGOUT and a new login, including a
// message delivered while no session was open.
TEST_F(SessionTest, UIDsAndFlagsLastAcrossSessions) {
  uint32_t validity;
  {
    auto first = LoggedIn();
    const Response selected = first->Cmd("SELECT INBOX");
    validity = SelectValidity(selected);
    EXPECT_EQ(first->Cmd("STORE 2 +FLAGS (\\Seen \\Deleted)").tagged, "OK STORE completed");
    EXPECT_EQ(first->Cmd("LOGOUT").tagged, "OK LOGOUT completed");
  }
  // Delivered between the two sessions, this message takes UID 4, which is why the second session
  // reports UIDNEXT 5 both from STATUS and from SELECT.
  Deliver("Subject: four\r\n\r\nfour\r\n");
  auto second = LoggedIn();
  const Response status = second->Cmd("STATUS INBOX (UIDNEXT UIDVALIDITY)");
  EXPECT_THAT(status.lines,
              ElementsAre(fmt::format("* STATUS \"INBOX\" (UIDNEXT 5 UIDVALIDITY {})", validity)));
  const Response selected = second->Cmd("SELECT INBOX");
  EXPECT_EQ(SelectValidity(selected), validity);
  EXPECT_THAT(selected.lines, ::testing::Contains("* OK [UIDNEXT 5] Predicted next UID"));
  EXPECT_THAT(
      second->Cmd("FETCH 1:* (FLAGS UID)").lines,
      ElementsAre("* 1 FETCH (FLAGS () UID 1)", "* 2 FETCH (FLAGS (\\Seen \\Deleted) UID 2)",
                  "* 3 FETCH (FLAGS () UID 3)", "* 4 FETCH (FLAGS () UID 4)"));
  // Taking \Seen away leaves \Deleted on message 2, and that is what the following EXPUNGE acts
  // on.
  EXPECT_EQ(second->Cmd("STORE 2 -FLAGS (\\Seen)").tagged, "OK STORE completed");
  EXPECT_THAT(second->Cmd("UID FETCH 2 FLAGS").lines,
              ElementsAre("* 2 FETCH (FLAGS (\\Deleted) UID 2)"));
  // Marked deleted in the first session, expunged in the second.
  const Response expunged = second->Cmd("EXPUNGE");
  // After message 2 is expunged the sequence numbers close up, so sequence 2 is now UID 3 and
  // sequence 3 is UID 4. The UIDs themselves never move.
  EXPECT_THAT(expunged.lines, ElementsAre("* 2 EXPUNGE"));
  EXPECT_THAT(second->Cmd("FETCH 1:* UID").lines,
              ElementsAre("* 1 FETCH (UID 1)", "* 2 FETCH (UID 3)", "* 3 FETCH (UID 4)"));

  // EXAMINE twice gives the same UIDs, and agrees with SELECT.
  for (int i = 0; i < 2; ++i) {
    // Each pass opens a fresh connection so that EXAMINE lists the mailbox from scratch; both
    // passes must give the validity and UIDs that SELECT gave.
    auto other = LoggedIn();
    const Response examined = other->Cmd("EXAMINE INBOX");
    EXPECT_EQ(examined.tagged, "OK [READ-ONLY] EXAMINE completed");
    EXPECT_EQ(SelectValidity(examined), validity);
    EXPECT_THAT(other->Cmd("UID FETCH 1:* UID").lines,
                ElementsAre("* 1 FETCH (UID 1)", "* 2 FETCH (UID 3)", "* 3 FETCH (UID 4)"));
  }
}

// The uidlist is written before any session opens the folder, so the server takes its UIDs from it
// instead of numbering the files itself.
TEST_F(SessionTest, SequenceNumbersFollowUIDs) {
  // A list that numbered the messages against their arrival order (a slow
  // APPEND finishing after a later delivery does that).
  const std::string list = root_ + "/example.test/alice/INBOX/dovecot-uidlist";
  // The uidlist sits in an INBOX directory under the user's folder root; the directory may not
  // exist yet, so it is created first.
  std::filesystem::create_directories(root_ + "/example.test/alice/INBOX");
  // The first line's middle field becomes the folder's UIDVALIDITY (777, as checked below). The
  // file lines give UID 9 to the first delivery, 7 to the second and 8 to the third.
  std::ofstream(list) << "1 777 10\n9 " << names_[0] << "\n7 " << names_[1] << "\n8 " << names_[2]
                      << "\n";
  auto client = LoggedIn();
  const Response selected = client->Cmd("SELECT INBOX");
  EXPECT_EQ(SelectValidity(selected), 777u);
  // Sequence numbers follow ascending UID and not delivery order: sequence 1 is UID 7 (the second
  // message), sequence 2 is UID 8 (the third), and sequence 3 is UID 9 (the first).
  EXPECT_THAT(client->Cmd("FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])").lines,
              ElementsAre("* 1 FETCH (UID 7 BODY[HEADER.FIELDS (SUBJECT)] {19}\r\n"
                          "Subject: Second\r\n\r\n)",
                          "* 2 FETCH (UID 8 BODY[HEADER.FIELDS (SUBJECT)] {24}\r\n"
                          "Subject: no blank line\r\n)",
                          "* 3 FETCH (UID 9 BODY[HEADER.FIELDS (SUBJECT)] {24}\r\n"
                          "Subject: Hello there\r\n\r\n)"));
  // UIDs 8 and 9 map back to sequence numbers 2 and 3 under the same ordering.
  EXPECT_THAT(client->Cmd("UID FETCH 8:9 UID").lines,
              ElementsAre("* 2 FETCH (UID 8)", "* 3 FETCH (UID 9)"));
}

// B's STORE renames message 1's file into cur. Session A must still know it as UID 1, and not as a
// new message, when it next lists the folder.
TEST_F(SessionTest, AnotherSessionsRenameIsTheSameMessage) {
  auto a = LoggedIn();
  auto b = LoggedIn();
  ASSERT_EQ(a->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(b->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(b->Cmd("STORE 1 +FLAGS (\\Flagged)").tagged, "OK STORE completed");
  // Delivered after both SELECTs, so each session first learns of it from its next command.
  Deliver("Subject: late\r\n\r\nx\r\n");
  // A sees the renamed file as message 1 still, and the new one announced.
  const Response r = a->Cmd("FETCH 1:* (FLAGS UID)");
  // The EXISTS news comes before the FETCH lines, so A numbers the new message 4 before it is
  // fetched. Message 1 shows the \Flagged that B stored.
  EXPECT_THAT(r.lines, ElementsAre("* 4 EXISTS", "* 1 FETCH (FLAGS (\\Flagged) UID 1)",
                                   "* 2 FETCH (FLAGS () UID 2)", "* 3 FETCH (FLAGS () UID 3)",
                                   "* 4 FETCH (FLAGS () UID 4)"));
  // B learns of the new message on NOOP, and gives it the same UID 4 that A saw.
  EXPECT_THAT(b->Cmd("NOOP").lines, ElementsAre("* 4 EXISTS"));
  EXPECT_THAT(b->Cmd("UID FETCH 4 UID").lines, ElementsAre("* 4 FETCH (UID 4)"));
}

// Before any login, the state checks are tried command by command. Their order shows in the
// answers: FETCH and EXPUNGE report that no mailbox is selected rather than the missing login, a
// UID FETCH or UID STORE is refused for its set first, and CLOSE with nothing selected answers OK.
TEST_F(SessionTest, StateRulesBeforeLogin) {
  auto client = Connect();
  RunSteps(*client,
           {
               {"SELECT INBOX", {}, "NO Not authenticated"},
               {"LIST \"\" *", {}, "NO Not authenticated"},
               {"APPEND INBOX {3}", {}, "NO Not authenticated"},
               {"IDLE", {}, "NO Not authenticated"},
               {"FETCH 1 FLAGS", {}, "NO No mailbox selected"},
               {"EXPUNGE", {}, "NO No mailbox selected"},
               {"UID FETCH 1:* FLAGS", {}, "BAD Invalid UID set"},
               {"UID STORE 1 +FLAGS (\\Seen)", {}, "BAD Invalid UID set"},
               {"UID SEARCH ALL", {}, "NO No mailbox selected"},
               {"CLOSE", {}, "OK CLOSE completed"},
               {"LOGIN alice", {}, "BAD Invalid LOGIN format"},
               {"LOGIN alice b c", {}, "BAD Invalid LOGIN format"},
               {"LOGIN alice \"unterminated", {}, "BAD Invalid LOGIN format"},
               {"LOGIN alice wrong", {}, "NO [AUTHENTICATIONFAILED] LOGIN failed"},
               {"LOGIN nobody@example.test x", {}, "NO [AUTHENTICATIONFAILED] LOGIN failed"},
           });
  // A lone tag, and an empty line, which gets no answer at all.
  client->Write("\r\nlonely\r\n");
  // The empty line gets no answer, so the first line read back is the answer to the lone tag.
  EXPECT_EQ(client->ReadLine(), "lonely BAD Invalid command");
  // The user name is given in mixed case with a trailing space inside the quotes, and the login
  // still succeeds, so the name is matched after changing its case and dropping that space.
  EXPECT_EQ(client->Cmd("LOGIN \"ALICE@Example.Test \" \"correct horse battery\"").tagged,
            "OK LOGIN completed");
  // After login, IDLE and UID SEARCH are refused for having no selection rather than for the
  // login.
  RunSteps(*client, {{"IDLE", {}, "NO No mailbox selected"},
                     {"UID SEARCH ALL", {}, "NO No mailbox selected"}});
}

// What the operator reads: a line per login and logout, and one per
// refused command naming its tag and verb but none of its arguments.
TEST_F(SessionTest, LogsLoginsRefusalsAndLogouts) {
  // The sink is created before the connection, so it captures every line this session writes to
  // the log.
  base::testutil::RecordingLogSink logs;
  auto client = Connect();
  EXPECT_EQ(client->Cmd("SELECT \"before login\"").tagged, "NO Not authenticated");
  EXPECT_EQ(client->Cmd("LOGIN alice@example.test \"correct horse battery\"").tagged,
            "OK LOGIN completed");
  EXPECT_EQ(client->Cmd("SELECT \"private plans\"").tagged,
            "NO [NONEXISTENT] Mailbox not found");
  // The unknown verb's argument carries the word "private" that the loop at the end looks for; the
  // verb is logged only as "(unknown)".
  EXPECT_EQ(client->Cmd("XYZZY private-argument").tagged.substr(0, 3), "BAD");
  EXPECT_EQ(client->Cmd("SELECT INBOX").tagged.substr(0, 2), "OK");
  // A 40-character tag; the log keeps only 32 of its characters, as the expected refusal line
  // shows.
  const std::string longTag(40, 'x');
  // Written by hand, because Cmd chooses its own tags; STATUS without parentheses around its items
  // is refused with BAD.
  client->Write(longTag + " STATUS INBOX MESSAGES\r\n");
  EXPECT_THAT(client->ReadUntil(longTag).tagged, StartsWith("BAD"));
  EXPECT_EQ(client->Cmd("LOGOUT").tagged, "OK LOGOUT completed");
  // LOGOUT closes the connection, and this happens before the log is read, so the logout line with
  // its byte counts is already written.
  ASSERT_TRUE(client->Closed());

  // Cmd numbers its tags t1, t2 and so on: t1 is the SELECT before login, t2 the LOGIN, t3 and t4
  // the two refusals, and t5 the accepted SELECT, which is not logged.
  const std::vector<std::string> lines = logs.Lines();
  std::vector<std::string> imapLines;
  for (const std::string& line : lines) {
    // The server's own start line may land here too; it is not a session's.
    if (line.starts_with("[imap] ") && !line.starts_with("[imap] IMAP server listening")) {
      imapLines.push_back(line);
    }
  }
  // The six lines are: the refusal of t1, the login, the refusals of t3 and t4, the refusal of the
  // long tag, and the logout. The full log text is printed if the count is wrong.
  ASSERT_EQ(imapLines.size(), 6u) << logs.Text();
  EXPECT_EQ(imapLines[0], "[imap] refused \"t1\" SELECT from 127.0.0.1 user=-: NO");
  EXPECT_THAT(imapLines[1], ::testing::MatchesRegex(
                                R"(\[imap\] login "alice@example\.test" from 127\.0\.0\.1 tls=TLSv1\.[23])"));
  EXPECT_EQ(imapLines[2],
            "[imap] refused \"t3\" SELECT from 127.0.0.1 user=\"alice@example.test\": NO");
  EXPECT_EQ(imapLines[3],
            "[imap] refused \"t4\" (unknown) from 127.0.0.1 user=\"alice@example.test\": BAD");
  EXPECT_EQ(imapLines[4], "[imap] refused \"" + std::string(32, 'x') +
                              "\" STATUS from 127.0.0.1 user=\"alice@example.test\": BAD");
  EXPECT_THAT(imapLines[5],
              ::testing::MatchesRegex(R"(\[imap\] logout "alice@example\.test" from 127\.0\.0\.1 )"
                                      R"(after [0-9]+s in=[1-9][0-9]* out=[1-9][0-9]*)"));
  // No logged line may carry a command's arguments, the private mailbox names or any part of the
  // password.
  for (const std::string& line : imapLines) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("private")));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("horse")));
  }
}

TEST_F(SessionTest, AuthenticatePlain) {
  // A base64 initial response that the server accepts for the test user. The cases below use it
  // whole, with its last character cut off, and as a continuation.
  const std::string good = "AGFsaWNlQGV4YW1wbGUudGVzdABjb3JyZWN0IGhvcnNlIGJhdHRlcnk=";
  struct Case {
    std::string command;
    std::string continuation;  // sent after "+ ", when not empty
    std::string tagged;
  } cases[] = {
      {"AUTHENTICATE PLAIN " + good, "", "OK AUTHENTICATE succeeded"},
      // Padding left off.
      {"authenticate plain " + good.substr(0, good.size() - 1), "", "OK AUTHENTICATE succeeded"},
      {"AUTHENTICATE PLAIN", good, "OK AUTHENTICATE succeeded"},
      {"AUTHENTICATE PLAIN", "*", "NO Authentication cancelled"},
      {"AUTHENTICATE PLAIN", std::string(70000, 'A'), "BAD Authentication line too long"},
      {"AUTHENTICATE PLAIN", "!!!!", "NO Invalid base64"},
      {"AUTHENTICATE PLAIN YWxpY2U=", "", "NO Invalid authentication format"},
      {"AUTHENTICATE PLAIN AGFsaWNlQGV4YW1wbGUudGVzdAB3cm9uZw==", "", "NO Authentication failed"},
      {"AUTHENTICATE CRAM-MD5", "", "NO Unsupported mechanism"},
  };
  // Each case gets its own connection. A success would otherwise leave the next case
  // authenticated, and it would be answered "Already authenticated".
  for (const Case& c : cases) {
    auto client = Connect();
    if (c.continuation.empty()) {
      EXPECT_EQ(client->Cmd(c.command).tagged, c.tagged) << c.command;
      continue;
    }
    // The tag is written by hand because the exchange has a continuation in the middle. The
    // server's "+ " carries an empty challenge, and the tagged answer comes only after the
    // client's reply.
    client->Write("a " + c.command + "\r\n");
    EXPECT_EQ(client->ReadLine(), "+ ");
    client->Write(c.continuation + "\r\n");
    EXPECT_EQ(client->ReadUntil("a").tagged, c.tagged) << c.continuation;
  }
}

// LOGIN asks for the user name and then the password, each in base64; an
// initial response (SASL-IR) answers the first question.
TEST_F(SessionTest, AuthenticateLogin) {
  // Base64 answers and challenges used as fixed strings; the test compares the server's prompts
  // with them byte for byte.
  const std::string user = "YWxpY2VAZXhhbXBsZS50ZXN0";
  const std::string password = "Y25xjtFguLRef9RsCSKtSGE7HAU5";
  const std::string askUser = "+ VXNlcm5hbWU6";
  const std::string askPassword = "+ UGFzc3dvcmQ6";
  struct Case {
    std::string command;
    // Each challenge the server sends and the client's answer to it.
    std::vector<std::pair<std::string, std::string>> exchange;
    std::string tagged;
  } cases[] = {
      {"AUTHENTICATE LOGIN",
       {{askUser, user}, {askPassword, password}},
       "OK AUTHENTICATE succeeded"},
      {"authenticate login " + user, {{askPassword, password}}, "OK AUTHENTICATE succeeded"},
      {"AUTHENTICATE LOGIN",
       {{askUser, user}, {askPassword, "d3Jvbmc="}},
       "NO Authentication failed"},
      {"AUTHENTICATE LOGIN", {{askUser, "*"}}, "NO Authentication cancelled"},
      {"AUTHENTICATE LOGIN", {{askUser, user}, {askPassword, "*"}}, "NO Authentication cancelled"},
      {"AUTHENTICATE LOGIN !!!!", {}, "NO Invalid base64"},
      {"AUTHENTICATE LOGIN", {{askUser, user}, {askPassword, "!!!!"}}, "NO Invalid base64"},
      // An empty initial response is "=", which PLAIN cannot use.
      {"AUTHENTICATE PLAIN =", {}, "NO Invalid authentication format"},
  };
  // Every case starts on a fresh connection and plays its challenges in order. A challenge the
  // server never sends fails at ReadLine, and one it sends beyond the list shows up as a mismatch
  // on the tagged answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto client = Connect();
    client->Write("a " + c.command + "\r\n");
    for (const auto& [challenge, answer] : c.exchange) {
      EXPECT_EQ(client->ReadLine(), challenge);
      client->Write(answer + "\r\n");
    }
    EXPECT_EQ(client->ReadUntil("a").tagged, c.tagged);
    // A success is confirmed by doing something only a logged-in session can do, here SELECT
    // INBOX.
    if (c.tagged.starts_with("OK")) {
      EXPECT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
    }
  }
}

// ID names the server whatever the client says of itself, in every state;
// ENABLE takes capability names and enables none of them.
TEST_F(SessionTest, IdAndEnable) {
  // ID is tried before login and then after it. ENABLE is refused before login and, after login,
  // answers an empty ENABLED list whatever names it is given.
  auto client = Connect();
  // The one answer the server gives to every accepted ID, whatever the client sent.
  const std::string server = "* ID (\"name\" \"lumend\")";
  // Builds a list of 31 field/value pairs with NIL values, separated by single spaces: ("f0" NIL
  // "f1" NIL ... "f30" NIL). The table expects it to be refused, just as a 31-character field name
  // and a 1025-character value are.
  std::string many = "(";
  for (int i = 0; i < 31; ++i) many += fmt::format("{}\"f{}\" NIL", i ? " " : "", i);
  many += ")";
  RunSteps(*client, {
                        {"ID NIL", {server}, "OK ID completed"},
                        {"ID (\"name\" \"imaplib\" \"version\" NIL)", {server}, "OK ID completed"},
                        {"ID ()", {server}, "OK ID completed"},
                        // Non-synchronising literals, which need no "+".
                        {"ID ({4+}\r\nname {3+}\r\nabc)", {server}, "OK ID completed"},
                        {"ID", {}, "BAD Invalid ID"},
                        {"ID \"name\"", {}, "BAD Invalid ID"},
                        {"ID (\"name\")", {}, "BAD Invalid ID"},
                        {"ID (\"name\" \"a\"", {}, "BAD Invalid ID"},
                        {"ID (name \"a\")", {}, "BAD Invalid ID"},
                        {"ID NIL extra", {}, "BAD Invalid ID"},
                        {"ID " + many, {}, "BAD Invalid ID"},
                        {"ID (\"" + std::string(31, 'f') + "\" NIL)", {}, "BAD Invalid ID"},
                        {"ID (\"f\" \"" + std::string(1025, 'v') + "\")", {}, "BAD Invalid ID"},
                        {"ENABLE CONDSTORE", {}, "NO Not authenticated"},
                    });
  // ENABLE needs a login, so the second table runs after one.
  EXPECT_EQ(client->Cmd("LOGIN alice@example.test \"correct horse battery\"").tagged,
            "OK LOGIN completed");
  RunSteps(*client, {
                        {"ID NIL", {server}, "OK ID completed"},
                        {"ENABLE CONDSTORE", {"* ENABLED"}, "OK ENABLE completed"},
                        {"ENABLE UTF8=ACCEPT QRESYNC", {"* ENABLED"}, "OK ENABLE completed"},
                        {"ENABLE", {}, "BAD Invalid ENABLE"},
                        {"ENABLE (X)", {}, "BAD Invalid ENABLE"},
                    });
}

// The user name and then the password are sent as synchronising literals. Each announcement waits
// for "+ Ready for literal data" before its bytes are sent; 18 and 21 are the exact byte counts of
// the two strings that follow.
TEST_F(SessionTest, LiteralsInCommands) {
  auto client = Connect();
  client->Write("a LOGIN {18}\r\n");
  EXPECT_EQ(client->ReadLine(), "+ Ready for literal data");
  client->Write("alice@example.test {21}\r\n");
  EXPECT_EQ(client->ReadLine(), "+ Ready for literal data");
  client->Write("correct horse battery\r\n");
  EXPECT_EQ(client->ReadUntil("a").tagged, "OK LOGIN completed");
  // A literal whose bytes look like a literal announcement are just bytes.
  client->Write("b STATUS {3}\r\n");
  EXPECT_EQ(client->ReadLine(), "+ Ready for literal data");
  client->Write("{9}\r\n");
  EXPECT_EQ(client->ReadUntil("b").tagged, "BAD Invalid STATUS");
  // A quoted string with escapes, and a literal too large for a command.
  EXPECT_EQ(client->Cmd("SELECT \"Ju\\nk\"").tagged, "OK [READ-WRITE] SELECT completed");
  // A literal too large for a command line is refused at once under its own tag, with no "+" sent,
  // so the client never sends the 70000 bytes and the session goes on.
  client->Write("b SELECT {70000}\r\n");
  EXPECT_EQ(client->ReadLine(), "b BAD Command line too long");
  EXPECT_EQ(client->Cmd("NOOP").tagged, "OK NOOP completed");
}

// While idling, the session reports mail delivered by others as it arrives. It ends the IDLE on
// DONE written in any case, and refuses any other line with BAD.
TEST_F(SessionTest, IdleReportsNewMail) {
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  client->Write("i1 IDLE\r\n");
  EXPECT_EQ(client->ReadLine(), "+ idling");
  // Delivered during the IDLE, so "* 4 EXISTS" arrives unasked, before the client writes anything
  // more.
  Deliver("Subject: while idling\r\n\r\nhi\r\n");
  EXPECT_EQ(client->ReadLine(), "* 4 EXISTS");
  client->Write("done\r\n");
  EXPECT_EQ(client->ReadLine(), "i1 OK IDLE completed");
  client->Write("i2 IDLE\r\n");
  EXPECT_EQ(client->ReadLine(), "+ idling");
  // A line other than DONE ends the IDLE with BAD under the IDLE's tag; the session then goes on,
  // as the FETCH of the new message shows.
  client->Write("NOOP\r\n");
  EXPECT_EQ(client->ReadLine(), "i2 BAD IDLE expected DONE");
  EXPECT_THAT(client->Cmd("FETCH 4 UID").lines, ElementsAre("* 4 FETCH (UID 4)"));
}

// The fixture's server is stopped, and its serving thread joined, before a second server starts
// with a short idle limit, so two servers never run at once.
TEST_F(SessionTest, IdleEndsAfterItsCap) {
  (void)server_->Close();
  serving_.join();
  Timeouts t = FastIdle();
  // With idle_waits at 3, the IDLE ends on its own after those waits. The server answers OK under
  // the IDLE's tag even though no DONE was sent.
  t.idle_waits = 3;
  Start(t);
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  client->Write("i IDLE\r\n");
  EXPECT_EQ(client->ReadLine(), "+ idling");
  EXPECT_EQ(client->ReadLine(), "i OK IDLE completed");
}

TEST_F(SessionTest, AppendAndExpunge) {
  auto client = LoggedIn();
  const Response selected = client->Cmd("SELECT INBOX");
  ASSERT_EQ(selected.tagged, "OK [READ-WRITE] SELECT completed");
  const std::string message = "Subject: appended\r\n\r\nbody\r\n";
  // The doubled braces produce a literal count in braces; the message is 27 bytes, so the line
  // ends "{27}". The flag list and the internal date go before the literal.
  client->Write(fmt::format("a APPEND inbox (\\Seen) \"14-Dec-2026 10:00:00 +0000\" {{{}}}\r\n",
                            message.size()));
  EXPECT_EQ(client->ReadLine(), "+ Ready for literal data");
  // The CRLF after the literal's bytes ends the APPEND command line.
  client->Write(message + "\r\n");
  const Response appended = client->ReadUntil("a");
  // Appending to the selected mailbox reports the new message count before the tagged OK, which
  // names the folder's UIDVALIDITY and the new UID 4.
  EXPECT_THAT(appended.lines, ElementsAre("* 4 EXISTS"));
  EXPECT_EQ(appended.tagged,
            fmt::format("OK [APPENDUID {} 4] APPEND completed", SelectValidity(selected)));
  EXPECT_THAT(client->Cmd("FETCH 4 (FLAGS UID)").lines,
              ElementsAre("* 4 FETCH (FLAGS (\\Seen) UID 4)"));
  EXPECT_THAT(client->Cmd("FETCH 4 BODY.PEEK[]").lines,
              ElementsAre(fmt::format("* 4 FETCH (BODY[] {{{}}}\r\n{})", message.size(), message)));

  // 26214401 is one byte over 25 MiB and is refused before any data is read. EXPUNGE reports 3
  // before 1, highest first, so each number is still right when the client reads it; had 1 gone
  // first, old 3 would have become 2. What remains is UIDs 2 and 4.
  RunSteps(*client,
           {
               {"APPEND INBOX {26214401}", {}, "NO APPEND literal too large"},
               {"APPEND INBOX", {}, "BAD Invalid APPEND: missing literal length"},
               {"APPEND INBOX {x}", {}, "BAD Invalid APPEND: invalid literal length"},
               {"APPEND {3}", {}, "BAD Invalid APPEND: missing mailbox"},
               {"STORE 1,3 +FLAGS (\\Deleted)",
                {"* 1 FETCH (FLAGS (\\Deleted))", "* 3 FETCH (FLAGS (\\Deleted))"},
                "OK STORE completed"},
               {"STORE 2 +FLAGS.SILENT (\\Flagged)", {}, "OK STORE completed"},
               {"EXPUNGE", {"* 3 EXPUNGE", "* 1 EXPUNGE"}, "OK EXPUNGE completed"},
               {"FETCH 1:* (FLAGS UID)",
                {"* 1 FETCH (FLAGS (\\Flagged) UID 2)", "* 2 FETCH (FLAGS (\\Seen) UID 4)"},
                "OK FETCH completed"},
           });
  // The store's own listing agrees that two files are left.
  EXPECT_EQ(store_.ListMessages(testing::kDomain, testing::kUser, "INBOX")->size(), 2u);
}

// Every malformed command gets its own answer, and the session stays usable after each one.
TEST_F(SessionTest, HostileInput) {
  auto client = LoggedIn();
  // A line of 1 MiB is answered and skipped; the session goes on.
  client->Write("a NOOP " + std::string(1 << 20, 'x') + "\r\n");
  EXPECT_EQ(client->ReadLine(), "* BAD Command line too long");
  EXPECT_EQ(client->Cmd("NOOP").tagged, "OK NOOP completed");
  // Garbage of every kind after login, each answered on its own.
  RunSteps(*client, {
                        {"\x01\x02\x03", {}, "BAD Unknown command: \x01\x02\x03"},
                        {"FETCH \xff\xfe", {}, "NO No mailbox selected"},
                        {"UID", {}, "BAD Unknown UID command"},
                        {"UID FETCH", {}, "BAD Invalid UID set"},
                        {"SEARCH FROM \"", {}, "NO No mailbox selected"},
                        {"LOGIN {99999999999999999999}", {}, "NO Already authenticated"},
                        {"STATUS \"x", {}, "BAD Invalid STATUS"},
                    });
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  // The set uses 0, the 32-bit maximum, a reversed "*:1" and a number wider than 32 bits. All of
  // it is clipped to the three messages that exist and answered once each, in order.
  RunSteps(*client, {
                        {"FETCH 0:4294967295,*:1,9999999999 UID",
                         {"* 1 FETCH (UID 1)", "* 2 FETCH (UID 2)", "* 3 FETCH (UID 3)"},
                         "OK FETCH completed"},
                        {"FETCH * (BODY[HEADER.FIELDS ()])",
                         {},
                         "BAD Invalid FETCH: invalid header list"},
                        {"UID FETCH 1:2:3 FLAGS", {}, "BAD Invalid UID set"},
                        {"STORE 1:* +FLAGS.SILENT (", {}, "OK STORE completed"},
                    });
  // Criteria the grammar does not allow are refused, never read as ALL.
  for (const std::string criteria : {"FROM", "BOGUS", "(SEEN", "OR SEEN", "NOT"}) {
    // Each of these criteria strings is incomplete or unknown, and each must get BAD rather than
    // match every message.
    EXPECT_THAT(client->Cmd("SEARCH " + criteria).tagged, StartsWith("BAD Invalid SEARCH: "))
        << criteria;
  }
  // An unsupported charset is NO with a BADCHARSET code rather than BAD, since the criteria
  // themselves are well formed.
  EXPECT_THAT(client->Cmd("SEARCH CHARSET KOI8-R ALL").tagged, StartsWith("NO [BADCHARSET"));
}

TEST_F(SessionTest, ConnectionDroppedInsideAnAppendLiteral) {
  // Sent is listed before the APPEND so the test can show that nothing new was left there.
  const auto before = maildir::testing::TempTree::Names(Path("Sent"));
  {
    // Only 400 of the 1000 announced bytes are sent before the client is destroyed at the end of
    // the block, which drops the connection in the middle of the literal.
    auto client = LoggedIn();
    client->Write("a APPEND Sent {1000}\r\n");
    EXPECT_EQ(client->ReadLine(), "+ Ready for literal data");
    client->Write(std::string(400, 'x'));
  }  // dropped
  // Close waits for every session to end.
  ASSERT_TRUE(server_->Close());
  EXPECT_EQ(maildir::testing::TempTree::Names(Path("Sent")), before);
  EXPECT_THAT(maildir::testing::TempTree::Names(Path("Sent")), IsEmpty());
}

// APPEND answers OK only for a message the disk has kept: a failing disk
// gets NO, leaves nothing in the folder, and the rest of the literal is
// never read as commands.
TEST_F(SessionTest, AppendOnAFailingDiskIsRefusedAndLeavesNothing) {
  using maildir::testing::FileFault;
  auto client = LoggedIn();
  // The body is larger than 20000 bytes and ends in a line that reads like a LOGOUT command. If
  // the unread rest of a failed literal were taken as commands, the session would log out, and the
  // NOOP below would fail.
  const std::string message = "Subject: x\r\n\r\n" + std::string(20000, 'a') + "\r\nz LOGOUT\r\n";
  // The fault is put at each of the four points where the message reaches the disk in turn: the
  // write, the file sync, the rename and the directory sync.
  for (const auto call : {FileFault::Call::kWrite, FileFault::Call::kSyncFile,
                          FileFault::Call::kRename, FileFault::Call::kSyncDir}) {
    SCOPED_TRACE(FileFault::Name(call));
    {
      // The fault is active only while this object lives. A failing write gets ENOSPC and the
      // other calls get EIO.
      FileFault failing(call, call == FileFault::Call::kWrite ? ENOSPC : EIO);
      client->Write(fmt::format("a APPEND Sent {{{}}}\r\n", message.size()));
      EXPECT_EQ(client->ReadLine(), "+ Ready for literal data");
      client->Write(message + "\r\n");
      EXPECT_EQ(client->ReadUntil("a").tagged, "NO APPEND failed");
    }
    // Checked after the fault is gone, so a file left at any of the four stages would still be
    // seen.
    EXPECT_THAT(maildir::testing::TempTree::Names(Path("Sent")), IsEmpty());
    EXPECT_EQ(client->Cmd("NOOP").tagged, "OK NOOP completed");
  }
}

// A mailbox name the folder rules refuse, or a folder that does not exist,
// is never taken for INBOX: it is refused, and the selection stays.
TEST_F(SessionTest, RefusedAndMissingMailboxesAreNeverTheInbox) {
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  // Each refused name gets this prefix followed by the reason, so the cases match on the start
  // only.
  const std::string cannot = "NO [CANNOT] Invalid mailbox name: ";
  struct Case {
    std::string command;
    std::string tagged;  // its start
  } cases[] = {
      {"SELECT \"Archive/cur\"", cannot},
      {"SELECT Archive//2024", cannot},
      {"SELECT INBOX/2024", cannot},
      {"EXAMINE \"../../bob\"", cannot},
      {"SELECT \"\"", cannot},
      {"SELECT new", cannot},
      {"SELECT CUR", cannot},
      {"STATUS Tmp (MESSAGES)", cannot},
      {"SELECT Nowhere", "NO [NONEXISTENT] Mailbox not found"},
      {"EXAMINE \"Sent2\"", "NO [NONEXISTENT] Mailbox not found"},
      {"STATUS Nowhere (MESSAGES)", "NO [NONEXISTENT] Mailbox not found"},
      {"APPEND Nowhere {3}", "NO [TRYCREATE] Mailbox does not exist"},
      {"APPEND \"Archive/cur\" {3}", cannot},
      {"SELECT Archive/2024", "NO [NONEXISTENT] Mailbox not found"},
      {"APPEND new {3}", cannot},
      {"SELECT INBOX extra", "BAD Invalid SELECT"},
  };
  // Each answer must carry no untagged lines. A refused SELECT or EXAMINE sends no EXISTS or
  // FLAGS, which would otherwise make the client think the mailbox was switched.
  for (const Case& c : cases) {
    const Response r = client->Cmd(c.command);
    EXPECT_THAT(r.tagged, StartsWith(c.tagged)) << c.command;
    EXPECT_THAT(r.lines, IsEmpty()) << c.command;
  }
  // INBOX is still selected and still whole.
  EXPECT_EQ(client->Cmd("STORE 1:* +FLAGS.SILENT (\\Deleted)").tagged, "OK STORE completed");
  EXPECT_EQ(client->Cmd("SELECT \"Archive/cur\"").tagged.substr(0, 11), "NO [CANNOT]");
  // UNSELECT drops the selection without expunging, so all three messages marked \Deleted stay on
  // disk.
  EXPECT_EQ(client->Cmd("UNSELECT").tagged, "OK UNSELECT completed");
  EXPECT_EQ(store_.ListMessages(testing::kDomain, testing::kUser, "INBOX")->size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(Path("Nowhere")));
}

// CLOSE removes what is marked \Deleted without reporting it, but only
// from a read-write selection; UNSELECT leaves everything where it is; CHECK
// reports what arrived, as NOOP does. Each ends in the state it should.
TEST_F(SessionTest, CloseUnselectAndCheck) {
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  // Delivered after SELECT, so the session learns of it from CHECK.
  Deliver("Subject: four\r\n\r\nfour\r\n");
  RunSteps(*client, {
                        {"CHECK", {"* 4 EXISTS"}, "OK CHECK completed"},
                        {"STORE 1,3 +FLAGS.SILENT (\\Deleted)", {}, "OK STORE completed"},
                        {"UNSELECT", {}, "OK UNSELECT completed"},
                        {"FETCH 1 UID", {}, "NO No mailbox selected"},
                        {"CHECK", {}, "NO No mailbox selected"},
                        {"UNSELECT", {}, "NO No mailbox selected"},
                    });
  // The two \Deleted messages are still there after UNSELECT: four files.
  EXPECT_EQ(store_.ListMessages(testing::kDomain, testing::kUser, "INBOX")->size(), 4u);

  // Read-only: nothing is removed.
  ASSERT_EQ(client->Cmd("EXAMINE INBOX").tagged, "OK [READ-ONLY] EXAMINE completed");
  // CLOSE from EXAMINE removes nothing, even though messages 1 and 3 still carry \Deleted in their
  // file names.
  RunSteps(*client,
           {{"CLOSE", {}, "OK CLOSE completed"}, {"FETCH 1 UID", {}, "NO No mailbox selected"}});
  EXPECT_EQ(store_.ListMessages(testing::kDomain, testing::kUser, "INBOX")->size(), 4u);

  // Read-write: the two marked in the first selection go, silently.
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  // Setting \Seen on message 4 moves its file into cur. CLOSE then removes messages 1 and 3, which
  // have carried \Deleted since the first selection, and reports no EXPUNGE lines. A second CLOSE
  // with nothing selected still answers OK.
  RunSteps(*client, {{"STORE 4 +FLAGS.SILENT (\\Seen)", {}, "OK STORE completed"},
                     {"CLOSE", {}, "OK CLOSE completed"},
                     {"FETCH 1 UID", {}, "NO No mailbox selected"},
                     {"CLOSE", {}, "OK CLOSE completed"}});
  // Message 2 was never stored to, so it is the only file left in new.
  EXPECT_EQ(New(), (std::set<std::string>{names_[1]}));
  EXPECT_EQ(Cur().size(), 1u);  // the fourth, seen
  EXPECT_THAT(client->Cmd("SELECT INBOX").lines, ::testing::Contains("* 2 EXISTS"));
  // The survivors are UIDs 2 and 4, now numbered 1 and 2.
  EXPECT_THAT(client->Cmd("FETCH 1:* (FLAGS UID)").lines,
              ElementsAre("* 1 FETCH (FLAGS () UID 2)", "* 2 FETCH (FLAGS (\\Seen) UID 4)"));
}

// CREATE, DELETE and RENAME work on the folder directories; subscriptions
// start as every folder there is, follow CREATE and RENAME, and outlive a
// DELETE.
TEST_F(SessionTest, FolderCommandsAndSubscriptions) {
  auto client = LoggedIn();
  // Builds an expected LSUB line from a folder's attributes and name, with "/" as the separator.
  const auto lsub = [](std::string_view attribute, std::string_view name) {
    return fmt::format("* LSUB ({}) \"/\" \"{}\"", attribute, name);
  };
  // The four folders that carry special-use attributes or \Noinferiors; the others in this test
  // have empty attribute lists.
  const std::string inbox = lsub("\\Noinferiors", "INBOX"), sent = lsub("\\Sent", "Sent"),
                    drafts = lsub("\\Drafts", "Drafts"), trash = lsub("\\Trash", "Trash");
  const std::string cannot =
      "NO [CANNOT] Invalid mailbox name: folder name cannot have an empty level";
  // "Old/" with a trailing separator creates "Old". UNSUBSCRIBE takes Junk out of LSUB until it is
  // subscribed again, and "J%" then matches it alone. RENAME refuses the name New because of its
  // level named New. RENAME Old Later carries the subscription along, as "L*" shows. Renaming onto
  // Junk or INBOX finds it already there, and Sent cannot be renamed.
  RunSteps(*client,
           {
               {"LSUB \"\" *", {inbox, sent, drafts, trash, lsub("", "Junk")}, "OK LSUB completed"},
               {"NAMESPACE", {"* NAMESPACE ((\"\" \"/\")) NIL NIL"}, "OK NAMESPACE completed"},
               {"NAMESPACE x", {}, "BAD Invalid NAMESPACE"},
               {"CREATE Projects", {}, "OK CREATE completed"},
               {"CREATE Projects", {}, "NO [ALREADYEXISTS] Mailbox already exists"},
               {"CREATE inbox", {}, "NO [ALREADYEXISTS] Mailbox already exists"},
               {"CREATE Archive//2024", {}, cannot},
               {"CREATE \"Old/\"", {}, "OK CREATE completed"},
               {"CREATE", {}, "BAD Invalid CREATE"},
               {"LIST \"\" Old", {"* LIST (\\HasNoChildren) \"/\" \"Old\""}, "OK LIST completed"},
               {"UNSUBSCRIBE Junk", {}, "OK UNSUBSCRIBE completed"},
               {"SUBSCRIBE Nowhere", {}, "NO [NONEXISTENT] Mailbox not found"},
               {"LSUB \"\" *",
                {inbox, sent, drafts, trash, lsub("", "Projects"), lsub("", "Old")},
                "OK LSUB completed"},
               {"SUBSCRIBE Junk", {}, "OK SUBSCRIBE completed"},
               {"LSUB \"\" J%", {lsub("", "Junk")}, "OK LSUB completed"},
               {"DELETE INBOX", {}, "NO [CANNOT] INBOX cannot be deleted"},
               {"DELETE Trash", {}, "NO [CANNOT] Trash cannot be deleted"},
               {"DELETE Nowhere", {}, "NO [NONEXISTENT] Mailbox not found"},
               {"RENAME Old New",
                {},
                "NO [CANNOT] Invalid mailbox name: folder name cannot have a level named New"},
               {"RENAME Old Later", {}, "OK RENAME completed"},
               {"RENAME Old Newer", {}, "NO [NONEXISTENT] Mailbox not found"},
               {"RENAME Projects Junk", {}, "NO [ALREADYEXISTS] Mailbox already exists"},
               {"RENAME Projects INBOX", {}, "NO [ALREADYEXISTS] Mailbox already exists"},
               {"RENAME Sent Outbox", {}, "NO [CANNOT] Sent cannot be renamed"},
               {"RENAME Projects a//b", {}, cannot},
               {"RENAME Projects", {}, "BAD Invalid RENAME"},
               {"LSUB \"\" L*", {lsub("", "Later")}, "OK LSUB completed"},
           });
  // The rename moved the directory itself: Old is gone and Later is a directory.
  EXPECT_FALSE(std::filesystem::exists(Path("Old")));
  EXPECT_TRUE(std::filesystem::is_directory(Path("Later")));

  // A folder with a message: not while selected, then gone with it.
  std::istringstream in(kMessage2);
  // The message is delivered straight into the folder, so Projects holds one message at UID 1.
  ASSERT_TRUE(store_.DeliverToFolder(testing::kDomain, testing::kUser, "Projects", in));
  EXPECT_THAT(client->Cmd("SELECT Projects").lines,
              ::testing::IsSupersetOf({"* 1 EXISTS", "* OK [UIDNEXT 2] Predicted next UID"}));
  // A selected folder cannot be deleted or renamed. Once unselected, DELETE removes it, yet LSUB
  // still lists Projects, and CREATE can make it again.
  RunSteps(*client,
           {
               {"DELETE Projects", {}, "NO [CANNOT] The selected mailbox cannot be deleted"},
               {"RENAME Projects P2", {}, "NO [CANNOT] The selected mailbox cannot be renamed"},
               {"UNSELECT", {}, "OK UNSELECT completed"},
               {"DELETE Projects", {}, "OK DELETE completed"},
               {"SELECT Projects", {}, "NO [NONEXISTENT] Mailbox not found"},
               {"LSUB \"\" P*", {lsub("", "Projects")}, "OK LSUB completed"},
               {"CREATE Projects", {}, "OK CREATE completed"},
           });
  // Made again, it starts empty, and UIDs are never handed out twice.
  EXPECT_THAT(client->Cmd("SELECT Projects").lines,
              ::testing::IsSupersetOf({"* 0 EXISTS", "* OK [UIDNEXT 2] Predicted next UID"}));
}

// RENAME INBOX moves its messages, with their flags, into a new folder and
// leaves INBOX empty.
TEST_F(SessionTest, RenameInboxMovesItsMessages) {
  // Message 2 is \Flagged before the rename, to show that its flags travel with it.
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(client->Cmd("STORE 2 +FLAGS.SILENT (\\Flagged)").tagged, "OK STORE completed");
  // RENAME of the selected INBOX is refused, so UNSELECT comes first. The lower-case "inbox" still
  // names INBOX.
  RunSteps(*client,
           {
               {"RENAME INBOX Saved", {}, "NO [CANNOT] The selected mailbox cannot be renamed"},
               {"UNSELECT", {}, "OK UNSELECT completed"},
               {"RENAME inbox Saved", {}, "OK RENAME completed"},
           });
  // Both of INBOX's directories are empty after the rename, but INBOX itself still exists, as
  // SELECT shows next.
  EXPECT_THAT(New(), IsEmpty());
  EXPECT_THAT(Cur(), IsEmpty());
  EXPECT_THAT(client->Cmd("SELECT INBOX").lines, ::testing::Contains("* 0 EXISTS"));
  EXPECT_THAT(client->Cmd("SELECT Saved").lines, ::testing::Contains("* 3 EXISTS"));
  EXPECT_THAT(
      client->Cmd("FETCH 1:* FLAGS").lines,
      ElementsAre("* 1 FETCH (FLAGS ())", "* 2 FETCH (FLAGS (\\Flagged))", "* 3 FETCH (FLAGS ())"));
  // Saved is subscribed without a SUBSCRIBE having been sent.
  EXPECT_THAT(client->Cmd("LSUB \"\" Saved").lines, ElementsAre("* LSUB () \"/\" \"Saved\""));
}

TEST_F(SessionTest, ExamineIsReadOnly) {
  auto client = LoggedIn();
  // EXAMINE lists an empty PERMANENTFLAGS, since no flag can be stored in this state.
  const Response examined = client->Cmd("EXAMINE INBOX");
  EXPECT_THAT(examined.lines, ::testing::Contains("* OK [PERMANENTFLAGS ()] Flags permitted"));
  EXPECT_EQ(examined.tagged, "OK [READ-ONLY] EXAMINE completed");
  const auto before = New();
  // STORE, UID STORE and EXPUNGE are all refused as read-only. FETCH BODY[] here does not set
  // \Seen: no FLAGS come after the literal, and the next FETCH FLAGS is still empty.
  RunSteps(
      *client,
      {
          {"STORE 1 +FLAGS (\\Deleted)", {}, "NO [READ-ONLY] Mailbox is read-only"},
          {"UID STORE 1:* FLAGS (\\Seen)", {}, "NO [READ-ONLY] Mailbox is read-only"},
          {"EXPUNGE", {}, "NO [READ-ONLY] Mailbox is read-only"},
          {"FETCH 1 BODY[]",
           {"* 1 FETCH (BODY[] {" + std::to_string(kMessage1.size()) + "}\r\n" + kMessage1 + ")"},
           "OK FETCH completed"},
          {"FETCH 1 FLAGS", {"* 1 FETCH (FLAGS ())"}, "OK FETCH completed"},
      });
  // No file has moved: new holds the same names, and nothing has reached cur.
  EXPECT_EQ(New(), before);
  EXPECT_TRUE(Cur().empty());
  // SELECT makes it writable again.
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  // After SELECT, STORE is allowed again.
  EXPECT_EQ(client->Cmd("STORE 1 +FLAGS.SILENT (\\Seen)").tagged, "OK STORE completed");
}

TEST_F(SessionTest, RecentCountsTheSelectedMailboxOwnNewMessages) {
  auto client = LoggedIn();
  // Junk is empty, so it has no recent messages either.
  EXPECT_THAT(client->Cmd("SELECT Junk").lines,
              ::testing::IsSupersetOf({"* 0 EXISTS", "* 0 RECENT"}));
  EXPECT_THAT(client->Cmd("SELECT INBOX").lines,
              ::testing::IsSupersetOf({"* 3 EXISTS", "* 3 RECENT"}));
  // This STORE moves message 2's file from new to cur.
  EXPECT_EQ(client->Cmd("STORE 2 +FLAGS.SILENT (\\Seen)").tagged, "OK STORE completed");
  // After message 2 moved from new to cur, RECENT falls from 3 to 2 while EXISTS stays at 3.
  EXPECT_THAT(client->Cmd("EXAMINE INBOX").lines,
              ::testing::IsSupersetOf({"* 3 EXISTS", "* 2 RECENT"}));
}

TEST_F(SessionTest, ListMatchesReferenceAndPattern) {
  // Jobs is added next to Junk, so a pattern starting with J has two matches to order.
  std::filesystem::create_directories(Path("Jobs"));
  auto client = LoggedIn();
  const std::string inbox = "* LIST (\\Noinferiors) \"/\" \"INBOX\"";
  const std::string junk = "* LIST (\\HasNoChildren) \"/\" \"Junk\"";
  const std::string jobs = "* LIST (\\HasNoChildren) \"/\" \"Jobs\"";
  // An empty pattern answers with the \Noselect root and its separator. INBOX matches in any case.
  // Jobs sorts before Junk. A reference of J is joined with the pattern %, and "Ju%" matches Junk
  // alone. INBOX has no children, and LIST with no pattern is BAD.
  RunSteps(*client, {
                        {"LIST \"\" \"\"", {"* LIST (\\Noselect) \"/\" \"\""}, "OK LIST completed"},
                        {"LIST \"\" INBOX", {inbox}, "OK LIST completed"},
                        {"LIST \"\" inbox", {inbox}, "OK LIST completed"},
                        {"LIST \"\" J*", {jobs, junk}, "OK LIST completed"},
                        {"LIST J %", {jobs, junk}, "OK LIST completed"},
                        {"LIST \"\" \"Ju%\"", {junk}, "OK LIST completed"},
                        {"LIST \"\" \"*x*\"", {}, "OK LIST completed"},
                        {"LIST \"\" \"INBOX/%\"", {}, "OK LIST completed"},
                        {"LIST \"\"", {}, "BAD Invalid LIST"},
                    });
  // The "%" pattern gives six folders: INBOX, Sent, Drafts, Trash, Junk and Jobs.
  EXPECT_EQ(client->Cmd("LIST \"\" %").lines.size(), 6u);
  // A pattern made to backtrack costs no more than its length.
  EXPECT_EQ(client->Cmd("LIST \"\" \"" + std::string(2000, '*') + "y\"").tagged,
            "OK LIST completed");
}

TEST_F(SessionTest, AppendTakesANonSynchronisingLiteral) {
  auto client = LoggedIn();
  const std::string message = "Subject: plus\r\n\r\nbody\r\n";
  // The message is 23 bytes, so the announcement is "{23+}". Its bytes follow in the same write,
  // and no "+" is expected. UID 1 is the first message in Sent.
  client->Write(fmt::format("a APPEND Sent {{{}+}}\r\n{}\r\n", message.size(), message));
  EXPECT_THAT(client->ReadUntil("a").tagged,
              ::testing::MatchesRegex("OK \\[APPENDUID [0-9]+ 1\\] APPEND completed"));
  EXPECT_EQ(maildir::testing::TempTree::Names(Path("Sent")).size(), 1u);
  // Refused, its bytes are still read and dropped, never run as commands.
  client->Write("b APPEND Nowhere {17+}\r\nc LOGOUT\r\nabcdef\r\n");
  EXPECT_EQ(client->ReadUntil("b").tagged, "NO [TRYCREATE] Mailbox does not exist");
  EXPECT_EQ(client->Cmd("NOOP").tagged, "OK NOOP completed");
}

TEST_F(SessionTest, AppendHonoursTheQuota) {
  // The quota callback gives 1 for this user and 0 for anyone else. The refusal below says "(1
  // MB)", so the number is counted in MB.
  backend_->SetQuotas([](std::string_view user, std::string_view domain) -> base::Result<int64_t> {
    return user == "alice" && domain == "example.test" ? 1 : 0;
  });
  auto client = LoggedIn();
  // Each copy is 409618 bytes. Two copies make 819236 bytes, which is under 1 MB; a third would
  // make 1228854, which is over it whether 1 MB means 10^6 or 2^20 bytes.
  const std::string message = "Subject: big\r\n\r\n" + std::string(400 * 1024, 'a') + "\r\n";
  for (int i = 0; i < 2; ++i) {
    client->Write(fmt::format("a APPEND Sent {{{}}}\r\n", message.size()));
    EXPECT_EQ(client->ReadLine(), "+ Ready for literal data");
    client->Write(message + "\r\n");
    EXPECT_THAT(client->ReadUntil("a").tagged,
                ::testing::MatchesRegex(fmt::format(
                    "OK \\[APPENDUID [0-9]+ {}\\] APPEND completed", i + 1)));
  }
  // A third would pass 1 MB: refused before the client sends it.
  EXPECT_EQ(client->Cmd(fmt::format("APPEND Sent {{{}}}", message.size())).tagged,
            "NO [OVERQUOTA] Quota exceeded (1 MB)");
  EXPECT_EQ(maildir::testing::TempTree::Names(Path("Sent")).size(), 2u);
}

// A \Deleted flag another session set counts: EXPUNGE and CLOSE go by the
// files as they are now, not as this session last listed them.
TEST_F(SessionTest, ExpungeAndCloseRemoveWhatAnotherSessionMarked) {
  // Two sessions share INBOX. B marks and A expunges, so A has to look at the files as they are,
  // and not at its own listing.
  auto a = LoggedIn();
  auto b = LoggedIn();
  ASSERT_EQ(a->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(b->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(b->Cmd("STORE 2 +FLAGS.SILENT (\\Deleted)").tagged, "OK STORE completed");
  const Response r = a->Cmd("EXPUNGE");
  EXPECT_THAT(r.lines, ElementsAre("* 2 EXPUNGE"));
  EXPECT_EQ(r.tagged, "OK EXPUNGE completed");
  // Message 2, the one B marked, is gone. The other two are still in new because A never stored to
  // them.
  EXPECT_EQ(New(), (std::set<std::string>{names_[0], names_[2]}));

  // B's sequence 1 is still the first message, whichever view of the expunge B has.
  ASSERT_EQ(b->Cmd("STORE 1 +FLAGS.SILENT (\\Deleted)").tagged, "OK STORE completed");
  EXPECT_EQ(a->Cmd("CLOSE").tagged, "OK CLOSE completed");
  EXPECT_EQ(New(), (std::set<std::string>{names_[2]}));
  // The file B moved into cur by storing \Deleted is removed by A's CLOSE, which leaves cur empty.
  EXPECT_THAT(Cur(), IsEmpty());
}

// Flags another session stored are the message's flags from then on: this
// session shows them and its next STORE adds to them instead of writing
// back what it had stored before.
TEST_F(SessionTest, FlagsAnotherSessionStoredStand) {
  auto a = LoggedIn();
  auto b = LoggedIn();
  ASSERT_EQ(a->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(b->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  // B's \Answered goes into the file name before A touches message 1.
  RunSteps(*b, {{"STORE 1 +FLAGS (\\Answered)", {"* 1 FETCH (FLAGS (\\Answered))"},
                 "OK STORE completed"}});
  // A's +FLAGS starts from the \Answered B stored, and not from the empty set A saw at SELECT.
  // Removing \Answered then leaves only \Seen.
  RunSteps(*a, {{"STORE 1 +FLAGS (\\Seen)", {"* 1 FETCH (FLAGS (\\Seen \\Answered))"},
                 "OK STORE completed"},
                {"STORE 1 -FLAGS (\\Answered)", {"* 1 FETCH (FLAGS (\\Seen))"},
                 "OK STORE completed"}});
  // B sees A's change and adds to it. The file ends with the base of the first message's name,
  // then ":2,FS", and it is the only file in cur.
  RunSteps(*b, {{"FETCH 1 FLAGS", {"* 1 FETCH (FLAGS (\\Seen))"}, "OK FETCH completed"},
                {"STORE 1 +FLAGS (\\Flagged)", {"* 1 FETCH (FLAGS (\\Seen \\Flagged))"},
                 "OK STORE completed"}});
  EXPECT_THAT(Cur(), ElementsAre(std::string(maildir::baseName(names_[0])) + ":2,FS"));
}

TEST_F(SessionTest, StoreOnAMessageExpungedElsewhereIsLoggedAndLeftOut) {
  auto a = LoggedIn();
  auto b = LoggedIn();
  ASSERT_EQ(a->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(b->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  // B expunges message 2 while A still counts three messages.
  ASSERT_EQ(b->Cmd("STORE 2 +FLAGS.SILENT (\\Deleted)").tagged, "OK STORE completed");
  ASSERT_THAT(b->Cmd("EXPUNGE").lines, ElementsAre("* 2 EXPUNGE"));
  // The sink is created only now, so the STORE by A is the only thing its text can show.
  base::testutil::RecordingLogSink logs;
  // Message 2's file is gone. The STORE still answers for 1 and 3 and ends OK, leaves message 2
  // out of its lines, and logs the failure with that message's file name.
  const Response r = a->Cmd("STORE 1:3 +FLAGS (\\Flagged)");
  const std::string log = logs.Text();
  EXPECT_THAT(r.lines,
              ElementsAre("* 1 FETCH (FLAGS (\\Flagged))", "* 3 FETCH (FLAGS (\\Flagged))"));
  EXPECT_EQ(r.tagged, "OK STORE completed");
  EXPECT_THAT(log, ::testing::HasSubstr("[imap] failed to persist flags for " + names_[1] + ": "));
}

}  // namespace
}  // namespace imap
