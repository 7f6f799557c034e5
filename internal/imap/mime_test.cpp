// The MIME structure parser: BODYSTRUCTURE and BODY texts of a table of
// messages, worked out by hand from the grammar; the bytes that part numbers
// name; transfer decoding; and the limits a hostile message meets.
#include "internal/imap/mime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace imap {
namespace {

using ::testing::ElementsAre;

const std::string kPlain =
    "From: a@example.org\r\n"
    "Subject: plain\r\n"
    "\r\n"
    "Hello\r\n"
    "World\r\n";

const std::string kMixed =
    "From: a@example.org\r\n"
    "Content-Type: multipart/mixed; boundary=\"XX\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--XX\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "caf=C3=A9\r\n"
    "--XX\r\n"
    "Content-Type: application/pdf; name=\"a b.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment;\r\n"
    "\tfilename=\"a b.pdf\"\r\n"
    "Content-ID: <att1@example.org>\r\n"
    "Content-Description: the report\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--XX--\r\n"
    "epilogue\r\n";

const std::string kAlternative =
    "Content-Type: multipart/alternative; boundary=alt\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Hi\r\n"
    "--alt\r\n"
    "Content-Type: text/html; charset=\"us-ascii\"\r\n"
    "Content-Language: en, de\r\n"
    "Content-Location: http://example.org/x\r\n"
    "\r\n"
    "<p>Hi</p>\r\n"
    "--alt--\r\n";

// The encapsulated message's bytes: 97 of header, 99 of body, 13 lines.
const std::string kInner =
    "From: Bob <bob@example.net>\r\n"
    "Subject: inner\r\n"
    "Content-Type: multipart/alternative; boundary=b2\r\n"
    "\r\n"
    "--b2\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "inner text\r\n"
    "--b2\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<b>inner</b>\r\n"
    "--b2--";

const std::string kForward =
    "Subject: fwd\r\n"
    "Content-Type: multipart/mixed; boundary=b1\r\n"
    "\r\n"
    "--b1\r\n"
    "\r\n"
    "See attached.\r\n"
    "--b1\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n" +
    kInner +
    "\r\n"
    "--b1--\r\n";

const std::string kEightBit =
    "Content-Type: text/plain; charset=iso-8859-1 (Latin 1)\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "Content-Disposition: inline\r\n"
    "\r\n"
    "caf\xe9\r\n";

const std::string kNoBoundary =
    "Content-Type: multipart/mixed\r\n"
    "\r\n"
    "--x\r\n"
    "hello\r\n";

const std::string kBoundaryNeverUsed =
    "Content-Type: multipart/mixed; boundary=never\r\n"
    "\r\n"
    "--x\r\n"
    "hello\r\n";

const std::string kDigest =
    "Content-Type: multipart/digest; boundary=d\r\n"
    "\r\n"
    "--d\r\n"
    "\r\n"
    "Subject: one\r\n"
    "\r\n"
    "x\r\n"
    "--d--\r\n";

// LF line ends and a delimiter with trailing blanks; no close delimiter.
const std::string kBareLF =
    "Content-Type: multipart/mixed; boundary=z\n"
    "\n"
    "--z  \n"
    "Content-Type: text/plain\n"
    "\n"
    "one\n"
    "--z\n"
    "\n"
    "two\n";

TEST(MimeTest, BodyStructureOfEachKindOfMessage) {
  struct Case {
    std::string name;
    std::string message;
    std::string bodystructure;
    std::string body;
  } cases[] = {
      {"plain", kPlain,
       R"(("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 14 2 NIL NIL NIL NIL))",
       R"(("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 14 2))"},
      {"mixed with attachment", kMixed,
       R"((("text" "plain" ("charset" "utf-8") NIL NIL "quoted-printable" 9 1 NIL NIL NIL NIL))"
       R"(("application" "pdf" ("name" "a b.pdf") "<att1@example.org>" "the report" "base64" 12 )"
       R"(NIL ("attachment" ("filename" "a b.pdf")) NIL NIL) "mixed" ("boundary" "XX") NIL NIL )"
       R"(NIL))",
       R"((("text" "plain" ("charset" "utf-8") NIL NIL "quoted-printable" 9 1))"
       R"(("application" "pdf" ("name" "a b.pdf") "<att1@example.org>" "the report" "base64" 12))"
       R"( "mixed"))"},
      {"alternative", kAlternative,
       R"((("text" "plain" NIL NIL NIL "7BIT" 2 1 NIL NIL NIL NIL))"
       R"(("text" "html" ("charset" "us-ascii") NIL NIL "7BIT" 9 1 NIL NIL ("en" "de") )"
       R"("http://example.org/x") "alternative" ("boundary" "alt") NIL NIL NIL))",
       R"((("text" "plain" NIL NIL NIL "7BIT" 2 1)("text" "html" ("charset" "us-ascii") NIL NIL )"
       R"("7BIT" 9 1) "alternative"))"},
      {"nested message", kForward,
       R"((("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 13 1 NIL NIL NIL NIL))"
       R"(("message" "rfc822" NIL NIL NIL "7BIT" 196 )"
       R"((NIL "inner" (("Bob" NIL "bob" "example.net")) (("Bob" NIL "bob" "example.net")) )"
       R"((("Bob" NIL "bob" "example.net")) NIL NIL NIL NIL NIL) )"
       R"((("text" "plain" NIL NIL NIL "7BIT" 10 1 NIL NIL NIL NIL))"
       R"(("text" "html" NIL NIL NIL "7BIT" 12 1 NIL NIL NIL NIL) "alternative" )"
       R"(("boundary" "b2") NIL NIL NIL) 13 NIL NIL NIL NIL) "mixed" ("boundary" "b1") NIL NIL )"
       R"(NIL))",
       R"((("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 13 1))"
       R"(("message" "rfc822" NIL NIL NIL "7BIT" 196 )"
       R"((NIL "inner" (("Bob" NIL "bob" "example.net")) (("Bob" NIL "bob" "example.net")) )"
       R"((("Bob" NIL "bob" "example.net")) NIL NIL NIL NIL NIL) )"
       R"((("text" "plain" NIL NIL NIL "7BIT" 10 1)("text" "html" NIL NIL NIL "7BIT" 12 1) )"
       R"("alternative") 13) "mixed"))"},
      // The 8-bit byte makes the size and line count, not the string form.
      {"8bit", kEightBit,
       R"(("text" "plain" ("charset" "iso-8859-1") NIL NIL "8bit" 6 1 NIL ("inline" NIL) NIL )"
       R"(NIL))",
       R"(("text" "plain" ("charset" "iso-8859-1") NIL NIL "8bit" 6 1))"},
      {"multipart without boundary", kNoBoundary,
       R"(("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 12 2 NIL NIL NIL NIL))",
       R"(("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 12 2))"},
      {"boundary never used", kBoundaryNeverUsed,
       R"(("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 12 2 NIL NIL NIL NIL))",
       R"(("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 12 2))"},
      {"digest", kDigest,
       R"((("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 17 (NIL "one" NIL NIL NIL NIL NIL NIL NIL NIL) )"
       R"(("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 1 1 NIL NIL NIL NIL) 3 NIL NIL NIL )"
       R"(NIL) "digest" ("boundary" "d") NIL NIL NIL))",
       R"((("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 17 (NIL "one" NIL NIL NIL NIL NIL NIL NIL NIL) )"
       R"(("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 1 1) 3) "digest"))"},
      {"bare LF", kBareLF,
       R"((("text" "plain" NIL NIL NIL "7BIT" 3 1 NIL NIL NIL NIL))"
       R"(("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 4 1 NIL NIL NIL NIL) "mixed" )"
       R"(("boundary" "z") NIL NIL NIL))",
       R"((("text" "plain" NIL NIL NIL "7BIT" 3 1)("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL )"
       R"("7BIT" 4 1) "mixed"))"},
  };
  for (const Case& c : cases) {
    // Each message is checked both ways: with extensions set the text carries four more fields
    // after the line count (disposition, language, location and, per the expected strings, the MD5
    // slot), and a multipart adds its parameters and three more after its subtype. A part without
    // Content-Type shows the uppercase defaults TEXT PLAIN ("CHARSET" "US-ASCII") and 7BIT, while
    // fields the message writes keep their own case. For kPlain, "Hello\r\nWorld\r\n" gives
    // 5+2+5+2 = 14 bytes in 2 lines.
    const MimeEntity root = ParseMime(c.message);
    EXPECT_EQ(bodyStructure(root, c.message, true), c.bodystructure) << c.name;
    EXPECT_EQ(bodyStructure(root, c.message, false), c.body) << c.name;
  }
}

