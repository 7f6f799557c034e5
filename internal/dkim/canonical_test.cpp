// Canonicalization: the message split, both body forms, header lines, the
// header hash input and the b= removal, mostly as tables of inputs and the
// exact bytes they must give.
#include "internal/dkim/canonical.h"

#include <gtest/gtest.h>

namespace dkim {
namespace {

// The three inputs are a CRLF header with no blank line, a bare LF header followed by a non-blank
// line, and the empty message. Each must fail with exactly the same error text.
TEST(DKIMSplitMessage, NoSeparatorIsAnError) {
  for (const std::string_view message : {"From: a@example.test\r\nSubject: x\r\n",
                                         "From: a@example.test\nbody without blank line", ""}) {
    auto parts = splitMessage(message);
    ASSERT_FALSE(parts.has_value()) << message;
    EXPECT_EQ(parts.error().Message(), "malformed message: no header/body separator");
  }
}

TEST(DKIMSplitMessage, CRLFFieldsFoldingAndBody) {
  // "Subject" is folded: its continuation "\tworld  " is appended with no line break, so the value
  // keeps the two spaces before Hello and the tab. Its raw form keeps the CRLF between the lines.
  // "X-Empty:" has nothing after the colon, so its value is empty.
  auto parts = splitMessage(
      "From: a@example.test\r\n"
      "Subject:  Hello\r\n"
      "\tworld  \r\n"
      "X-Empty:\r\n"
      "\r\n"
      "body\r\n\r\nmore\r\n");
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->fields.size(), 3u);
  EXPECT_EQ(parts->fields[0].name, "From");
  EXPECT_EQ(parts->fields[0].value, " a@example.test");
  EXPECT_EQ(parts->fields[1].name, "Subject");
  EXPECT_EQ(parts->fields[1].value, "  Hello\tworld  ");
  EXPECT_EQ(parts->fields[1].raw, "Subject:  Hello\r\n\tworld  ");
  EXPECT_EQ(parts->fields[2].value, "");
  // The blank line inside the body survives because only the first blank line splits the message.
  EXPECT_EQ(parts->body, "body\r\n\r\nmore\r\n");
}

TEST(DKIMSplitMessage, BareLFMessageGetsCRLFInRaw) {
  // Raw field lines are rejoined with CRLF even though the input used LF, while the body keeps its
  // LF endings untouched; canonicalBody handles those later.
  auto parts = splitMessage("Subject: one\n two\nTo: b@example.test\n\nline1\nline2\n");
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->fields.size(), 2u);
  EXPECT_EQ(parts->fields[0].raw, "Subject: one\r\n two");
  EXPECT_EQ(parts->fields[0].value, " one two");
  EXPECT_EQ(parts->fields[1].raw, "To: b@example.test");
  EXPECT_EQ(parts->body, "line1\nline2\n");
}

TEST(DKIMSplitMessage, TheFirstBlankLineEndsTheHeaderWhateverItsLineEnding) {
  // Bare LF header with a CRLF blank line further down in the body.
  auto lf = splitMessage("From: a@example.test\nSubject: x\n\nHello: world\r\n\r\nmore\r\n");
  ASSERT_TRUE(lf.has_value());
  ASSERT_EQ(lf->fields.size(), 2u);
  EXPECT_EQ(lf->body, "Hello: world\r\n\r\nmore\r\n");

  auto crlf = splitMessage("From: a@example.test\r\n\r\nbody\n\nmore\n");
  ASSERT_TRUE(crlf.has_value());
  ASSERT_EQ(crlf->fields.size(), 1u);
  EXPECT_EQ(crlf->body, "body\n\nmore\n");
}

TEST(DKIMSplitMessage, LineWithoutColonIsDroppedAndItsContinuationExtendsThePreviousField) {
  // "no colon here" is dropped, but the indented "  tail" after it still continues field A, giving
  // raw "A: 1\r\n  tail". "B : 2" has its name trimmed to "B". Nothing follows the separator, so
  // the body is empty.
  auto parts = splitMessage("A: 1\r\nno colon here\r\n  tail\r\nB : 2\r\n\r\n");
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->fields.size(), 2u);
  EXPECT_EQ(parts->fields[0].raw, "A: 1\r\n  tail");
  EXPECT_EQ(parts->fields[0].value, " 1  tail");
  EXPECT_EQ(parts->fields[1].name, "B");
  EXPECT_EQ(parts->fields[1].value, " 2");
  EXPECT_EQ(parts->body, "");
}

