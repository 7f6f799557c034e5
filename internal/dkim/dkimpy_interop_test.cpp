// Interoperability with dkimpy (python3-dkim, run by Debian's own python3):
// what we sign, it verifies given our published record; what it signs in
// every canonicalization, we verify.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/dkim/dkimpy_for_test.h"
#include "internal/dkim/fake_resolver_for_test.h"
#include "internal/dkim/shared_key_for_test.h"
#include "internal/dkim/sign.h"
#include "internal/dkim/verify.h"

namespace dkim {
namespace {

using testing::dkimpyVerifies;
using testing::FakeResolver;
using testing::sharedKey;

// Messages that stress canonicalization: folding, repeated fields, odd
// white space, bare LF endings, trailing blank lines, 8-bit bytes.
const std::vector<std::pair<std::string, std::string>>& sampleMessages() {
  static const std::vector<std::pair<std::string, std::string>> messages = {
      {"plain",
       "From: Alice <alice@example.test>\r\nTo: bob@example.org\r\nSubject: Hello\r\n"
       "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nMessage-ID: <1@example.test>\r\n\r\n"
       "Hi Bob.\r\n"},
      {"folded and spaced",
       "From:   Alice   <alice@example.test>  \r\nSubject:\tLunch  at\r\n \t noon?  \r\n"
       "To: bob@example.org,\r\n\tcarol@example.org\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
       "\r\n  indented  line \t\r\n\r\ntrailing blanks\r\n\r\n\r\n \r\n"},
      {"repeated fields",
       "Received: from a\r\nFrom: alice@example.test\r\nSubject: first\r\nReceived: from b\r\n"
       "Subject: second\r\n\r\nbody\r\n"},
      {"bare LF",
       "From: alice@example.test\nSubject: lf\n  folded\nTo: b@example.org\n\nline 1\nline 2\n\n"},
      {"bare LF header, CRLF blank line in the body",
       "From: alice@example.test\nTo: b@example.org\n\nHello: world\r\n\r\nmore\r\n"},
      {"empty body", "From: alice@example.test\r\nSubject: nothing\r\n\r\n"},
      {"8-bit body",
       "From: alice@example.test\r\nSubject: caf\xc3\xa9\r\n\r\ncaf\xe9  na\xefve\r\n"},
      // Raw UTF-8 in a header, with no-break spaces next to ordinary ones.
      {"no-break spaces in a header",
       "From: alice@example.test\r\nSubject: Bonjour\xc2\xa0! \xc2\xa0 \xe2\x80\x83ok\xc2\xa0\r\n"
       "To: b@example.org\r\n\r\nbody\xc2\xa0 \r\n"},
      {"no final line break", "From: alice@example.test\r\nTo: b@example.org\r\n\r\nno newline"},
  };
  return messages;
}

// A field put right below our DKIM-Signature field (the first line), or
// after the last field of the header.
std::string insertBelowSignature(std::string message, const std::string& field) {
  return message.insert(message.find("\r\n") + 2, field);
}
std::string insertAtHeaderEnd(std::string message, const std::string& field) {
  return message.insert(message.find("\r\n\r\n") + 2, field);
}

TEST(DKIMInterop, DkimpyVerifiesWhatWeSign) {
  std::vector<std::string> signedMessages;
  for (const auto& [name, message] : sampleMessages()) {
    auto signedMessage = signMessage(message, sharedKey(), std::time(nullptr));
    ASSERT_TRUE(signedMessage.has_value()) << name;
    signedMessages.push_back(*signedMessage);
  }
  // Negative controls in the same run: an altered body, copies of
  // over-signed fields added on top and at the bottom of the header, and
  // the right message under another key's record.
  std::string altered = signedMessages[0];
  altered.replace(altered.find("Hi Bob"), 6, "Hi Bub");
  const std::vector<std::pair<std::string, std::string>> negatives = {
      {"altered body", altered},
      {"Reply-To added", insertAtHeaderEnd(signedMessages[0], "Reply-To: mallory@evil.test\r\n")},
      {"Cc added on top", insertBelowSignature(signedMessages[0], "Cc: mallory@evil.test\r\n")},
      {"second Subject on top",
       insertBelowSignature(signedMessages[0], "Subject: new bank details\r\n")},
  };
  for (const auto& [name, message] : negatives) signedMessages.push_back(message);
  const size_t positives = sampleMessages().size();

  const std::vector<bool> verdicts = dkimpyVerifies(*DNSRecord(sharedKey()), signedMessages);
  ASSERT_EQ(verdicts.size(), positives + negatives.size());
  for (size_t i = 0; i < positives; ++i) {
    EXPECT_TRUE(verdicts[i]) << sampleMessages()[i].first;
  }
  for (size_t i = 0; i < negatives.size(); ++i) {
    EXPECT_FALSE(verdicts[positives + i]) << negatives[i].first;
  }

  auto other = NewKey("example.test", "sel");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(dkimpyVerifies(*DNSRecord(*other), {signedMessages[0]}), std::vector<bool>{false});
}

TEST(DKIMInterop, WeVerifyWhatDkimpySigns) {
  struct Mode {
    const char* header;
    const char* body;
    bool length;
  };
  const Mode modes[] = {
      {"relaxed", "relaxed", false}, {"simple", "simple", false},  {"relaxed", "simple", false},
      {"simple", "relaxed", false},  {"relaxed", "relaxed", true},
  };
  auto pem = privateKeyPEM(sharedKey());
  ASSERT_TRUE(pem.has_value());
  std::vector<testing::DkimpySignJob> jobs;
  std::vector<std::pair<std::string, std::string>> cases;  // label, message
  for (const Mode& mode : modes) {
    for (const auto& [name, message] : sampleMessages()) {
      jobs.push_back({message, mode.header, mode.body, mode.length});
      cases.emplace_back(
          fmt::format("{}/{}{} {}", mode.header, mode.body, mode.length ? " l=" : "", name),
          message);
    }
  }
  const std::vector<std::string> fields = testing::dkimpySign(*pem, "sel", "example.test", jobs);
  ASSERT_EQ(fields.size(), cases.size());

  auto resolver = std::make_shared<FakeResolver>();
  resolver->records["sel._domainkey.example.test"] = {*DNSRecord(sharedKey())};
  const Verifier verifier(resolver);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [label, message] = cases[i];
    const std::string& field = fields[i];
    ASSERT_TRUE(field.starts_with("DKIM-Signature:")) << label << "\n" << field;

    auto results = verifier.Verify(base::Context::Background(), field + message);
    ASSERT_EQ(results.size(), 1u) << label;
    EXPECT_EQ(VerdictText(results[0].Result), "pass") << label << ": " << results[0].Reason << "\n"
                                                      << field;
    EXPECT_EQ(results[0].Domain, "example.test");

    // A change to a field dkimpy signed is noticed.
    std::string altered = field + message;
    altered.replace(altered.find("From:", field.size()) + 5, 1, "\tX");
    EXPECT_EQ(VerdictText(verifier.Verify(base::Context::Background(), altered)[0].Result), "fail")
        << label;
  }
}

}  // namespace
}  // namespace dkim
