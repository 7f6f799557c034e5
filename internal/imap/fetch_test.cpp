// FETCH over a real connection: numbered sections and BINARY answer with the
// stored (or decoded) bytes, partial ranges at their edges, several items in
// the order asked, INTERNALDATE from the file, and \Seen set by reading only
// in a mailbox selected read-write.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "internal/imap/fixture_for_test.h"

namespace imap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::IMAPTest;

// A four-part multipart message: quoted-printable text, base64 bytes that include a NUL, an
// embedded message, and a part in x-uuencode, which the server refuses to decode. Raw part 1 is 15
// bytes and decodes to 7; part 2 decodes to 4 bytes; the embedded message is 29 bytes.
const std::string kParts =
    "From: Jane <jane@example.org>\r\n"
    "Subject: parts\r\n"
    "Content-Type: multipart/mixed; boundary=\"=b\"\r\n"
    "\r\n"
    "--=b\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "gr=C3=BC=C3=9Fe\r\n"
    "--=b\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAEC/w==\r\n"
    "--=b\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inside\r\n"
    "\r\n"
    "inner body\r\n"
    "--=b\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Transfer-Encoding: x-uuencode\r\n"
    "\r\n"
    "begin 644 x\r\n"
    "--=b--\r\n";
// 24 bytes: a 12-byte header line and the blank line make a 14-byte header, then 10 bytes of text.
// The partial-range cases count from these sizes.
const std::string kSimple = "Subject: s\r\n\r\n0123456789";

// An item with its data as a literal, as the test client joins it into
// the line: "BODY[1] {3}" CR LF and the bytes.
std::string Lit(std::string_view label, std::string_view bytes, std::string_view mark = "") {
  // mark is "~" for a literal8, which the server uses only when the bytes hold a NUL. For example,
  // Lit("BINARY[2]", four bytes, "~") gives BINARY[2] ~{4}, CR LF and the bytes.
  return fmt::format("{} {}{{{}}}\r\n{}", label, mark, bytes.size(), bytes);
}

class FetchTest : public IMAPTest {
 protected:
  void SetUp() override {
    IMAPTest::SetUp();
    // The three deliveries made before the server starts become sequence numbers and UIDs 1 to 3,
    // in this order. Their file names are kept so the tests can find each one in cur after it is
    // read.
    names_ = {Deliver(kParts), Deliver(kSimple), Deliver(kSimple)};
    Start();
    client_ = LoggedIn();
    ASSERT_NE(client_, nullptr);
  }
  // The one answer line of a FETCH that must succeed.
  std::string One(const std::string& command) {
    const testing::Response r = client_->Cmd(command);
    EXPECT_EQ(r.tagged, "OK FETCH completed") << command;
    return r.lines.size() == 1 ? r.lines[0] : "<" + std::to_string(r.lines.size()) + " lines>";
  }
  // Reading a message moves its file from new into cur with the S letter, so an empty cur shows
  // that nothing was marked \Seen.
  std::set<std::string> Cur() { return maildir::testing::TempTree::Names(Path("cur")); }
  std::set<std::string> New() { return maildir::testing::TempTree::Names(Path("new")); }

  std::vector<std::string> names_;
  std::unique_ptr<testing::Client> client_;
};