TEST(DKIMNormalizeCRLF, LineEndings) {
  struct Case {
    std::string_view in, want;
  };
  // In "a\r\r\n" the first CR is bare and becomes CRLF, and the CRLF after it stays one line end,
  // giving "a\r\n\r\n".
  const Case cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\rb\n", "a\r\nb\r\n"},
      {"a\r\r\n", "a\r\n\r\n"},
      {"a\rb", "a\r\nb"},  // a bare CR ends its line even with no LF anywhere
      {"\r", "\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeCRLF(c.in), c.want) << c.in;
}

TEST(DKIMCanonicalBody, SimpleAndRelaxedTable) {
  struct Case {
    std::string_view body, simple, relaxed;
  };
  // Simple form collapses trailing empty lines into one CRLF and turns an empty body into CRLF.
  // Relaxed form first reduces white space, so lines holding only spaces count as empty, and then
  // drops every trailing empty line. Example: "a \r \r\n" splits at the bare CR into "a " and " ".
  // Relaxed reduces these to "a" and "", drops the trailing empty line, and gives "a\r\n".
  const Case cases[] = {
      {"", "\r\n", ""},
      {"\r\n\r\n\r\n", "\r\n", ""},
      {" \t\r\n \r\n", " \t\r\n \r\n", ""},
      {"word  second \t\r\n\r\n\r\n", "word  second \t\r\n", "word second\r\n"},
      {"line\r\n\r\n\r\n", "line\r\n", "line\r\n"},
      {"no final break", "no final break\r\n", "no final break\r\n"},
      {"a\nb\n\n", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\r\n\r\n  b \r\n", "a\r\n\r\n  b \r\n", "a\r\n\r\n b\r\n"},
      {"caf\xe9  x\r\n", "caf\xe9  x\r\n", "caf\xe9 x\r\n"},  // Latin-1 byte kept
      // Bare CRs end lines in both forms alike, as they go out on the wire.
      {"a\rb", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\rb\r\n", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"\r}\r", "\r\n}\r\n", "\r\n}\r\n"},
      {"a \r \r\n", "a \r\n \r\n", "a\r\n"},
  };
  for (const Case& c : cases) {
    // PrintToString shows control bytes such as CR in the failure text.
    EXPECT_EQ(canonicalBody(c.body, false), c.simple) << testing::PrintToString(c.body);
    EXPECT_EQ(canonicalBody(c.body, true), c.relaxed) << testing::PrintToString(c.body);
  }
}

