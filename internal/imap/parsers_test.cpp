// The parsers that take outside text: IMAP strings, sequence and UID sets,
// flag letters in file names, FETCH items, header selection and envelopes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/imap/fetch_items.h"
#include "internal/imap/flags.h"
#include "internal/imap/parse.h"
#include "internal/imap/sets.h"

namespace imap {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Prints each range as "low:high " with a trailing blank, so two ranges read "1:3 6:7 " and no
// ranges read "".
std::string Show(const std::vector<Range>& ranges) {
  std::string out;
  for (const Range& r : ranges) out += fmt::format("{}:{} ", r.low, r.high);
  return out;
}

// The cases cover quoted strings with escapes, literals whose bytes hold blanks and CRLF, and the
// empty quoted string. The rejected forms are an unclosed quote, a literal longer than the bytes
// left, and a count that is not a number.
TEST(ParseTest, IMAPStrings) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> args;
  } cases[] = {
      {"alice \"pass word\"", std::vector<std::string>{"alice", "pass word"}},
      {"  a   b  ", std::vector<std::string>{"a", "b"}},
      {R"("a\"b" "c\\d")", std::vector<std::string>{"a\"b", "c\\d"}},
      {"{5}\r\nab cd rest", std::vector<std::string>{"ab cd", "rest"}},
      {"{3+}\r\nxyz", std::vector<std::string>{"xyz"}},
      {"\"\"", std::vector<std::string>{""}},
      {"\"open", std::nullopt},
      {"{9}\r\nshort", std::nullopt},
      {"{x}\r\nabc", std::nullopt},
      {"", std::vector<std::string>{}},
  };
  // The whole optional is compared. nullopt means the text was rejected, while the empty vector is
  // the valid answer for empty text.
  for (const Case& c : cases) EXPECT_EQ(parseIMAPArgs(c.text), c.args) << c.text;

  EXPECT_EQ(normalizeMailbox("InBoX"), "INBOX");
  EXPECT_EQ(normalizeMailbox("Sent Items"), "Sent Items");
  EXPECT_EQ(quoteString("a\"b\\c\r\nd"), R"("a\"b\\c??d")");

  EXPECT_THAT(trailingLiteral("a LOGIN {12}"), Optional(::testing::Field(&LiteralMark::size, 12u)));
  EXPECT_TRUE(trailingLiteral("x {3+}")->plus);
  // Each of these has no mark: a missing closing brace, a negative count, and a count beyond
  // size_t.
  EXPECT_FALSE(trailingLiteral("x {3"));
  EXPECT_FALSE(trailingLiteral("x {-1}"));
  EXPECT_FALSE(trailingLiteral("x {99999999999999999999999}"));
}

// "*" stands for the message count, and numbers above it are cut to it. A set with any bad item
// ("0,x,7") names nothing, as does any set when the count is 0.
TEST(SetsTest, SequenceSets) {
  struct Case {
    std::string text;
    uint32_t count;
    std::string ranges;
  } cases[] = {
      {"*", 5, "5:5 "},
      {"1:*", 50, "1:50 "},
      {"1:4294967295", 50, "1:50 "},
      {"4:2,2", 5, "2:4 "},
      {"0,x,7", 5, ""},
      {" 1 , 3:* ", 4, "1:1 3:4 "},
      {"1:*", 0, ""},
      // Sorted and merged, whatever the client's order and repetitions.
      {"5,1:2,3,9:7,1:4294967295", 9, "1:9 "},
      {"6:7,1,3,2", 9, "1:3 6:7 "},
  };
  // parseSequence gives only ranges, so a rejected set and a set naming nothing both print "".
  for (const Case& c : cases) EXPECT_EQ(Show(parseSequence(c.text, c.count)), c.ranges) << c.text;
}