// BODY sections answer the bytes as stored, transfer encoding and all, while BINARY answers them
// decoded. Every item here is a peek or a structure, so no message is marked.
TEST_F(FetchTest, SectionsAreTheStoredBytes) {
  ASSERT_EQ(client_->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  // HEADER.FIELDS keeps the message's own line order (From before Subject, though SUBJECT FROM was
  // asked) and ends with the blank line. A part number past the last, or a section that needs a
  // message where the part is none, answers NIL. A nested message without parts has its text as
  // part 1.
  const std::pair<std::string, std::string> cases[] = {
      {"FETCH 1 BODY.PEEK[1]", "* 1 FETCH (" + Lit("BODY[1]", "gr=C3=BC=C3=9Fe") + ")"},
      {"FETCH 1 (BODY.PEEK[1.MIME] BODY.PEEK[2])",
       "* 1 FETCH (" +
           Lit("BODY[1.MIME]",
               "Content-Type: text/plain; charset=utf-8\r\n"
               "Content-Transfer-Encoding: quoted-printable\r\n\r\n") +
           " " + Lit("BODY[2]", "AAEC/w==") + ")"},
      {"FETCH 1 (BODY.PEEK[3] BODY.PEEK[3.MIME])",
       "* 1 FETCH (" + Lit("BODY[3]", "Subject: inside\r\n\r\ninner body") + " " +
           Lit("BODY[3.MIME]", "Content-Type: message/rfc822\r\n\r\n") + ")"},
      {"FETCH 1 (BODY.PEEK[3.HEADER] BODY.PEEK[3.TEXT] BODY.PEEK[3.1])",
       "* 1 FETCH (" + Lit("BODY[3.HEADER]", "Subject: inside\r\n\r\n") + " " +
           Lit("BODY[3.TEXT]", "inner body") + " " + Lit("BODY[3.1]", "inner body") + ")"},
      {"FETCH 1 BODY.PEEK[3.HEADER.FIELDS (SUBJECT)]",
       "* 1 FETCH (" + Lit("BODY[3.HEADER.FIELDS (SUBJECT)]", "Subject: inside\r\n\r\n") + ")"},
      {"FETCH 1 (BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)] BODY.PEEK[HEADER.FIELDS.NOT (FROM)])",
       "* 1 FETCH (" +
           Lit("BODY[HEADER.FIELDS (SUBJECT FROM)]",
               "From: Jane <jane@example.org>\r\nSubject: parts\r\n\r\n") +
           " " +
           Lit("BODY[HEADER.FIELDS.NOT (FROM)]",
               "Subject: parts\r\nContent-Type: multipart/mixed; boundary=\"=b\"\r\n\r\n") +
           ")"},
      {"FETCH 1 BODY.PEEK[4]", "* 1 FETCH (" + Lit("BODY[4]", "begin 644 x") + ")"},
      // Parts the message does not have.
      {"FETCH 1 (BODY.PEEK[5] BODY.PEEK[1.HEADER] BODY.PEEK[2.1])",
       "* 1 FETCH (BODY[5] NIL BODY[1.HEADER] NIL BODY[2.1] NIL)"},
      // Part 1 of a message that is not a multipart is its text.
      {"FETCH 2 (BODY.PEEK[1] BODY.PEEK[TEXT])",
       "* 2 FETCH (" + Lit("BODY[1]", "0123456789") + " " + Lit("BODY[TEXT]", "0123456789") + ")"},
      // Decoded: 8-bit in a plain literal, a NUL only in literal8.
      {"FETCH 1 (BINARY.PEEK[1] BINARY.SIZE[1])",
       "* 1 FETCH (" + Lit("BINARY[1]", "gr\xc3\xbc\xc3\x9f" "e") + " BINARY.SIZE[1] 7)"},
      {"FETCH 1 (BINARY.SIZE[2] BINARY.PEEK[2])",
       "* 1 FETCH (BINARY.SIZE[2] 4 " + Lit("BINARY[2]", std::string("\0\1\2\xff", 4), "~") +
           ")"},
      {"FETCH 1 BINARY.PEEK[3.1]", "* 1 FETCH (" + Lit("BINARY[3.1]", "inner body") + ")"},
      {"FETCH 2 BINARY.PEEK[]", "* 2 FETCH (" + Lit("BINARY[]", kSimple) + ")"},
      {"FETCH 1 BODYSTRUCTURE",
       R"(* 1 FETCH (BODYSTRUCTURE (("text" "plain" ("charset" "utf-8") NIL NIL )"
       R"("quoted-printable" 15 1 NIL NIL NIL NIL)("application" "octet-stream" NIL NIL NIL )"
       R"("base64" 8 NIL NIL NIL NIL)("message" "rfc822" NIL NIL NIL "7BIT" 29 )"
       R"((NIL "inside" NIL NIL NIL NIL NIL NIL NIL NIL) ("TEXT" "PLAIN" ("CHARSET" "US-ASCII") )"
       R"(NIL NIL "7BIT" 10 1 NIL NIL NIL NIL) 3 NIL NIL NIL NIL)("text" "plain" NIL NIL NIL )"
       R"("x-uuencode" 11 1 NIL NIL NIL NIL) "mixed" ("boundary" "=b") NIL NIL NIL)))"},
      {"FETCH 2 (BODY UID)",
       R"(* 2 FETCH (BODY ("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 10 1) UID 2))"},
  };
  // One() also checks that each tagged line is OK, so the NIL sections are answers, not failures.
  for (const auto& [command, line] : cases) EXPECT_EQ(One(command), line) << command;
  // None of it was a reading.
  EXPECT_THAT(Cur(), IsEmpty());
}

