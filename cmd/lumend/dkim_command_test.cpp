// `lumend dkim show`: usage and exit codes, the record it prints, a key
// made once and shown again unchanged, and that record verifying dkimpy's
// view of mail our signer signs with the stored key.
#include <gtest/gtest.h>

#include "cmd/lumend/commands.h"
#include "internal/dkim/dkimpy_for_test.h"
#include "internal/dkim/keystore.h"
#include "internal/dkim/sign.h"
#include "internal/dkim/temp_store_for_test.h"

namespace {

struct Outcome {
  int code;
  std::string out, err;
};

class DKIMShowCommand : public ::testing::Test {
 protected:
  void SetUp() override { temp_.AddDomain(std::string(64, 'b'), "example.test"); }

  Outcome run(const CommandArgs& args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = RunDKIMCommand(cfg_, temp_.st(), args);
    std::fflush(stdout);
    Outcome outcome{code, ::testing::internal::GetCapturedStdout(),
                    ::testing::internal::GetCapturedStderr()};
    return outcome;
  }

  config::Config cfg_;
  dkim::testing::TempStore temp_;
};

TEST_F(DKIMShowCommand, WrongUsageExitsTwo) {
  for (const CommandArgs& args :
       {CommandArgs{}, CommandArgs{"show"}, CommandArgs{"list", "example.test"},
        CommandArgs{"SHOW", "example.test"}}) {
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "usage: lumend dkim show <domain>\n");
  }
}

TEST_F(DKIMShowCommand, UnknownDomainExitsOne) {
  const Outcome outcome = run({"show", "nowhere.test"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "unknown domain\n");
}

TEST_F(DKIMShowCommand, CreatesTheKeyOnceAndPrintsTheSameRecordAgain) {
  const Outcome first = run({"show", "  Example.TEST "});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string head = "tolven-example.test._domainkey.example.test TXT:\nv=DKIM1; k=rsa; p=";
  ASSERT_TRUE(first.out.starts_with(head)) << first.out;
  const std::string p = first.out.substr(head.size(), first.out.size() - head.size() - 1);
  EXPECT_TRUE(first.out.ends_with("\n"));
  EXPECT_EQ(p.find_first_of(" \r\n-"), std::string::npos);
  EXPECT_GT(p.size(), 360u);  // SPKI of a 2048-bit key

  // Another configured selector does not replace the existing key.
  cfg_.DKIMSelector = "mail";
  const Outcome second = run({"show", "example.test", "ignored"});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, first.out);

  // The printed record is the stored key's: dkimpy verifies mail our
  // signer signs with it.
  dkim::KeyStore keys(temp_.db());
  const dkim::Signer signer{[&](std::string_view domain) { return keys.GetForDomain(domain); }};
  auto signedMessage =
      signer.Sign("From: a@example.test\r\nSubject: hi\r\n\r\nbody\r\n", "a@example.test");
  ASSERT_TRUE(signedMessage.has_value());
  const std::string record = first.out.substr(first.out.find('\n') + 1, std::string::npos);
  EXPECT_EQ(dkim::testing::dkimpyVerifies(record.substr(0, record.size() - 1), {*signedMessage}),
            std::vector<bool>{true});
}

TEST_F(DKIMShowCommand, ConfiguredSelectorNamesANewKey) {
  cfg_.DKIMSelector = "mail";
  const Outcome outcome = run({"show", "example.test"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_TRUE(outcome.out.starts_with("mail._domainkey.example.test TXT:\nv=DKIM1; k=rsa; p="));
}

TEST_F(DKIMShowCommand, KeyFailureExitsOneWithoutTheKey) {
  auto done = temp_.db()->Exec(
      "INSERT INTO dkim_keys (id, domain_id, selector, private_pem, public_pem) VALUES "
      "('x', ?, 's', '-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n', 'p')",
      {std::string(64, 'b')});
  ASSERT_TRUE(done.has_value());
  const Outcome outcome = run({"show", "example.test"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "key: parse private key: malformed key data\n");
}

}  // namespace