// Unlike sequence sets, the optional keeps "rejected" (nullopt) apart from "valid but names
// nothing" (""). Per the cases, a bad item after a good one ends the set there ("5,x,6" gives
// 5:5), while a set with no valid first item is rejected.
TEST(SetsTest, UIDSets) {
  struct Case {
    std::string text;
    uint32_t max;
    std::optional<std::string> ranges;
  } cases[] = {
      {"1:*", 90000, "1:90000 "},
      {"7,3:2", 9, "2:3 7:7 "},
      {"*", 0, ""},  // an empty mailbox: a valid set that names nothing
      {"1:4294967295,3,1:4294967295", 9, "1:9 "},
      {"20:30", 9, ""},  // above the largest UID: names nothing
      {"5,x,6", 9, "5:5 "},
      {"5,,6", 9, "5:5 "},
      {"0", 9, std::nullopt},
      {"x", 9, std::nullopt},
      {"", 9, std::nullopt},
      {"1:2:3", 9, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parseUIDSet(c.text, c.max);
    // The result is printed first, so a missing set stays nullopt and an empty one becomes "".
    EXPECT_EQ(got ? std::optional(Show(*got)) : std::nullopt, c.ranges) << c.text;
  }
}

TEST(FlagsTest, LettersAndLists) {
  // The capital letters after ":2," map to system flags (T Deleted, S Seen, R Answered, P Passed,
  // F Flagged, D Draft). The small "x" adds nothing.
  EXPECT_EQ(getMessageFlags("m:2,TSRPFDx"),
            (FlagSet{"Deleted", "Seen", "Answered", "Passed", "Flagged", "Draft"}));
  EXPECT_TRUE(getMessageFlags("m").empty());
  const FlagSet session{"Seen", "seen", "$Junk"};
  // The session's "seen" does not add a second Seen. System flags get a backslash and the keyword
  // does not.
  EXPECT_EQ(buildFlagList(getMessageFlags("m:2,FT"), &session),
            "\\Seen \\Flagged \\Deleted $Junk");
  EXPECT_EQ(buildFlagList({}, nullptr), "");
  struct Case {
    std::string name;
    FlagSet flags;
    std::string result;
  } cases[] = {
      {"m", {"Seen", "Flagged"}, "m:2,FS"},
      {"m:2,S", {"Deleted", "Draft", "Answered"}, "m:2,DRT"},
      {"m:2,S", {}, "m:2,"},
      {"m", {"seen", "$Junk"}, "m"},
  };
  // Letters come out in sorted order and replace every capital letter the name had; "m:2,S" with
  // no flags keeps an empty ":2,". A name without ":2," stays unchanged when no flag has a letter.
  // A lower-case "seen" and, without a keyword list, "$Junk" have none.
  for (const Case& c : cases) EXPECT_EQ(applyMaildirFlags(c.name, c.flags), c.result) << c.name;
  // Deleted comes from the T letter when the name has it, or else from the session set.
  EXPECT_TRUE(hasFlag("m:2,T", nullptr, "Deleted"));
  const FlagSet deleted{"Deleted"};
  EXPECT_TRUE(hasFlag("m", &deleted, "Deleted"));
  EXPECT_FALSE(hasFlag("m:2,S", nullptr, "Deleted"));
}

// COPYUID's two sets keep their order: only runs that go up by one on both
// sides become ranges.
TEST(SetsTest, UIDPairsAsSets) {
  // Pairs form ranges only when both sides step up by one. In {1,2,3,5} to {10..13}, 5 and 13
  // stand alone. In {1,2,3} to {10,12,13}, 10 breaks the run, leaving 1 alone and 2:3 with 12:13.
  struct Case {
    std::vector<uint32_t> from, to;
    std::string fromText, toText;
  } cases[] = {
      {{}, {}, "", ""},
      {{7}, {42}, "7", "42"},
      {{1, 2, 3, 5}, {10, 11, 12, 13}, "1:3,5", "10:12,13"},
      {{1, 2, 3}, {10, 12, 13}, "1,2:3", "10,12:13"},
      {{4, 5}, {9, 8}, "4,5", "9,8"},
  };
  for (const Case& c : cases) {
    const auto [from, to] = formatUIDPairs(c.from, c.to);
    EXPECT_EQ(from, c.fromText);
    EXPECT_EQ(to, c.toText);
  }
  // Runs of three and of two both become ranges; a lone 9 stays a single number.
  EXPECT_EQ(formatUIDs(std::vector<uint32_t>{3, 4, 5, 9, 11, 12}), "3:5,9,11:12");
}

// Keywords are small letters by the folder's list, written after the
// capital ones; letters the list does not know are kept, never dropped.
TEST(FlagsTest, KeywordLetters) {
  // The small letters index the list: a is $Forwarded, b is $Junk and c is Work. The q letter,
  // which the list lacks, gives no flag.
  const maildir::KeywordList list({"$Forwarded", "$Junk", "Work"});
  EXPECT_EQ(getMessageFlags("m:2,Sbcq", &list), (FlagSet{"Seen", "$Junk", "Work"}));
  // Without a list, small letters give no flags at all.
  EXPECT_EQ(getMessageFlags("m:2,Sbc"), (FlagSet{"Seen"}));
  struct Case {
    std::string name;
    FlagSet flags;
    const maildir::KeywordList* list;
    std::string result;
  } cases[] = {
      {"m", {"Seen", "Work", "$forwarded"}, &list, "m:2,Sac"},
      {"m:2,Sab", {"Seen", "$Junk"}, &list, "m:2,Sb"},
      {"m:2,Sbq", {"Flagged"}, &list, "m:2,Fq"},
      {"m:2,Sbq", {"Flagged"}, nullptr, "m:2,Fbq"},
      {"m", {"Unlisted", "seen", "Recent"}, &list, "m"},
      {"m:2,z", {}, &list, "m:2,z"},
  };
  // A listed keyword's letter is written or removed by the flag set, matched without regard to
  // case ("$forwarded" gives a). Small letters outside the list, or all of them when there is no
  // list, stay as they were.
  for (const Case& c : cases) {
    EXPECT_EQ(applyMaildirFlags(c.name, c.flags, c.list), c.result) << c.name;
  }
  for (const std::string word : {"$Junk", "Work", "NonJunk"}) EXPECT_TRUE(isKeywordFlag(word));
  // The rejected words are system flag names in any case, Recent, the empty word, and words
  // holding a blank, a backslash or "]".
  for (const std::string word : {"Seen", "seen", "DELETED", "Recent", "", "a b", "\\x", "a]"}) {
    EXPECT_FALSE(isKeywordFlag(word)) << word;
  }
}

TEST(FetchItemsTest, HeaderFieldsAndEnvelope) {
  // The message starts with a continuation line that belongs to no field. It also repeats Subject,
  // and has a Subject line after the blank line that ends the header.
  const std::string message =
      " stray continuation\r\n"
      "Subject: one\r\n"
      "  two\r\n"
      "From: \"Q \\\"x\\\"\" <q@example.org>\r\n"
      "Subject: repeated\r\n"
      "To: undisclosed\r\n"
      "Message-ID: <id@example.org>\r\n"
      "\r\n"
      "Subject: in the body\r\n";
  // Field names match without regard to case, and a field keeps its continuation line. Both
  // Subject fields are kept, while the stray first line and the body's Subject are not.
  EXPECT_EQ(filterHeaderFields(message, {"SUBJECT"}, false),
            "Subject: one\r\n  two\r\nSubject: repeated\r\n");
  // With true the listed fields are excluded, so only To is left.
  EXPECT_EQ(filterHeaderFields(message, {"SUBJECT", "FROM", "MESSAGE-ID"}, true),
            "To: undisclosed\r\n");
  // The display name loses its outer quotes; what is left is quoted again
  // with its backslashes escaped, so the answer stays one quoted string.
  EXPECT_EQ(buildEnvelope(message),
            R"((NIL "one two" (("Q \\\"x\\" NIL "q" "example.org")) )"
            R"((("Q \\\"x\\" NIL "q" "example.org")) (("Q \\\"x\\" NIL "q" "example.org")) )"
            R"((("undisclosed" NIL NIL NIL)) NIL NIL NIL "<id@example.org>"))");
  // Commas inside quotes do not split, and empty items between commas are dropped.
  EXPECT_THAT(splitAddrList("\"Doe, J\" <j@x>, <k@y>,, plain@z"),
              ElementsAre("\"Doe, J\" <j@x>", "<k@y>", "plain@z"));
  EXPECT_EQ(formatAddrList(""), "NIL");
  // Bare addresses get NIL for name and route, and are split at "@" into mailbox and host.
  EXPECT_EQ(formatAddrList("a@b, c@d"), "((NIL NIL \"a\" \"b\")(NIL NIL \"c\" \"d\"))");
  EXPECT_EQ(imapNIL("  "), "NIL");
}

}  // namespace
}  // namespace imap