TEST_F(FetchTest, PartialRangesAtTheirEdges) {
  ASSERT_EQ(client_->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(kSimple.size(), 24u);
  // With 24 bytes, offset 23 is the last byte. A length that runs past the end is cut short. An
  // offset at or past the end, even 4000000000, answers an empty literal, not NIL. HEADER is 14
  // bytes, so <11.4> gets only the 3 bytes left.
  const std::pair<std::string, std::string> cases[] = {
      {"BODY.PEEK[]<0.1>", Lit("BODY[]<0>", "S")},
      {"BODY.PEEK[]<23.1>", Lit("BODY[]<23>", "9")},
      {"BODY.PEEK[]<23.5>", Lit("BODY[]<23>", "9")},
      {"BODY.PEEK[]<24.1>", Lit("BODY[]<24>", "")},
      {"BODY.PEEK[]<4000000000.1>", Lit("BODY[]<4000000000>", "")},
      {"BODY.PEEK[TEXT]<9.1>", Lit("BODY[TEXT]<9>", "9")},
      {"BODY.PEEK[TEXT]<10.1>", Lit("BODY[TEXT]<10>", "")},
      {"BODY.PEEK[TEXT]<0.4294967295>", Lit("BODY[TEXT]<0>", "0123456789")},
      {"BODY.PEEK[HEADER]<10.4>", Lit("BODY[HEADER]<10>", "\r\n\r\n")},
      {"BODY.PEEK[HEADER]<11.4>", Lit("BODY[HEADER]<11>", "\n\r\n")},
  };
  for (const auto& [items, data] : cases) {
    EXPECT_EQ(One("FETCH 2 " + items), "* 2 FETCH (" + data + ")") << items;
  }
  // In a part, BODY ranges count over the 15 stored bytes and BINARY ranges over the 7 decoded
  // ones, so offsets 14 and 6 each reach the final e. In part 2 only the range holding the NUL
  // needs literal8.
  const std::pair<std::string, std::string> parts[] = {
      {"BODY.PEEK[1]<2.3>", Lit("BODY[1]<2>", "=C3")},
      {"BODY.PEEK[1]<14.9>", Lit("BODY[1]<14>", "e")},
      {"BODY.PEEK[1]<15.1>", Lit("BODY[1]<15>", "")},
      {"BINARY.PEEK[1]<2.3>", Lit("BINARY[1]<2>", "\xc3\xbc\xc3")},
      {"BINARY.PEEK[1]<6.100>", Lit("BINARY[1]<6>", "e")},
      {"BINARY.PEEK[1]<7.1>", Lit("BINARY[1]<7>", "")},
      {"BINARY.PEEK[2]<0.1>", Lit("BINARY[2]<0>", std::string(1, '\0'), "~")},
      {"BINARY.PEEK[2]<3.1>", Lit("BINARY[2]<3>", "\xff")},
      {"BODY.PEEK[3.TEXT]<6.4>", Lit("BODY[3.TEXT]<6>", "body")},
  };
  for (const auto& [items, data] : parts) {
    EXPECT_EQ(One("FETCH 1 " + items), "* 1 FETCH (" + data + ")") << items;
  }
}

TEST_F(FetchTest, ItemsInTheOrderAsked) {
  // This sets only the modification time of message 2's file to a fixed instant, which
  // INTERNALDATE must report; UTIME_OMIT leaves the access time alone.
  const std::string path = Path("new/" + names_[1]);
  using namespace std::chrono;
  const auto when = sys_days{year(2026) / December / 5} + hours(9) + minutes(8) + seconds(7);
  const timespec times[2] = {{0, UTIME_OMIT}, {system_clock::to_time_t(when), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(client_->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");

  // The day is padded with a space to two characters, and the zone is +0000 because the instant
  // was built in UTC.
  const std::string date = "INTERNALDATE \" 5-Dec-2026 09:08:07 +0000\"";
  const std::string envelope = "ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL)";
  // ALL, FAST and FULL expand to fixed item lists. FULL's BODY is the structure without
  // extensions, and the envelope holds only the subject, the one header field this message has.
  EXPECT_EQ(One("FETCH 2 ALL"),
            "* 2 FETCH (FLAGS () " + date + " RFC822.SIZE 24 " + envelope + ")");
  EXPECT_EQ(One("FETCH 2 FAST"), "* 2 FETCH (FLAGS () " + date + " RFC822.SIZE 24)");
  EXPECT_EQ(One("FETCH 2 FULL"),
            "* 2 FETCH (FLAGS () " + date + " RFC822.SIZE 24 " + envelope +
                " BODY (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 10 1))");
  // Items come back in the order asked, not a canonical one, and BODY.PEEK[TEXT] is labelled
  // BODY[TEXT].
  EXPECT_EQ(One("FETCH 2 (UID RFC822.HEADER INTERNALDATE BODY.PEEK[TEXT] RFC822.SIZE)"),
            "* 2 FETCH (UID 2 " + Lit("RFC822.HEADER", "Subject: s\r\n\r\n") + " " + date + " " +
                Lit("BODY[TEXT]", "0123456789") + " RFC822.SIZE 24)");
  // UID FETCH adds the UID at the end when it was not asked for.
  EXPECT_THAT(client_->Cmd("UID FETCH 2 (BODY.PEEK[TEXT]<0.1> FLAGS)").lines,
            ElementsAre("* 2 FETCH (" + Lit("BODY[TEXT]<0>", "0") + " FLAGS () UID 2)"));

  // FETCH 1:* makes every message a candidate, so an empty untagged list shows that the item list
  // is refused before any message is answered.
  for (const char* bad : {"(FLAGS", "(FLAGS UID", "BODY[1.0]", "BODY[]<0.0>", "(ALL)",
                                "BINARY[TEXT]", "FLAGS UID"}) {
    const testing::Response r = client_->Cmd(std::string("FETCH 1:* ") + bad);
    EXPECT_THAT(r.lines, IsEmpty()) << bad;
    EXPECT_THAT(r.tagged, StartsWith("BAD Invalid FETCH: ")) << bad;
  }
}

TEST_F(FetchTest, ReadingMarksSeenOnlyWhenReadWrite) {
  // EXAMINE: nothing a client reads changes a flag.
  ASSERT_EQ(client_->Cmd("EXAMINE INBOX").tagged, "OK [READ-ONLY] EXAMINE completed");
  // In a read-only mailbox, non-peek items answer the data with no FLAGS added. BINARY[1] of a
  // message without parts is its text.
  EXPECT_EQ(One("FETCH 2 (BODY[TEXT] RFC822.TEXT)"),
            "* 2 FETCH (" + Lit("BODY[TEXT]", "0123456789") + " " +
                Lit("RFC822.TEXT", "0123456789") + ")");
  EXPECT_EQ(One("FETCH 3 (RFC822 BINARY[1])"),
            "* 3 FETCH (" + Lit("RFC822", kSimple) + " " + Lit("BINARY[1]", "0123456789") + ")");
  EXPECT_THAT(client_->Cmd("FETCH 2:3 FLAGS").lines,
              ElementsAre("* 2 FETCH (FLAGS ())", "* 3 FETCH (FLAGS ())"));
  EXPECT_THAT(Cur(), IsEmpty());

  ASSERT_EQ(client_->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  // A peek, RFC822.HEADER and BINARY.SIZE leave it unseen.
  EXPECT_EQ(One("FETCH 2 (BODY.PEEK[] RFC822.HEADER BINARY.SIZE[1] BINARY.PEEK[1])"),
            "* 2 FETCH (" + Lit("BODY[]", kSimple) + " " +
                Lit("RFC822.HEADER", "Subject: s\r\n\r\n") + " BINARY.SIZE[1] 10 " +
                Lit("BINARY[1]", "0123456789") + ")");
  EXPECT_THAT(Cur(), IsEmpty());
  // A part that cannot be decoded answers nothing for the message and
  // leaves it unseen.
  const testing::Response unknown = client_->Cmd("FETCH 1 (BODY[1] BINARY[4])");
  EXPECT_THAT(unknown.lines, IsEmpty());
  EXPECT_THAT(unknown.tagged, StartsWith("NO [UNKNOWN-CTE] "));
  EXPECT_THAT(Cur(), IsEmpty());

  // The first reading sets \Seen and reports FLAGS with it; the next
  // reading has nothing to report.
  EXPECT_EQ(One("FETCH 2 BODY[TEXT]<0.1>"),
            "* 2 FETCH (" + Lit("BODY[TEXT]<0>", "0") + " FLAGS (\\Seen))");
  // Setting \Seen moves the file from new to cur and gives its name the S info letter.
  EXPECT_EQ(Cur(), (std::set<std::string>{names_[1] + ":2,S"}));
  EXPECT_EQ(One("FETCH 2 BODY[TEXT]<0.1>"), "* 2 FETCH (" + Lit("BODY[TEXT]<0>", "0") + ")");
  // FLAGS asked for shows \Seen once, where it was asked for.
  EXPECT_EQ(One("FETCH 3 (FLAGS BINARY[1] UID)"),
            "* 3 FETCH (FLAGS (\\Seen) " + Lit("BINARY[1]", "0123456789") + " UID 3)");
  // RFC822.TEXT of the multipart message is long, so only the start of the line is compared; the
  // read still marks message 1.
  EXPECT_EQ(One("FETCH 1 (UID RFC822.TEXT)").substr(0, 26), "* 1 FETCH (UID 1 RFC822.TE");
  EXPECT_EQ(Cur(), (std::set<std::string>{names_[0] + ":2,S", names_[1] + ":2,S",
                                         names_[2] + ":2,S"}));
  EXPECT_THAT(client_->Cmd("FETCH 1:3 FLAGS").lines,
              ElementsAre("* 1 FETCH (FLAGS (\\Seen))", "* 2 FETCH (FLAGS (\\Seen))",
                          "* 3 FETCH (FLAGS (\\Seen))"));

  // RFC822 of a message made unseen again, in a UID FETCH.
  EXPECT_EQ(client_->Cmd("STORE 2 -FLAGS.SILENT (\\Seen)").tagged, "OK STORE completed");
  // UID FETCH puts the UID it adds before the FLAGS that a newly set \Seen adds.
  EXPECT_THAT(client_->Cmd("UID FETCH 2 RFC822").lines,
              ElementsAre("* 2 FETCH (" + Lit("RFC822", kSimple) + " UID 2 FLAGS (\\Seen))"));
}

}  // namespace
}  // namespace imap
