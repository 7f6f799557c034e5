// The tokenizer every command reads its arguments with, and the writer every
// string of a response goes out through: tables of good and malformed input.
#include "internal/imap/tokenizer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "internal/imap/writer.h"

namespace imap {
namespace {

using Reader = std::function<std::optional<std::string>(Tokenizer&)>;

// Joins a list's words with "|" so a list reader's result compares as one string; an empty list
// gives "", which is how "()" is expected in the table.
std::string Joined(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, "|"));
}

// Turns a reader's optional value into optional text: nullopt stays nullopt, so a refusal stays
// distinct from an empty value, and format renders whatever is present.
template <typename T, typename F>
std::optional<std::string> Show(std::optional<T> value, F format) {
  if (!value) return std::nullopt;
  return format(*value);
}

// One table of every reader, keyed by the names the cases use. Each entry yields optional text so
// all readers share one Case shape; the function-local static builds it once.
const std::map<std::string, Reader>& Readers() {
  static const std::map<std::string, Reader> readers = {
      {"atom", [](Tokenizer& t) { return t.Atom(); }},
      {"quoted", [](Tokenizer& t) { return t.Quoted(); }},
      {"literal", [](Tokenizer& t) { return t.Literal(); }},
      {"string", [](Tokenizer& t) { return t.String(); }},
      {"astring", [](Tokenizer& t) { return t.AString(); }},
      {"nstring",
       [](Tokenizer& t) {
         // The "=" prefix keeps a quoted "NIL" (shown "=NIL") apart from the NIL atom (shown
         // "NIL"), and an empty quoted string shows as "=".
         return Show(t.NString(), [](const std::optional<std::string>& v) {
           return v ? "=" + *v : std::string("NIL");
         });
       }},
      {"mailbox", [](Tokenizer& t) { return t.Mailbox(); }},
      {"list", [](Tokenizer& t) { return t.ListMailbox(); }},
      {"number",
       [](Tokenizer& t) { return Show(t.Number(), [](uint32_t n) { return std::to_string(n); }); }},
      {"nz",
       [](Tokenizer& t) {
         return Show(t.NzNumber(), [](uint32_t n) { return std::to_string(n); });
       }},
      {"set", [](Tokenizer& t) { return t.SequenceSet(); }},
      {"atoms", [](Tokenizer& t) { return Show(t.AtomList(), Joined); }},
      {"flags", [](Tokenizer& t) { return Show(t.FlagList(), Joined); }},
      {"date",
       [](Tokenizer& t) { return Show(t.Date(), [](int64_t d) { return std::to_string(d); }); }},
      {"datetime", [](Tokenizer& t) {
         return Show(t.DateTime(), [](std::time_t s) { return std::to_string(s); });
       }}};
  return readers;
}

