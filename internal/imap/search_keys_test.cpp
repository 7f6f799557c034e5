// SEARCH criteria over a small mailbox: every key family, NOT, OR and
// groups, sets with "*", CHARSET, the criteria that must be refused, and the
// range normalisation that keeps hostile sets cheap.
#include "internal/imap/search_keys.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/imap/fetch_items.h"

namespace imap {
namespace {

// Builds a UTC time_t from a civil date plus seconds into that day. For example, At(1994, 2, 2,
// 86399) is the last second of 2 Feb 1994 UTC.
std::time_t At(int y, unsigned m, unsigned d, int seconds = 0) {
  using namespace std::chrono;
  const sys_seconds t =
      sys_days(year_month_day{year(y), month(m), day(d)}) + std::chrono::seconds(seconds);
  return static_cast<std::time_t>(t.time_since_epoch().count());
}

// One stored message. message holds the raw text with CR LF line ends, which both the header and
// the text functions read.
struct Fixture {
  uint32_t uid;
  FlagSet flags;
  bool recent;
  uint64_t size;
  std::time_t internal_date;
  std::string message;
};

// Messages 2 and 3 are seen, 3 is deleted and none of the first three is
// flagged: the mailbox NOT and OR were once answered wrongly on.
const std::vector<Fixture>& Mailbox() {
  // Built once and kept for the program's life, so the references that MessageAt's lambdas capture
  // stay valid. Sequence numbers are index + 1. The UIDs 10, 20, 30 and 40 leave gaps, so UID
  // 11:19 matches nothing. Message 1 folds its To and Subject lines. Message 2's Date is 23:30 on
  // 2 Feb at -0800, which is 3 Feb in UTC. Message 3 has no Date and a "Subject:" line in its
  // body. Message 4 has a UTF-8 name and a two-digit year.
  static const std::vector<Fixture> mailbox = {
      {10,
       {},
       true,
       500,
       At(1994, 2, 1, 12 * 3600),
       "From: Alice Example <alice@example.org>\r\n"
       "To: bob@example.com,\r\n"
       "  carol@example.net\r\n"
       "Subject: Lunch plans\r\n"
       " for Friday\r\n"
       "Date: Tue, 1 Feb 1994 10:00:00 +0000\r\n"
       "\r\n"
       "Let's meet at noon in the CAFETERIA.\r\n"},
      {20,
       {"Seen", "$Label1"},
       false,
       1500,
       At(1994, 2, 2, 86399),
       "From: carol@example.net\r\n"
       "Cc: Dave <dave@example.net>\r\n"
       "Subject: Quarterly report\r\n"
       "Date: Wed, 02 Feb 1994 23:30:00 -0800\r\n"
       "X-Priority: 1\r\n"
       "Received: from a\r\n"
       "\tby b\r\n"
       "Received: from c by mx.example.org\r\n"
       "\r\n"
       "The report is attached.\r\n"},
      {30,
       {"Seen", "Deleted", "Answered"},
       false,
       3000,
       At(1994, 2, 3),
       "From: bob@example.com\r\n"
       "Bcc: eve@example.com\r\n"
       "Subject: Re: Lunch plans \"today\"\r\n"
       "\r\n"
       "Subject: in the body only\r\n"},
      {40,
       {"Seen", "Flagged", "Draft"},
       true,
       10000,
       At(1994, 3, 1, 8 * 3600),
       "From: Zo\xc3\xab <zoe@example.org>\r\n"
       "Subject: draft\r\n"
       "Date: 1 Mar 94 08:00 GMT\r\n"
       "X-Priority: 5\r\n"
       "\r\n"
       "nothing yet\r\n"},
  };
  return mailbox;
}

// The header function passes the stored text to headerBlock, and the text function returns the
// whole stored text. flags refers into the static fixture.
SearchMessage MessageAt(size_t i) {
  const Fixture& f = Mailbox()[i];
  return SearchMessage{
      .seq = static_cast<uint32_t>(i + 1),
      .uid = f.uid,
      .flags = f.flags,
      .recent = f.recent,
      .size = f.size,
      .internal_date = f.internal_date,
      .header = [&f] { return headerBlock(f.message); },
      .text = [&f] { return std::string_view(f.message); },
  };
}

// The sequence numbers of the first `count` messages that match, as
// "1 2 3", or the error text.
std::string Search(std::string_view criteria, size_t count = 4) {
  // Only the first count messages take part. "*" resolves to count, and UID "*" to the UID of the
  // last of them: with count 3 these are 3 and 30.
  auto program = ParseSearch(criteria, static_cast<uint32_t>(count), Mailbox()[count - 1].uid);
  // The "error: " prefix keeps a failure apart from the empty string that means no match.
  if (!program) return "error: " + program.error().Message();
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // The numbers are joined by single spaces, with none leading or trailing.
    if (program->Matches(MessageAt(i))) out += fmt::format("{}{}", out.empty() ? "" : " ", i + 1);
  }
  return out;
}

// Uses only the first three messages. 3 is seen and deleted, and none is flagged. So NOT DELETED
// gives 1 2, NOT FLAGGED gives all three, and OR SEEN DELETED gives 2 3, with 3 counted once.
TEST(SearchKeysTest, NotAndOrOnTheFaultsMailbox) {
  EXPECT_EQ(Search("NOT DELETED", 3), "1 2");
  EXPECT_EQ(Search("NOT FLAGGED", 3), "1 2 3");
  EXPECT_EQ(Search("OR SEEN DELETED", 3), "2 3");
}

// Worked cases. NEW is RECENT and UNSEEN: recent are 1 and 4, 4 is seen, so only 1. OLD is not
// recent: 2 3. LARGER and SMALLER are strict, so message 2 at exactly 1500 matches neither. The
// flag, keyword and key names match in any case.
TEST(SearchKeysTest, Keys) {
  struct Case {
    // Criteria may hold literals inlined as the command reader leaves them, such as "{5}\r\nALICE"
    // or the non-synchronizing "{9+}" form.
    std::string criteria;
    // Date cases. BEFORE 2-Feb gives 1. SINCE 3-Feb includes 3, which is at midnight that day.
    // SENTSINCE 2-Feb gives 2 4, because 3 has no Date and 1 was sent 1 Feb. SENTON 1-Mar-1994
    // matching 4 shows that "94" is read as 1994.
    std::string matches;
  } cases[] = {
      // Flags, in any case of the key.
      {"ALL", "1 2 3 4"},
      {"SEEN", "2 3 4"},
      {"unseen", "1"},
      {"ANSWERED", "3"},
      {"UNANSWERED", "1 2 4"},
      {"DELETED", "3"},
      {"UNDELETED", "1 2 4"},
      {"DRAFT", "4"},
      {"UNDRAFT", "1 2 3"},
      {"FLAGGED", "4"},
      {"UNFLAGGED", "1 2 3"},
      {"RECENT", "1 4"},
      {"NEW", "1"},
      {"OLD", "2 3"},
      {"KEYWORD $label1", "2"},
      {"UNKEYWORD $Label1", "1 3 4"},
      {"KEYWORD Nothing", ""},
      // Size.
      {"LARGER 1500", "3 4"},
      {"SMALLER 1500", "1"},
      {"LARGER 0", "1 2 3 4"},
      // The internal date's day in UTC.
      {"BEFORE 2-Feb-1994", "1"},
      {"ON 2-Feb-1994", "2"},
      {"ON 02-feb-1994", "2"},
      {"SINCE 3-Feb-1994", "3 4"},
      {"ON \"1-Mar-1994\"", "4"},
      // The Date field's day as written, whatever its zone; 3 has none.
      {"SENTON 2-Feb-1994", "2"},
      {"SENTBEFORE 2-Feb-1994", "1"},
      {"SENTSINCE 2-Feb-1994", "2 4"},
      {"SENTON 1-Mar-1994", "4"},
      {"NOT SENTON 2-Feb-1994", "1 3 4"},
      // Header fields: every occurrence, unfolded, case-insensitive.
      {"FROM alice", "1"},
      {"FROM EXAMPLE.ORG", "1 4"},
      {"FROM \"Zo\xc3\xab\"", "4"},
      {"TO carol", "1"},
      {"SUBJECT \"plans for friday\"", "1"},
      {"SUBJECT lunch", "1 3"},
      {"SUBJECT \"\\\"today\\\"\"", "3"},
      {"SUBJECT \"in the body\"", ""},
      {"CC dave", "2"},
      {"BCC EVE", "3"},
      {"HEADER X-Priority 1", "2"},
      {"HEADER x-priority \"\"", "2 4"},
      {"HEADER Received mx.example", "2"},
      {"HEADER Received \"by b\"", "2"},
      {"FROM {5}\r\nALICE", "1"},
      {"SUBJECT {9+}\r\nplans for", "1"},
      // Body and whole text as stored.
      {"BODY cafeteria", "1"},
      {"BODY subject", "3"},
      {"BODY lunch", ""},
      {"TEXT lunch", "1 3"},
      {"TEXT \"subject:\"", "1 2 3 4"},
      // Sequence and UID sets.
      {"2:3", "2 3"},
      {"*", "4"},
      {"3:*", "3 4"},
      {"4:2", "2 3 4"},
      {"1,3", "1 3"},
      {"2:4294967295", "2 3 4"},
      {"1:1,1:1,1", "1"},
      {"UID 20:30", "2 3"},
      {"UID *", "4"},
      {"UID 35:*", "4"},
      {"UID 99:*", "4"},
      {"UID 11:19", ""},
      {"UID 10,40", "1 4"},
      // NOT, OR and groups.
      {"NOT SEEN", "1"},
      {"NOT NOT SEEN", "2 3 4"},
      {"OR FLAGGED (DELETED ANSWERED)", "3 4"},
      {"(SEEN UNDELETED)", "2 4"},
      {"NOT (SEEN DELETED)", "1 2 4"},
      {"OR OR ANSWERED DRAFT RECENT", "1 3 4"},
      {"OR (FROM alice) (BODY report)", "1 2"},
      {"SEEN NOT DELETED LARGER 1000", "2 4"},
      {"((((SEEN))))", "2 3 4"},
      {"NOT OR DELETED RECENT", "2"},
      {"UID 10:30 NOT 2", "1 3"},
      {"OR NOT SEEN SUBJECT report", "1 2"},
      // CHARSET and spacing.
      {"CHARSET UTF-8 FROM alice", "1"},
      {"charset us-ascii SEEN", "2 3 4"},
      {"CHARSET \"UTF-8\" ALL", "1 2 3 4"},
      {"  SEEN   DELETED ", "3"},
      {"( SEEN )", "2 3 4"},
  };
  // Set cases. "4:2" counts as 2:4. "2:4294967295" is clipped to the four messages. "UID 99:*" is
  // 99:40, reversed to 40:99, so only message 4 matches. For text keys, BODY lunch matches nothing
  // because "lunch" appears only in headers. TEXT "subject:" matches all four, since each has a
  // Subject line.
  for (const Case& c : cases) EXPECT_EQ(Search(c.criteria), c.matches) << c.criteria;
}

// Every case must fail as kInvalidArgument, never as a bad charset, with an error text of
// printable ASCII only.
TEST(SearchKeysTest, MalformedCriteria) {
  // 33 NOTs, one past kMaxSearchDepth. Dropping the first "NOT " leaves 32, an even number, so the
  // accepted form further down matches like plain SEEN: 2 3 4.
  const std::string tooDeepNot = [] {
    std::string s;
    for (int i = 0; i < kMaxSearchDepth + 1; ++i) s += "NOT ";
    return s + "SEEN";
  }();
  // 33 nested groups. The accepted form below uses exactly kMaxSearchDepth.
  const std::string tooDeepGroup =
      std::string(kMaxSearchDepth + 1, '(') + "SEEN" + std::string(kMaxSearchDepth + 1, ')');
  std::string tooMany;
  // 257 keys. Dropping one "SEEN " leaves exactly kMaxSearchKeys, which must be accepted.
  for (int i = 0; i < kMaxSearchKeys + 1; ++i) tooMany += "SEEN ";

  // These cover a quoted or literal key name, an argument that overflows uint32 or uint64, a
  // leading zero, a sequence number 0, a reversed or unknown date part, and CHARSET without a key
  // or after one.
  const std::string cases[] = {
      "",
      "   ",
      "FOO",
      "SEEN FOO",
      "FROM",
      "FROM )",
      "HEADER X-Priority",
      "HEADER \"\" x",
      "NOT",
      "OR SEEN",
      "(SEEN",
      "SEEN)",
      ")",
      "()",
      "((SEEN)",
      "LARGER",
      "LARGER x",
      "LARGER -1",
      "LARGER +1",
      "LARGER 99999999999999999999999",
      "BEFORE 31-Feb-1994",
      "BEFORE 1-Foo-1994",
      "BEFORE 1994-02-01",
      "BEFORE 1-Feb-94",
      "BEFORE 123-Feb-1994",
      "ON",
      "UID",
      "UID 0",
      "UID 1:x",
      "UID 1,,2",
      "UID (",
      "0",
      "1:x",
      "1:2:3",
      "1,",
      "4294967296",
      "01",
      "\"SEEN\"",
      "{4}\r\nSEEN",
      "FROM \"unterminated",
      "FROM {10}\r\nshort",
      "FROM \"a\"b",
      "FROM a\x01z",
      "FROM a\"b",
      "CHARSET",
      "CHARSET UTF-8",
      "SEEN CHARSET UTF-8",
      tooDeepNot,
      tooDeepGroup,
      tooMany,
  };
  for (const std::string& criteria : cases) {
    auto program = ParseSearch(criteria, 4, 40);
    ASSERT_FALSE(program) << criteria;
    EXPECT_TRUE(program.error().Is(base::ErrorKind::kInvalidArgument)) << criteria;
    EXPECT_FALSE(IsBadCharset(program.error())) << criteria;
    // The criteria may hold control bytes, such as "a\x01z". Each character of the error text must
    // lie in 0x20 to 0x7e.
    for (char c : program.error().Message()) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "unprintable error text for " << criteria;
    }
  }

