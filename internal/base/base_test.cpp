/*
 * Unit tests for the base library: quoting, UTF-8 decoding and text helpers, wrapped errors,
 * contexts with deadlines and stop tokens, the logger and its recording sinks, Base64 and hex,
 * random ids, directory creation, XML escaping and IP parsing. Each test stands alone. The log
 * tests either capture standard error through gtest's internal capture or install a
 * testutil::RecordingLogSink, which takes the lines logged while it lives. Table tests stream the
 * input after each expectation, so a failure names its case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/ip.h"
#include "internal/base/log.h"
#include "internal/base/log_for_test.h"
#include "internal/base/random.h"
#include "internal/base/tempdir_for_test.h"
#include "internal/base/text.h"
#include "internal/base/xml.h"

namespace base {
namespace {

TEST(QuoteTest, EscapesLikeAQuotedStringLiteral) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Serve", R"("Serve")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},   // printable UTF-8 kept
      {"\xff\xfe", R"("\xff\xfe")"},        // not UTF-8
      {"\xc3", R"("\xc3")"},                // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},        // overlong NUL
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},  // invisible space
  };
  // Streaming c.in into the failure message shows which row failed.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Every invalid case consumes exactly one byte and yields kReplacementChar, so a caller that
// advances by length resyncs on the next byte; a NUL byte is a valid one-byte rune.
TEST(DecodeRuneTest, Table) {
  struct Case {
    std::string text;
    char32_t value;
    size_t length;
    bool valid;
  } cases[] = {
      {"a", 'a', 1, true},
      {"\xc3\xa9x", 0xE9, 2, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xf0\x9f\x94\x91", 0x1F511, 4, true},
      {"\x80", kReplacementChar, 1, false},              // stray continuation byte
      {"\xc3", kReplacementChar, 1, false},              // truncated
      {"\xc0\xaf", kReplacementChar, 1, false},          // overlong "/"
      {"\xed\xa0\x80", kReplacementChar, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", kReplacementChar, 1, false},  // above U+10FFFF
      {std::string("\0", 1), 0, 1, true},
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.length, c.length) << c.text;
    EXPECT_EQ(r.valid, c.valid) << c.text;
  }
}

// Split keeps empty fields, so "a,,b," gives four and "" gives one empty field; ToLower leaves
// non-ASCII bytes untouched, and ToValidUTF8 swaps the lone bad byte for the replacement
// character's encoding.
TEST(TextTest, ListTrimLowerSplit) {
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"a", "b c"}), "[a b c]");
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLower("MiXeD\xc3\x89"), "mixed\xc3\x89");
  EXPECT_THAT(Split("a,,b,", ','), testing::ElementsAre("a", "", "b", ""));
  EXPECT_THAT(Split("", ','), testing::ElementsAre(""));
  EXPECT_EQ(ToValidUTF8("ok\xc3\xa9\xff!"), "ok\xc3\xa9\xef\xbf\xbd!");
  EXPECT_TRUE(EqualFold("Example.TEST", "example.test"));
  EXPECT_FALSE(EqualFold("example.test", "example.tes"));
}

// Each Wrap puts its words in front with ": ", so the outermost call reads first, while Is still
// finds the innermost kind; formatting through fmt gives the same message text.
TEST(ErrorTest, WrappingKeepsKindAndReadsOutward) {
  Error inner("no such host", ErrorKind::kNotFound);
  Error outer = inner.Wrap("lookup mx").Wrap("deliver");
  EXPECT_EQ(outer.Message(), "deliver: lookup mx: no such host");
  EXPECT_TRUE(outer.Is(ErrorKind::kNotFound));
  EXPECT_EQ(fmt::format("open store: {}", outer), "open store: deliver: lookup mx: no such host");
}

// The child asks for an hour but keeps the parent's 50 ms deadline, because WithDeadline takes the
// earlier of the two.
TEST(ContextTest, ChildDeadlineNeverOutlivesParent) {
  const auto parent = Context::Background().WithTimeout(std::chrono::milliseconds(50));
  const auto child = parent.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_FALSE(Context::Background().HasDeadline());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, ReportsTimeoutAndCancel) {
  // A zero timeout is already finished, since Err compares now against the deadline with >=;
  // Remaining is clamped to zero rather than going negative.
  const auto expired = Context::Background().WithTimeout(std::chrono::milliseconds(0));
  ASSERT_TRUE(expired.Err().has_value());
  EXPECT_TRUE(expired.Err()->Is(ErrorKind::kTimeout));
  EXPECT_EQ(expired.Remaining(), Context::Clock::duration::zero());

  // The context copies the token, and request_stop made after the copy is still seen, because
  // copies of a stop token share one stop state.
  std::stop_source stop;
  const auto ctx = Context::Background().WithStopToken(stop.get_token());
  EXPECT_FALSE(ctx.Done());
  stop.request_stop();
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Message(), "context canceled");
}

// Four writers write 50 long lines each, plus one line at the end, for 201 lines; if concurrent
// writes interleaved, a 200-character run would be split and the regex match would fail.
TEST(LogTest, LinesCarryTimePrefixAndStayWhole) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Logf("[test] writer {} line {} {}", t, i, std::string(200, 'x'));
    });
  }
  for (auto& w : writers) w.join();
  LogLine("[test] already ended\n");
  const std::string out = testing::internal::GetCapturedStderr();

  // Each line starts with a date, a time with microseconds, and then the text.
  const std::regex line_form(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[test\] (writer \d line \d+ x{200}|already ended))");
  int lines = 0;
  for (const auto& line : Split(out, '\n')) {
    if (line.empty()) continue;
    ++lines;
    EXPECT_TRUE(std::regex_match(line, line_form)) << line;
  }
  EXPECT_EQ(lines, 201);
}

// A recorder keeps the lines of every thread while it is installed, and
// puts back the sink it replaced: an outer recorder, then standard error.
TEST(LogSinkTest, RecorderKeepsLinesAndPutsBackTheSinkItReplaced) {
  // Standard error is captured so the end of the test can prove that only the last line reached
  // it.
  testing::internal::CaptureStderr();  // what the default sink writes
  {
    testutil::RecordingLogSink outer;
    Logf("[test] to the outer {}", 1);
    {
      // The inner recorder replaces the outer one, so lines from other threads go to it, not to
      // the outer; order among threads is not fixed, hence the unordered match.
      testutil::RecordingLogSink inner;
      std::vector<std::thread> writers;
      for (int t = 0; t < 3; ++t) writers.emplace_back([t] { Logf("[test] writer {}", t); });
      for (auto& w : writers) w.join();
      LogLine("[test] cr\r inside\n");
      // Lines() drops the prefix and the newline, and the bare carriage return shows as the escape
      // \r.
      EXPECT_THAT(inner.Lines(),
                  testing::UnorderedElementsAre("[test] writer 0", "[test] writer 1",
                                                "[test] writer 2", "[test] cr\\r inside"));
      // Text() keeps each whole prefixed line with its newline, exactly four of them.
      const std::regex whole(
          R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[test\] [^\n]+\n){4})");
      EXPECT_TRUE(std::regex_match(inner.Text(), whole)) << inner.Text();
    }
    // Once the inner recorder is gone the outer one receives again, and it never saw the inner's
    // lines.
    Logf("[test] to the outer {}", 2);
    EXPECT_THAT(outer.Lines(),
                testing::ElementsAre("[test] to the outer 1", "[test] to the outer 2"));
  }
  Logf("[test] back on standard error");
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_THAT(written, testing::EndsWith(" [test] back on standard error\n"));
  // A single newline in the capture means nothing logged while a recorder was installed leaked to
  // standard error.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
}

// Prefix lengths 0 to 4, 255 and 256 cover every remainder mod 3 (255 leaves 0 and 256 leaves 1),
// so each padding form is encoded and decoded.
TEST(EncodingTest, Base64RoundTripsAndDecodesStrictly) {
  const std::string all_bytes = [] {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
  }();
  for (size_t length : {0, 1, 2, 3, 4, 255, 256}) {
    const std::string data = all_bytes.substr(0, length);
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << length;
    std::string unpadded = Base64Encode(data);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(Base64DecodeUnpadded(unpadded), data) << length;
  }
  EXPECT_EQ(Base64Encode("Username:"), "VXNlcm5hbWU6");
  // The decoded bytes hold NULs, so the expected string is built with its explicit length of 13.
  EXPECT_EQ(Base64Decode("AGCosOOtRXHhM2JgsP=="), std::string("\0alice\0secret", 13));
  // OpenSSL's block decoder would take most of these; a strict reader must not.
  for (std::string bad : {"YQ", "Y===", "YQ=a", "Y Q=", "YQ==YQ==", "====", "*", "YQ==\n"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  // "Y" is 1 mod 4 and cannot hold a whole byte; "YQ==" fails because the unpadded reader takes no
  // '=' at all.
  EXPECT_FALSE(Base64DecodeUnpadded("Y"));
  EXPECT_FALSE(Base64DecodeUnpadded("YQ=="));
}

TEST(EncodingTest, URLSafeAndHex) {
  // The results show '-' and '_' where the standard alphabet would give '+' and '/', and no
  // padding.
  EXPECT_EQ(Base64URLEncode(std::string("\xfb\xff\xfe", 3)), "-__-");
  EXPECT_EQ(Base64URLEncode("a"), "YQ");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}};
  // Inputs of length 0 to 6 reach every remainder twice, so each unpadded tail length is checked.
  for (const auto& c : cases) EXPECT_EQ(Base64URLEncode(c.in), c.out) << c.in;
  // The explicit length of 3 keeps the leading NUL in the view.
  EXPECT_EQ(HexString(std::string_view("\x00\xab\x7f", 3)), "00ab7f");
}

// Sixteen random bytes give 32 lower-case hex digits; two draws matching would point to a
// repeating source.
TEST(RandomTest, HexIdsHaveTheirLengthAndDiffer) {
  auto a = RandomHex(16), b = RandomHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
}

// MakeDirs creates every missing parent, accepts a directory that already exists, and fails when a
// path component is a regular file, with an error message that names the path.
TEST(FilesTest, MakeDirsCreatesParentsAndRefusesAFile) {
  testutil::TempDir dir("lumend-base");
  const std::string deep = dir.Path() + "/a/b/c";
  ASSERT_TRUE(MakeDirs(deep, 0750));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(MakeDirs(deep, 0750)) << "an existing directory is fine";
  std::ofstream(dir.Path() + "/file") << "x";
  auto over_file = MakeDirs(dir.Path() + "/file/sub", 0750);
  ASSERT_FALSE(over_file);
  EXPECT_THAT(over_file.error().Message(), testing::HasSubstr("file"));
}

// The five markup characters become named entities, and tab, CR and LF become numeric references;
// non-ASCII bytes pass through unchanged.
TEST(TextTest, XMLEscapeLeavesOnlyText) {
  EXPECT_EQ(XMLEscape("a<b>&\"c'\t\r\n\xc3\xa9"),
            "a&lt;b&gt;&amp;&quot;c&apos;&#x9;&#xD;&#xA;\xc3\xa9");
  // Input that already looks escaped is escaped again, so its '&' becomes "&amp;".
  EXPECT_EQ(XMLEscape("&amp;"), "&amp;amp;");  // never taken for an escape already made
}

// dotted tells whether the text was written in dotted IPv4 form; an IPv4-mapped IPv6 address
// counts as IPv4 with four bytes and is shown dotted, even though dotted is false.
TEST(IPTest, ParsesBothFamiliesAndNothingElse) {
  struct Case {
    std::string text;
    bool ok;
    bool dotted;
    bool v4;
    std::string shown;
  } cases[] = {
      {"192.0.2.1", true, true, true, "192.0.2.1"},
      {"2001:DB8:0:0::1", true, false, false, "2001:db8::1"},
      {"::ffff:192.0.2.1", true, false, true, "192.0.2.1"},
      {"::1", true, false, false, "::1"},
      {"", false, false, false, ""},
      {" 192.0.2.1", false, false, false, ""},
      {std::string("192.0.2.1\0.9", 13), false, false, false, ""},
      {"192.0.2", false, false, false, ""},
      {"[::1]", false, false, false, ""},
      {"192.0.2.1:25", false, false, false, ""},
      {"mail.example.org", false, false, false, ""},
  };
  for (const Case& c : cases) {
    const auto ip = ParseIP(c.text);
    // ASSERT ends the test on a mismatch, so the checks below never read an absent value.
    ASSERT_EQ(ip.has_value(), c.ok) << c.text;
    if (!ip) continue;
    EXPECT_EQ(ip->dotted, c.dotted) << c.text;
    EXPECT_EQ(ip->IsV4(), c.v4) << c.text;
    EXPECT_EQ(ip->Bytes().size(), c.v4 ? 4u : 16u) << c.text;
    EXPECT_EQ(ip->String(), c.shown) << c.text;
  }
  // One IPv4 address in its three forms is one address.
  const uint8_t raw[4] = {192, 0, 2, 1};
  // The two parses differ in dotted yet compare equal, so equality looks at the address, not at
  // how it was written.
  EXPECT_EQ(ParseIP("192.0.2.1"), ParseIP("::ffff:192.0.2.1"));
  EXPECT_EQ(IPFromBytes(raw), ParseIP("192.0.2.1"));
  // A span of three bytes is neither family, so IPFromBytes gives nothing.
  EXPECT_FALSE(IPFromBytes(std::span<const uint8_t>(raw, 3)));
}

// Only ASCII letters are upper-cased; the bytes of the accented letter are left as they are.
TEST(TextTest, UpperCaseIsASCIIOnly) { EXPECT_EQ(ToUpper("ehlo \xc3\xa9x"), "EHLO \xc3\xa9X"); }

// Every control byte in outside text is escaped, so a CR or LF cannot start a forged log line; a
// single trailing newline is dropped, and UTF-8 is kept.
TEST(LogTest, OutsideTextCannotStartALine) {
  struct Case {
    std::string text, written;
  };
  const std::vector<Case> cases = {
      {"helo=evil\r\n2026/01/01 00:00:00.000000 [mx] forged",
       "helo=evil\\r\\n2026/01/01 00:00:00.000000 [mx] forged"},
      {"bare\nlf and \rcr", "bare\\nlf and \\rcr"},
      {std::string("nul\0tab\tesc\x1b del\x7f", 17), "nul\\x00tab\\x09esc\\x1b del\\x7f"},
      {"ends with one newline\n", "ends with one newline"},
      {"utf-8 stays: caf\xc3\xa9", "utf-8 stays: caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each case means Text() holds exactly this one line.
    testutil::RecordingLogSink logs;
    Logf("[test] {}", c.text);
    const std::string out = logs.Text();
    ASSERT_TRUE(out.ends_with("\n")) << out;
    // The only newline is the final one, so the whole case stayed on a single line.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    EXPECT_TRUE(out.ends_with(" [test] " + c.written + "\n")) << out;
  }
}

}  // namespace
}  // namespace base