// Each case runs one reader on a fresh Tokenizer and checks both the value and where the cursor
// stopped.
TEST(TokenizerTest, ReadsTheGrammar) {
  struct Case {
    std::string reader;
    std::string input;
    std::optional<std::string> value;  // nothing: refused, and nothing taken
    std::string rest;                  // what follows a value
  } cases[] = {
      {"atom", "abc def", "abc", " def"},
      {"atom", "a(b", "a", "(b"},
      {"atom", "ab]c", "ab", "]c"},
      {"atom", "h\xc3\xa9llo", "h\xc3\xa9llo", ""},
      {"atom", "(x", std::nullopt, ""},
      {"atom", "%", std::nullopt, ""},
      {"atom", "\x01", std::nullopt, ""},
      {"atom", "", std::nullopt, ""},

      {"quoted", R"("a\"b\\c" x)", "a\"b\\c", " x"},
      {"quoted", R"("Ju\nk")", "Junk", ""},
      {"quoted", R"("")", "", ""},
      {"quoted", "\"open", std::nullopt, ""},
      {"quoted", "\"a\\", std::nullopt, ""},
      {"quoted", "\"a\r\nb\"", std::nullopt, ""},
      {"quoted", std::string("\"a\0b\"", 5), std::nullopt, ""},
      {"quoted", "abc", std::nullopt, ""},

      {"literal", "{5}\r\nab cd rest", "ab cd", " rest"},
      {"literal", "{3+}\r\nxyz", "xyz", ""},
      {"literal", "{0}\r\n", "", ""},
      {"literal", "{2}\r\n\r\n x", "\r\n", " x"},
      {"literal", "{9}\r\nshort", std::nullopt, ""},
      {"literal", "{x}\r\nabc", std::nullopt, ""},
      {"literal", "{3}abc", std::nullopt, ""},
      {"literal", "{-1}\r\n", std::nullopt, ""},
      {"literal", "{+}\r\n", std::nullopt, ""},
      {"literal", "{99999999999999999999999}\r\nabc", std::nullopt, ""},
      {"literal", "{3", std::nullopt, ""},

      {"string", "\"q\" x", "q", " x"},
      {"string", "{1}\r\nq x", "q", " x"},
      {"string", "q", std::nullopt, ""},

      {"astring", "INBOX]x y", "INBOX]x", " y"},
      {"astring", "alice@example.test pw", "alice@example.test", " pw"},
      {"astring", "\"pass word\"", "pass word", ""},
      {"astring", "{2}\r\nab", "ab", ""},
      {"astring", "*", std::nullopt, ""},
      {"astring", "%x", std::nullopt, ""},
      {"astring", "\"x", std::nullopt, ""},

      {"nstring", "NIL", "NIL", ""},
      {"nstring", "nil)", "NIL", ")"},
      {"nstring", "\"NIL\"", "=NIL", ""},
      {"nstring", "\"\"", "=", ""},
      {"nstring", "NILS", std::nullopt, ""},
      {"nstring", "x", std::nullopt, ""},

      {"mailbox", "inbox", "INBOX", ""},
      {"mailbox", "\"InBoX\" x", "INBOX", " x"},
      {"mailbox", "inbox/sub", "inbox/sub", ""},
      {"mailbox", "\"Sent Items\"", "Sent Items", ""},
      {"mailbox", "{4}\r\nJunk", "Junk", ""},

      {"list", "J% x", "J%", " x"},
      {"list", "*", "*", ""},
      {"list", "INBOX/*]", "INBOX/*]", ""},
      {"list", "\"\"", "", ""},
      {"list", "(x", std::nullopt, ""},

      {"number", "4294967295", "4294967295", ""},
      {"number", "0", "0", ""},
      {"number", "12x", "12", "x"},
      {"number", "4294967296", std::nullopt, ""},
      {"number", "-1", std::nullopt, ""},
      {"nz", "7", "7", ""},
      {"nz", "0", std::nullopt, ""},
      {"nz", "01", std::nullopt, ""},

      {"set", "1:*,5 x", "1:*,5", " x"},
      {"set", "*", "*", ""},
      {"set", "4294967295:1", "4294967295:1", ""},
      {"set", "1:2:3", std::nullopt, ""},
      {"set", "0", std::nullopt, ""},
      {"set", "1,", std::nullopt, ""},
      {"set", "4294967296", std::nullopt, ""},
      {"set", "x", std::nullopt, ""},

      {"atoms", "(MESSAGES UIDNEXT) x", "MESSAGES|UIDNEXT", " x"},
      {"atoms", "()", "", ""},
      {"atoms", "(A  B)", std::nullopt, ""},
      {"atoms", "(A", std::nullopt, ""},
      {"atoms", "A", std::nullopt, ""},

      {"flags", "(\\Seen $Junk) {3}", "\\Seen|$Junk", " {3}"},
      {"flags", "()", "", ""},
      {"flags", "(\\)", std::nullopt, ""},
      {"flags", "(\\Seen", std::nullopt, ""},
      {"flags", "(\\Seen )", std::nullopt, ""},
      {"flags", "(\"Seen\")", std::nullopt, ""},

      {"date", "1-Feb-1994 x", "8797", " x"},
      {"date", "\"01-feb-1994\"", "8797", ""},
      {"date", "29-Feb-2024", "19782", ""},
      {"date", "30-Feb-2024", std::nullopt, ""},
      {"date", "1-Foo-1994", std::nullopt, ""},
      {"date", "1-Feb-94", std::nullopt, ""},
      {"date", "\"1-Feb-1994", std::nullopt, ""},

      {"datetime", "\"14-Dec-2026 10:00:00 +0000\" {3}", "1797242400", " {3}"},
      {"datetime", "\" 1-Feb-1994 21:05:00 -0130\"", "760142100", ""},
      {"datetime", "\"14-Dec-2026 10:00:00\"", std::nullopt, ""},
      {"datetime", "\"14-Dec-2026 24:00:00 +0000\"", std::nullopt, ""},
      {"datetime", "\"31-Nov-2026 10:00:00 +0000\"", std::nullopt, ""},
      {"datetime", "\"14-Dec-2026 10:00:00 +0075\"", std::nullopt, ""},
      {"datetime", "14-Dec-2026 10:00:00 +0000", std::nullopt, ""},
  };
  // For a refusal, rest is ignored and the whole input must remain, so readers that consumed part
  // of it, such as "\"open" or "{9}\r\nshort", must give it all back.
  for (const Case& c : cases) {
    // All cases share one test, so the reader name and input go into any failure message.
    SCOPED_TRACE(c.reader + ": " + c.input);
    Tokenizer tokens(c.input);
    // at() throws on a reader name missing from the table instead of inserting one, so a
    // misspelled case fails loudly.
    const auto value = Readers().at(c.reader)(tokens);
    // Numbers compare as decimal text: 4294967295 is the largest 32-bit value and 4294967296 is
    // refused, as is an oversized literal count. The first date case is 8766 days to its year's
    // start plus 31 for January, giving 8797. The "-0130" date-time adds 5400 seconds to its local
    // time to reach UTC.
    EXPECT_EQ(value, c.value);
    // A refused piece leaves the cursor where it was.
    EXPECT_EQ(tokens.Rest(), c.value ? c.rest : c.input);
  }
}