// Part numbers must name the stored bytes exactly. A multipart part's body stops before the CR LF
// that opens the next delimiter, which is why kMixed part 1 is "caf=C3=A9" (9 bytes) without its
// line end.
TEST(MimeTest, PartNumbersNameTheStoredBytes) {
  struct Case {
    const std::string* message;
    std::vector<uint32_t> part;
    bool mime;  // the part's header rather than its body
    std::optional<std::string> bytes;
  } cases[] = {
      {&kPlain, {1}, false, "Hello\r\nWorld\r\n"},
      {&kPlain, {2}, false, std::nullopt},
      {&kPlain, {1, 1}, false, std::nullopt},
      {&kMixed, {1}, false, "caf=C3=A9"},
      {&kMixed, {1},
       true,
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n"},
      {&kMixed, {2}, false, "JVBERi0xLjQK"},
      {&kMixed, {3}, false, std::nullopt},
      {&kMixed, {1, 1}, false, std::nullopt},
      {&kForward, {1}, false, "See attached."},
      {&kForward, {1}, true, "\r\n"},
      {&kForward, {2}, false, kInner},
      {&kForward, {2}, true, "Content-Type: message/rfc822\r\n\r\n"},
      // Inside the encapsulated message: its multipart's parts.
      {&kForward, {2, 1}, false, "inner text"},
      {&kForward, {2, 2}, true, "Content-Type: text/html\r\n\r\n"},
      {&kForward, {2, 2}, false, "<b>inner</b>"},
      {&kForward, {2, 3}, false, std::nullopt},
      {&kDigest, {1, 1}, false, "x"},
      {&kBareLF, {2}, false, "two\n"},
  };
  // The bare LF case takes the last part to the end of the message, since no close delimiter
  // appears, which keeps its final "\n".
  for (const Case& c : cases) {
    const MimeEntity root = ParseMime(*c.message);
    const MimeEntity* part = findPart(root, c.part);
    const std::string where = ::testing::PrintToString(c.part);
    // Asserting first keeps the dereference below from running on a part that should not exist.
    ASSERT_EQ(part != nullptr, c.bytes.has_value()) << where;
    if (part) {
      EXPECT_EQ((c.mime ? part->header : part->body).of(*c.message), *c.bytes) << where;
    }
  }
}

// findMessage gives the entity whose header and body HEADER and TEXT serve. For the root that is
// the whole message; for an rfc822 part it is the inner entity, not the part itself.
TEST(MimeTest, HeaderAndTextOfEncapsulatedMessages) {
  const MimeEntity root = ParseMime(kForward);
  const MimeEntity* top = findMessage(root, {});
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->header.of(kForward),
            "Subject: fwd\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n");
  const MimeEntity* inner = findMessage(root, {2});
  ASSERT_NE(inner, nullptr);
  // The encapsulated header ends after the inner empty line, at 29 + 16 + 50 + 2 = 97 bytes into
  // kInner.
  EXPECT_EQ(inner->header.of(kForward), kInner.substr(0, 97));
  EXPECT_EQ(inner->body.of(kForward), kInner.substr(97));
  EXPECT_EQ(inner->body.size(), 99u);
  // Only a message/rfc822 part has a header and text of its own.
  EXPECT_EQ(findMessage(root, {1}), nullptr);
  // A part inside the encapsulated multipart is a plain part even though its parent is a message.
  EXPECT_EQ(findMessage(root, {2, 1}), nullptr);

  // A message whose whole body is another message: part 1 is that message.
  const std::string wrapped = "Content-Type: message/rfc822\r\n\r\n" + kPlain;
  // With a top-level message/rfc822 body, part 1 is the encapsulated message. Its own part 1 is
  // that message's text body, because the inner message is no multipart.
  const MimeEntity outer = ParseMime(wrapped);
  ASSERT_NE(findMessage(outer, {1}), nullptr);
  EXPECT_EQ(findMessage(outer, {1})->body.of(wrapped), "Hello\r\nWorld\r\n");
  ASSERT_NE(findPart(outer, {1, 1}), nullptr);
  EXPECT_EQ(findPart(outer, {1, 1})->body.of(wrapped), "Hello\r\nWorld\r\n");
}