  // The limits themselves are accepted.
  EXPECT_EQ(Search(tooDeepNot.substr(4)), "2 3 4");
  EXPECT_EQ(Search(std::string(kMaxSearchDepth, '(') + "SEEN" + std::string(kMaxSearchDepth, ')')),
            "2 3 4");
  EXPECT_EQ(Search(tooMany.substr(5)), "2 3 4");
}

TEST(SearchKeysTest, UnsupportedCharset) {
  // Covers the charset as an atom and as a literal. Both must report a bad charset, not a syntax
  // error.
  for (std::string_view criteria : {"CHARSET ISO-8859-1 SEEN", "CHARSET {5}\r\nKOI8R SEEN"}) {
    auto program = ParseSearch(criteria, 4, 40);
    ASSERT_FALSE(program) << criteria;
    EXPECT_TRUE(IsBadCharset(program.error())) << criteria;
    // The error text must name the charset as the client gave it.
    EXPECT_NE(
        program.error().Message().find(criteria.starts_with("CHARSET I") ? "ISO-8859-1" : "KOI8R"),
        std::string::npos)
        << program.error().Message();
  }
}

// A search reads a message's header or text only when a key needs it, and
// then once; keys that the index answers decide first.
TEST(SearchKeysTest, ReadsMessageOnlyAsNeeded) {
  // Message 1 is unseen, and the keys the index answers decide first. "FROM alice SEEN" fails on
  // SEEN without reading. Three header keys cost one header read. "OR UNSEEN BODY x" is settled by
  // UNSEEN. In NOT (SUBJECT x BODY y), the failing SUBJECT ends the group before the text is read.
  struct Case {
    std::string criteria;
    bool needsHeader, needsText;
    int headerReadsUnseen, textReadsUnseen;  // for message 1, which is unseen
  } cases[] = {
      {"SEEN LARGER 1", false, false, 0, 0},
      {"FROM alice SEEN", true, false, 0, 0},
      {"FROM alice UNSEEN TO bob SENTON 1-Feb-1994", true, false, 1, 0},
      {"BODY noon TEXT lunch UNSEEN", false, true, 0, 1},
      {"OR UNSEEN BODY x", false, true, 0, 0},
      {"NOT (SUBJECT x BODY y)", true, true, 1, 0},
  };
  for (const Case& c : cases) {
    auto program = ParseSearch(c.criteria, 4, 40);
    ASSERT_TRUE(program) << c.criteria;
    EXPECT_EQ(program->NeedsHeader(), c.needsHeader) << c.criteria;
    EXPECT_EQ(program->NeedsText(), c.needsText) << c.criteria;

    SearchMessage message = MessageAt(0);
    int headerReads = 0, textReads = 0;
    // The original function is captured by value as inner. The wrapper calls the original, not
    // itself, after replacing message.header.
    message.header = [&, inner = message.header] {
      ++headerReads;
      return inner();
    };
    message.text = [&, inner = message.text] {
      ++textReads;
      return inner();
    };
    // The result is ignored; only the counts of reads are checked.
    program->Matches(message);
    EXPECT_EQ(headerReads, c.headerReadsUnseen) << c.criteria;
    EXPECT_EQ(textReads, c.textReadsUnseen) << c.criteria;
  }
}

