// The FETCH item list: what each form asks for, how the answer labels it,
// which items mark a message \Seen, and the malformed lists that are BAD.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/imap/fetch_items.h"

namespace imap {
namespace {

// The labels of the parsed items joined by "|", or "BAD" when refused.
std::string Labels(std::string_view text) {
  // parseFetchAtts returns a Result, so a refused list collapses to the single word BAD and one
  // string comparison covers both the accepted and the refused cases.
  const auto atts = parseFetchAtts(text);
  if (!atts) return "BAD";
  std::vector<std::string> labels;
  for (const FetchAtt& att : *atts) labels.push_back(att.label);
  return base::Join(labels, "|");
}

TEST(FetchItemsTest, LabelsInTheOrderAsked) {
  const std::pair<std::string, std::string> cases[] = {
      {"(FLAGS UID)", "FLAGS|UID"},
      {"(uid rfc822.size Flags)", "UID|RFC822.SIZE|FLAGS"},
      {"ALL", "FLAGS|INTERNALDATE|RFC822.SIZE|ENVELOPE"},
      {"fast", "FLAGS|INTERNALDATE|RFC822.SIZE"},
      {"FULL", "FLAGS|INTERNALDATE|RFC822.SIZE|ENVELOPE|BODY"},
      {"BODY.PEEK[]", "BODY[]"},
      {"BODY[]<0.2048>", "BODY[]<0>"},
      {"RFC822", "RFC822"},
      {"(RFC822.SIZE RFC822)", "RFC822.SIZE|RFC822"},
      {"(RFC822.HEADER RFC822.TEXT)", "RFC822.HEADER|RFC822.TEXT"},
      {"BODY.PEEK[HEADER]", "BODY[HEADER]"},
      {"(BODY[TEXT] BODY[HEADER])", "BODY[TEXT]|BODY[HEADER]"},
      {"BODY.PEEK[HEADER.FIELDS (DATE From)]", "BODY[HEADER.FIELDS (DATE FROM)]"},
      {"BODY.PEEK[header.fields.not (\"X-A\" {3}\r\nX-B)]", "BODY[HEADER.FIELDS.NOT (X-A X-B)]"},
      {"(BODYSTRUCTURE BODY[HEADER.FIELDS (FROM)])", "BODYSTRUCTURE|BODY[HEADER.FIELDS (FROM)]"},
      {"(BODY BODYSTRUCTURE ENVELOPE INTERNALDATE)", "BODY|BODYSTRUCTURE|ENVELOPE|INTERNALDATE"},
      {"BODY[1.2]", "BODY[1.2]"},
      {"BODY.PEEK[1.2.mime]<10.20>", "BODY[1.2.MIME]<10>"},
      {"BODY[2.HEADER.FIELDS (SUBJECT)]", "BODY[2.HEADER.FIELDS (SUBJECT)]"},
      {"BODY[3.TEXT]", "BODY[3.TEXT]"},
      {"(BINARY[1] BINARY.PEEK[2.1]<0.5> BINARY.SIZE[1] BINARY[])",
       "BINARY[1]|BINARY[2.1]<0>|BINARY.SIZE[1]|BINARY[]"},
      // Malformed lists.
      {"", "BAD"},
      {"()", "BAD"},
      {"(FLAGS", "BAD"},
      {"(FLAGS  UID)", "BAD"},
      {"FLAGS UID", "BAD"},
      {"(ALL)", "BAD"},
      {"XYZZY", "BAD"},
      {"BODY.PEEK", "BAD"},
      {"BINARY", "BAD"},
      {"BODY[", "BAD"},
      {"BODY[1.0]", "BAD"},
      {"BODY[01]", "BAD"},
      {"BODY[1..2]", "BAD"},
      {"BODY[MIME]", "BAD"},
      {"BODY[HEADER.FIELDS]", "BAD"},
      {"BODY[HEADER.FIELDS ()]", "BAD"},
      {"BODY[HEADER.FIELDS (A]", "BAD"},
      {"BODY[TEXT.HEADER]", "BAD"},
      {"BODY[1.FOO]", "BAD"},
      {"BINARY[TEXT]", "BAD"},
      {"BINARY[1.MIME]", "BAD"},
      {"BINARY.SIZE[1]<0.1>", "BAD"},
      {"BODY[]<0.0>", "BAD"},
      {"BODY[]<1>", "BAD"},
      {"BODY[]<1.2", "BAD"},
      {"BODY[]<99999999999.1>", "BAD"},
      {"(UID)x", "BAD"},
  };
  // Streaming the input into the failure message names the case that broke, since all cases share
  // one assertion.
  for (const auto& [text, labels] : cases) EXPECT_EQ(Labels(text), labels) << text;
}

TEST(FetchItemsTest, SectionsAndSeen) {
  // One list holds a non-peek and a peek of each readable kind, plus RFC822.HEADER, BINARY.SIZE
  // and FLAGS, so SetsSeen can be checked item by item.
  const auto atts = parseFetchAtts(
      "(BODY[2.1.HEADER.FIELDS.NOT (A B)]<5.6> BODY.PEEK[TEXT] RFC822 RFC822.TEXT RFC822.HEADER "
      "BINARY[1] BINARY.PEEK[1] BINARY.SIZE[1] FLAGS)");
  ASSERT_TRUE(atts) << atts.error().Message();
  // Nine items are requested and nine parsed, in the order written; the seen vector below relies
  // on that order.
  ASSERT_EQ(atts->size(), 9u);
  // The first item checks that the part numbers, the HEADER.FIELDS.NOT selector, its names and the
  // <5.6> range are all kept, not just the label.
  const FetchAtt& first = (*atts)[0];
  EXPECT_EQ(first.kind, FetchAtt::Kind::kSection);
  EXPECT_THAT(first.section.part, ::testing::ElementsAre(2u, 1u));
  EXPECT_EQ(first.section.text, Section::Text::kFieldsNot);
  EXPECT_THAT(first.section.fields, ::testing::ElementsAre("A", "B"));
  ASSERT_TRUE(first.partial);
  EXPECT_EQ(first.partial->offset, 5u);
  EXPECT_EQ(first.partial->length, 6u);
  // Only BODY[...], RFC822, RFC822.TEXT and BINARY[...] without PEEK mark \Seen; the peeks,
  // RFC822.HEADER, BINARY.SIZE and FLAGS do not.
  std::vector<bool> seen;
  for (const FetchAtt& att : *atts) seen.push_back(att.SetsSeen());
  EXPECT_THAT(seen, ::testing::ElementsAre(true, false, true, true, false, true, false, false,
                                           false));
}

}  // namespace
}  // namespace imap