// Decoding works on the part's body range and never on the stored header.
TEST(MimeTest, DecodesTransferEncodings) {
  const MimeEntity mixed = ParseMime(kMixed);
  // Quoted-printable "=C3=A9" becomes the two bytes C3 A9.
  EXPECT_EQ(decodeBody(*findPart(mixed, {1}), kMixed), "caf\xc3\xa9");
  EXPECT_EQ(decodeBody(*findPart(mixed, {2}), kMixed), "%PDF-1.4\n");
  const MimeEntity eight = ParseMime(kEightBit);
  // 8bit passes through unchanged, including the trailing line end that belongs to this
  // single-part body.
  EXPECT_EQ(decodeBody(*findPart(eight, {1}), kEightBit), "caf\xe9\r\n");
  // A soft line break joins lines; a multipart is never decoded.
  const std::string soft =
      "Content-Transfer-Encoding: Quoted-Printable\r\n\r\nlong=\r\nline=3D1\r\n";
  // The encoding name matches regardless of case. "=\r\n" is removed as a soft break and "=3D"
  // gives "=".
  EXPECT_EQ(decodeBody(ParseMime(soft), soft), "longline=1\r\n");
  // A multipart comes back as its raw body, preamble and delimiters included.
  EXPECT_EQ(decodeBody(mixed, kMixed), mixed.body.of(kMixed));

  const std::string unknown = "Content-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644 a\r\n";
  const auto refused = decodeBody(ParseMime(unknown), unknown);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::kInvalidArgument));
}