// Walks one cursor through "  a\tb c": SP takes only the first blank, Blanks takes the second, and
// neither takes anything once "a" is next.
TEST(TokenizerTest, BlanksAndPieces) {
  Tokenizer tokens("  a\tb c");
  EXPECT_TRUE(tokens.SP());
  EXPECT_TRUE(tokens.Blanks());
  // The run of blanks was already taken, so a second Blanks finds none.
  EXPECT_FALSE(tokens.Blanks());
  EXPECT_FALSE(tokens.SP());
  // Word stops at the tab, since a tab counts as a blank.
  EXPECT_EQ(tokens.Word(), "a");
  EXPECT_TRUE(tokens.Blanks());
  // The stop "c" is never reached here: the blank after "b" ends the word first.
  EXPECT_EQ(tokens.Word("c"), "b");
  EXPECT_TRUE(tokens.SP());
  EXPECT_FALSE(tokens.OnlyBlanksLeft());
  EXPECT_EQ(tokens.Word(), "c");
  EXPECT_TRUE(tokens.AtEnd());
  // At the end Word gives nullopt, because it needs at least one byte.
  EXPECT_EQ(tokens.Word(), std::nullopt);
}

// Checks which form the writer picks for each text, and that AString reads each written form back
// to the same bytes. "nil" is quoted so it is not read as NIL. "]" and "%" force quotes, though
// the tokenizer's AString takes "]". 8-bit bytes, CR LF and NUL force a literal whose count is in
// bytes: "caf\xc3\xa9" is 5.
TEST(WriterTest, ChoosesTheFormTheBytesAllow) {
  struct Case {
    std::string text;
    std::string string;   // imapString
    std::string astring;  // imapAString
  } cases[] = {
      {"INBOX", "\"INBOX\"", "INBOX"},
      {"Sent Items", "\"Sent Items\"", "\"Sent Items\""},
      {"", "\"\"", "\"\""},
      {"nil", "\"nil\"", "\"nil\""},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"a]b", "\"a]b\"", "\"a]b\""},
      {"50%", "\"50%\"", "\"50%\""},
      {"caf\xc3\xa9", "{5}\r\ncaf\xc3\xa9", "{5}\r\ncaf\xc3\xa9"},
      {"two\r\nlines", "{10}\r\ntwo\r\nlines", "{10}\r\ntwo\r\nlines"},
      {std::string("nul\0", 4), std::string("{4}\r\nnul\0", 9), std::string("{4}\r\nnul\0", 9)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imapString(c.text), c.string) << c.text;
    EXPECT_EQ(imapAString(c.text), c.astring) << c.text;
    // What the writer wrote, the tokenizer reads back as it was.
    const std::string written = imapString(c.text);
    // The round trip reads imapString's form, so both escaped quoted strings and literals carrying
    // raw CR LF or NUL are read back.
    Tokenizer tokens(written);
    EXPECT_EQ(tokens.AString(), c.text);
    // Nothing may be left over, so a literal's count must match its bytes exactly.
    EXPECT_TRUE(tokens.AtEnd());
  }
  // NIL is written only for no value; the text "NIL" is quoted so it reads back as a string.
  EXPECT_EQ(imapNString(std::nullopt), "NIL");
  EXPECT_EQ(imapNString("NIL"), "\"NIL\"");
}

}  // namespace
}  // namespace imap