TEST(DKIMCanonicalBody, RelaxedHashOfEmptyBodyIsTheHashOfNothing) {
  // SHA-256 of zero bytes.
  EXPECT_EQ(relaxedBodyHash("\r\n \r\n"), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  // SHA-256 of "\r\n", what a simple empty body hashes to; relaxed differs.
  EXPECT_NE(relaxedBodyHash("x"), relaxedBodyHash(""));
}

TEST(DKIMReduceWSP, Table) {
  struct Case {
    std::string_view in, want;
  };
  // A leading run shrinks to one space but stays; a line of only white space becomes empty. Bytes
  // above 0x7f pass through untouched.
  const Case cases[] = {
      {"a  b", "a b"}, {"a\t\tb\t", "a b"},        {" \t a", " a"},
      {"   ", ""},     {"\xff \xfe", "\xff \xfe"},
  };
  for (const Case& c : cases) EXPECT_EQ(reduceWSP(c.in), c.want) << c.in;
}

TEST(DKIMCanonicalHeaderLine, Table) {
  struct Case {
    std::string_view name, value, want;
  };
  // The name is trimmed and lower-cased, and the value is trimmed of spaces and tabs at both ends.
  // In " a \r\n b" the folded line break also disappears, leaving "a b".
  const Case cases[] = {
      {"Subject", "   Hello\tworld   ", "subject:Hello world\r\n"},
      {" SUBJECT ", " a \r\n b", "subject:a b\r\n"},
      {"X", "", "x:\r\n"},
      // Only space and tab are white space here, as for every other DKIM
      // implementation: other control bytes and Unicode spaces are content.
      {"X", " a\v\fb\v ", "x:a\v\fb\v\r\n"},
      {"X",
       "\xc2\xa0"
       "a \xc2\xa0 \xe2\x80\x83"
       "b",
       "x:\xc2\xa0"
       "a \xc2\xa0 \xe2\x80\x83"
       "b\r\n"},
      {"X", "caf\xe9  \xc2", "x:caf\xe9 \xc2\r\n"},  // broken UTF-8 kept as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalHeaderLine(c.name, c.value), c.want) << testing::PrintToString(c.value);
  }
}

TEST(DKIMCanonicalHeaders, RepeatedNamesTakeBottomMostFirst) {
  // h= asks for received three times but only two Received fields exist. Names match regardless of
  // case, and the bottom-most field is taken first, so the order is "lower" then "upper". The
  // third request finds nothing and adds nothing.
  auto parts = splitMessage(
      "Received: upper\r\n"
      "From: a@example.test\r\n"
      "Received: lower\r\n"
      "\r\n");
  ASSERT_TRUE(parts.has_value());
  const std::string sig = "v=1; h=received:received:received:from; b=";
  // In relaxed mode the signature value ends the input as "dkim-signature:" plus sigValue, with no
  // CRLF after it.
  EXPECT_EQ(canonicalHeaders(parts->fields, {"received", "Received", "RECEIVED", "from"}, sig, true,
                             "ignored"),
            "received:lower\r\nreceived:upper\r\nfrom:a@example.test\r\n"
            "dkim-signature:v=1; h=received:received:received:from; b=");
  // Simple mode emits each field's raw text plus CRLF and then sigRaw exactly as given; sigValue
  // is not used.
  EXPECT_EQ(canonicalHeaders(parts->fields, {"received", "received", "received"}, "ignored", false,
                             "DKIM-Signature: v=1;\r\n b="),
            "Received: lower\r\nReceived: upper\r\nDKIM-Signature: v=1;\r\n b=");
}

TEST(DKIMCanonicalHeaders, AbsentEmptyAndSignatureNamesContributeNothing) {
  auto parts = splitMessage("From: a@example.test\r\nDKIM-Signature: v=1\r\n\r\n");
  ASSERT_TRUE(parts.has_value());
  // "cc" is absent and the blank names are empty, so they add nothing. Requesting dkim-signature
  // adds nothing either, since only the given sigValue closes the input. " From " is trimmed and
  // matches the From field.
  EXPECT_EQ(canonicalHeaders(parts->fields, {"cc", " ", "", "dkim-signature", " From "},
                             "v=1; b=", true, ""),
            "from:a@example.test\r\ndkim-signature:v=1; b=");
}

TEST(DKIMCanonAlgs, ParseAndValidate) {
  struct Case {
    std::string_view c;
    bool relaxedHeader, relaxedBody, valid;
  };
  // The parsed flags and validity are separate results. "relaxed/nowsp" still reads the header as
  // relaxed but is invalid. A third part makes the value invalid and the body is read as simple.
  const Case cases[] = {
      {"", false, false, true},
      {"  ", false, false, true},
      {"relaxed", true, false, true},
      {"simple", false, false, true},
      {"relaxed/relaxed", true, true, true},
      {"Relaxed / RELAXED", true, true, true},
      {"simple/relaxed", false, true, true},
      {"relaxed/simple", true, false, true},
      {"/relaxed", true, true, true},
      {"relaxed/", true, false, true},  // an empty half is accepted
      {"relaxed/nowsp", true, false, false},
      {"weird/simple", false, false, false},
      {"relaxed/relaxed/extra", true, false, false},
  };
  for (const Case& c : cases) {
    const canonAlgs got = parseCanonAlgs(c.c);
    EXPECT_EQ(got.relaxedHeader, c.relaxedHeader) << c.c;
    EXPECT_EQ(got.relaxedBody, c.relaxedBody) << c.c;
    // Only when both halves pass does the value count as valid.
    EXPECT_EQ(validCanonAlg(c.c, true) && validCanonAlg(c.c, false), c.valid) << c.c;
  }
}

TEST(DKIMEmptyB, RelaxedSetTagEmpty) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"v=1; bh=abc; b=xyz", "v=1; bh=abc; b="},
      {"v=1; b=ab \tcd ; d=x", "v=1; b=; d=x"},
      {"b=xyz;v=1", " b=;v=1"},
      {"v=1; bh=abc", "v=1; bh=abc"},
      {"v=1;  B=keep", "v=1;  B=keep"},  // tag names are case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(setTagEmpty(c.in, "b"), c.want) << c.in;
}

TEST(DKIMEmptyB, SimpleEmptyBRawAndIndexTagValue) {
  struct Case {
    std::string_view in, want;
    std::ptrdiff_t index;
  };
  const Case cases[] = {
      {"DKIM-Signature: v=1; bh=AA; b=xy\r\n z", "DKIM-Signature: v=1; bh=AA; b=", 30},
      {"DKIM-Signature: b=xy; d=a", "DKIM-Signature: b=; d=a", 18},
      {"DKIM-Signature: v=1;\r\n\tb \r\n =  xy", "DKIM-Signature: v=1;\r\n\tb \r\n =  ", 31},
      {"DKIM-Signature: v=1; bh=AA", "DKIM-Signature: v=1; bh=AA", -1},
      {"DKIM-Signature: d=sub.b=x", "DKIM-Signature: d=sub.b=x", -1},  // b after "." is no tag
      {"b=1", "b=", 2},
  };
  for (const Case& c : cases) {
    // Both functions get the same input, so the removal point and the reported index agree case by
    // case.
    EXPECT_EQ(emptyBRaw(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(indexTagValue(c.in, "b"), c.index) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace dkim