// The input mixes every case the parser must survive. Comments appear before and after the main
// value, blanks surround "=", the quoted value holds escaped quotes and a ";", and "broken" is a
// parameter without "=".
TEST(MimeTest, FieldParameters) {
  const ParamValue v = parseParamValue(
      " (lead) text/plain (c) ; charset = \"utf-8\" ; name=\"a \\\"q\\\" ;b\"; broken; x=y");
  // The comments and surrounding blanks are dropped, leaving only "text/plain".
  EXPECT_EQ(v.main, "text/plain");
  EXPECT_THAT(v.params, ElementsAre(MimeParam{"charset", "utf-8"},
                                    MimeParam{"name", "a \"q\" ;b"}, MimeParam{"x", "y"}));
  // An unclosed comment or quote ends the value instead of running past it.
  EXPECT_EQ(parseParamValue("attachment; (open \\").main, "attachment");
  // An unclosed quote still yields the text read so far as the value.
  EXPECT_THAT(parseParamValue("a; n=\"open").params, ElementsAre(MimeParam{"n", "open"}));
  // An invalid Content-Type is taken as text/plain.
  const std::string invalid = "Content-Type: nonsense\r\n\r\nx";
  // A Content-Type without a "/" is invalid and falls back to the default text/plain.
  EXPECT_EQ(bodyStructure(ParseMime(invalid), invalid, false),
            R"(("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 1 1))");
}