// The cases expect reversed ranges to be swapped, and overlapping or adjacent ranges such as 3:3
// and 4:4 to be merged. They also expect ranges to be clipped to max, 0:0 and ranges above max to
// vanish, and 10000 copies of one range to collapse to one.
TEST(SearchKeysTest, NormalizeRanges) {
  struct Case {
    std::vector<Range> ranges;
    uint32_t max;
    std::string want;
  } cases[] = {
      {{{5, 3}, {1, 2}, {2, 4}}, 10, "1:5 "},  // a reversed range counts as its reverse
      {{{3, 5}, {1, 2}, {2, 4}}, 10, "1:5 "},
      {{{1, 4294967295}}, 7, "1:7 "},
      {{{0, 0}}, 7, ""},
      {{{3, 3}, {4, 4}, {6, 6}}, 9, "3:4 6:6 "},
      {{{9, 12}}, 8, ""},
      {{{4294967295, 4294967295}, {1, 4294967294}}, 4294967295, "1:4294967295 "},
      {std::vector<Range>(10000, Range{1, 4294967295}), 20000, "1:20000 "},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const Range& r : normalizeRanges(c.ranges, c.max))
      got += fmt::format("{}:{} ", r.low, r.high);
    EXPECT_EQ(got, c.want) << c.want;
  }

  // inRanges takes sorted, disjoint ranges. Both bounds are inclusive, 0 and the gaps are outside,
  // and the top value 4294967295 is inside.
  const std::vector<Range> sorted = {{2, 4}, {7, 7}, {10, 4294967295}};
  struct Member {
    uint32_t value;
    bool in;
  } members[] = {{0, false}, {1, false}, {2, true},  {4, true},         {5, false},
                 {7, true},  {8, false}, {10, true}, {4294967295, true}};
  for (const Member& m : members) EXPECT_EQ(inRanges(sorted, m.value), m.in) << m.value;
}

}  // namespace
}  // namespace imap