// Nesting far past the depth limit: the parse stops looking in at the limit,
// where the part becomes opaque data, and still answers.
TEST(MimeTest, DeepNestingStopsAtTheLimit) {
  // Far more levels than kMaxMimeDepth, so the limit, not the input's size, decides how deep the
  // parse goes. Each level's first part begins with the next level's Content-Type.
  constexpr int kLevels = 5000;
  std::string message;
  for (int i = 0; i < kLevels; ++i) {
    message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
               std::to_string(i) + "\r\n";
  }
  // The innermost header gets an empty line and a body, so the last level is a complete entity.
  message += "\r\nleaf\r\n";
  const MimeEntity root = ParseMime(message);
  // Thirty-two 1s step from the root (depth 0) to the entity at depth kMaxMimeDepth. That entity
  // is the one turned into an opaque leaf.
  const std::vector<uint32_t> limit(kMaxMimeDepth, 1);
  const MimeEntity* deepest = findPart(root, limit);
  ASSERT_NE(deepest, nullptr);
  EXPECT_EQ(deepest->type, "APPLICATION");
  EXPECT_EQ(deepest->subtype, "OCTET-STREAM");
  EXPECT_TRUE(deepest->parts.empty());
  std::vector<uint32_t> beyond = limit;
  beyond.push_back(1);
  // One step further names nothing, because the opaque leaf has no parts.
  EXPECT_EQ(findPart(root, beyond), nullptr);
  const std::string structure = bodyStructure(root, message, true);
  // Counted with kMaxMimeDepth = 32: 32 multipart levels give 2 parentheses each (their own and
  // their boundary list), plus 1 for the leaf, 65 in all. Each of the other extension fields is
  // NIL.
  EXPECT_EQ(std::count(structure.begin(), structure.end(), '('),
            // each multipart level: its own and its boundary parameter's;
            // the opaque leaf: its own
            2 * kMaxMimeDepth + 1);

  // Encapsulated messages count as levels too.
  std::string messages;
  // Each header's empty line is followed directly by the next header, so every level's body is
  // another message/rfc822.
  for (int i = 0; i < kLevels; ++i) messages += "Content-Type: message/rfc822\r\n\r\n";
  const MimeEntity chain = ParseMime(messages);
  const MimeEntity* at = &chain;
  int depth = 0;
  // Following the first part down counts how many levels were looked into before the opaque leaf.
  while (!at->parts.empty()) {
    at = &at->parts.front();
    ++depth;
  }
  EXPECT_EQ(depth, kMaxMimeDepth);
  EXPECT_EQ(at->type, "APPLICATION");
  EXPECT_FALSE(bodyStructure(chain, messages, true).empty());
}

// 3 * kMaxMimeParts parts are written, and only the first kMaxMimeParts are listed, so the 1000th
// part still serves its "x" and the 1001st is nothing.
TEST(MimeTest, PartCountStopsAtTheLimit) {
  std::string message = "Content-Type: multipart/mixed; boundary=p\r\n\r\n";
  for (size_t i = 0; i < 3 * kMaxMimeParts; ++i) message += "--p\r\n\r\nx\r\n";
  message += "--p--\r\n";
  const MimeEntity root = ParseMime(message);
  EXPECT_EQ(root.parts.size(), kMaxMimeParts);
  EXPECT_EQ(findPart(root, {static_cast<uint32_t>(kMaxMimeParts)})->body.of(message), "x");
  EXPECT_EQ(findPart(root, {static_cast<uint32_t>(kMaxMimeParts + 1)}), nullptr);
}

// A header of many thousands of folded lines: read once, line by line,
// every parameter kept, the body found after it.
TEST(MimeTest, HugeHeader) {
  // 20000 folded parameter lines and a 100000-byte field make a huge header. All 20000 parameters
  // must still be kept, in order, and the body must still be found after them.
  constexpr int kLines = 20000;
  std::string message = "Content-Type: text/plain";
  for (int i = 0; i < kLines; ++i) message += ";\r\n p" + std::to_string(i) + "=v";
  message += "\r\nX-Other: " + std::string(100000, 'x') + "\r\n\r\nbody";
  const MimeEntity root = ParseMime(message);
  ASSERT_EQ(root.params.size(), static_cast<size_t>(kLines));
  EXPECT_EQ(root.params.back(), (MimeParam{"p" + std::to_string(kLines - 1), "v"}));
  EXPECT_EQ(root.body.of(message), "body");
  // "body" is 4 bytes, so the header must end exactly 4 bytes before the end of the message.
  EXPECT_EQ(findHeaderEnd(message), message.size() - 4);
}

TEST(MimeTest, HeaderEnd) {
  // "A: b\r\n" (6) plus the empty "\r\n" (2) puts the end at 8, just past the empty line.
  EXPECT_EQ(findHeaderEnd("A: b\r\n\r\nbody"), 8u);
  EXPECT_EQ(findHeaderEnd("A: b\n\nbody"), 6u);
  // An empty first line ends the header at once, leaving an empty field block.
  EXPECT_EQ(findHeaderEnd("\r\nbody"), 2u);
  EXPECT_EQ(findHeaderEnd("A: b\r\nB: c\r\n"), std::nullopt);
  // A lone CR at the very end is no empty line.
  EXPECT_EQ(findHeaderEnd("A: b\r\n\r"), std::nullopt);
}

}  // namespace
}  // namespace imap
