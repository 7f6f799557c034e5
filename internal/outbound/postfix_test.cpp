// Delivery to a real Postfix as the remote mail exchanger: the worker's pass
// sends a queued message over STARTTLS with our DKIM signature, and dkimpy
// verifies the signature of the message Postfix filed against the key in the
// database. Also the relay-host path into Postfix with AUTH PLAIN after
// STARTTLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/log_for_test.h"
#include "internal/dkim/dkimpy_for_test.h"
#include "internal/dkim/keystore.h"
#include "internal/outbound/constructor.h"
#include "internal/outbound/test_postfix.h"
#include "internal/store/store_test_util.h"

namespace outbound {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;

const auto kBackground = base::Context::Background();

constexpr std::string_view kMessage =
    "From: Alice <alice@one.test>\r\n"
    "To: Bob <bob@far.test>\r\n"
    "Subject: Postfix round trip\r\n"
    "Date: Sat, 01 Jun 2030 12:00:00 +0000\r\n"
    "Message-ID: <roundtrip@one.test>\r\n"
    "\r\n"
    "Hello Bob,\r\n"
    ".this line starts with a dot\r\n"
    "bye\r\n";

// Maildir files keep lines with bare LF; DKIM hashes CRLF lines.
std::string withCRLF(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

class PostfixTest : public store::StoreTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/postfix")) {
      GTEST_SKIP() << "a private Postfix needs root and the postfix package";
    }
    StoreTest::SetUp();

    store::Domain domain{.ID = std::string(64, 'd'),
                         .Name = "one.test",
                         .Type = "hosted",
                         .OwnerID = "",
                         .Status = "active",
                         .MailHostname = "",
                         .CreatedAt = {}};
    ASSERT_TRUE(st_->CreateDomain(domain));
    keys_ = std::make_shared<dkim::KeyStore>(st_->Handle());
    auto key = keys_->EnsureDomainKey(domain.ID, domain.Name, "mail");
    ASSERT_TRUE(key) << key.error().Message();
    auto record = dkim::DNSRecord(*key);
    ASSERT_TRUE(record);
    record_ = *record;

    queue_ = std::make_shared<Queue>(st_->Handle());
    auto keys = keys_;
    deliverer_ = NewDeliverer({
        .Queue = queue_,
        .LocalHost = "out.one.test",
        .LookupMX =
            [](const base::Context&, std::string_view) {
              return base::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
            },
        .DialTimeout = seconds(10),
        .MaxAttempts = 7,
        .DBLookup = std::make_shared<StoreLookup>(*st_),
        .Signer = NewDKIMSigner(
            dkim::Signer{.GetKey = [keys](std::string_view d) { return keys->GetForDomain(d); }}),
    });
  }

  // Starts the Postfix of this test and points the deliverer at it.
  void StartPostfix(const TestPostfixOptions& options = {}) {
    auto started = TestPostfix::Start("far.test", options);
    ASSERT_TRUE(started) << started.error().Message();
    postfix_ = std::move(*started);
    auto trusting =
        net::TLSClientConfig::New({.verify = true, .root_certificates_pem = postfix_->CAPem()});
    ASSERT_TRUE(trusting);
    deliverer_->Port = postfix_->Port();
    deliverer_->TLS = *trusting;
  }

  // Queues message from alice to bob and runs one pass of the worker; what
  // the pass logged goes to log when asked for.
  void DeliverOnce(std::string_view message, std::string* log = nullptr) {
    ASSERT_TRUE(queue_->Enqueue(kBackground, message, "alice@one.test", {"bob@far.test"}, "", ""));
    base::testutil::RecordingLogSink logs;
    NewWorker(queue_, deliverer_)->tick(kBackground);
    std::string logged = logs.Text();
    if (log != nullptr) *log = std::move(logged);
  }

  // After a pass that marked the message delivered: the copy Postfix filed.
  void AwaitFiled(std::string& filed, std::string_view pass_log = "") {
    ASSERT_EQ(OnlyRowStatus(), "delivered ") << pass_log << postfix_->Log();
    auto message = postfix_->AwaitMessage(milliseconds(30000));
    ASSERT_TRUE(message) << postfix_->Log();
    filed = std::move(*message);
  }

  std::string OnlyRowStatus() {
    std::string status;
    auto done =
        st_->Handle()->Query("SELECT status || ' ' || IFNULL(last_error, '') FROM outbound_queue",
                             {}, [&](const store::Row& row) -> base::Result<void> {
                               status = row.Text(0);
                               return {};
                             });
    EXPECT_TRUE(done);
    return status;
  }

  std::unique_ptr<TestPostfix> postfix_;
  std::shared_ptr<dkim::KeyStore> keys_;
  std::string record_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Deliverer> deliverer_;
};

TEST_F(PostfixTest, SignedMessageArrivesOverStartTLSAndVerifies) {
  ASSERT_NO_FATAL_FAILURE(StartPostfix());
  std::string log;
  const std::string message =
      "From: Alice <alice@one.test>\r\n"
      "To: Bob <bob@far.test>\r\n"
      "Cc: Carol <carol@far.test>\r\n"
      "Reply-To: Alice <alice@one.test>\r\n"
      "Subject: Postfix round trip\r\n"
      "Date: Sat, 01 Jun 2030 12:00:00 +0000\r\n"
      "Message-ID: <roundtrip@one.test>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "Hello Bob,\r\n"
      ".this line starts with a dot\r\n"
      "bye\r\n";
  ASSERT_NO_FATAL_FAILURE(DeliverOnce(message, &log));
  EXPECT_THAT(log, HasSubstr("[outbound] DKIM: signed alice@one.test, "));
  std::string filed;
  ASSERT_NO_FATAL_FAILURE(AwaitFiled(filed, log));
  EXPECT_THAT(
      filed,
      HasSubstr("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=one.test; s=mail; "));
  EXPECT_THAT(filed, testing::Not(HasSubstr("\n..this line starts with a dot\n")));
  EXPECT_THAT(filed, HasSubstr("\n.this line starts with a dot\n"));
  // Every field a reader sees is signed, and the ones a forger would add a
  // copy of are over-signed.
  EXPECT_THAT(filed, HasSubstr("; h=from:from:to:to:cc:cc:subject:subject:date:message-id:"
                               "reply-to:reply-to:mime-version:content-type; b="));
  const std::string received = withCRLF(filed);
  std::string tampered = received;
  tampered.replace(tampered.find("Hello Bob"), 9, "Hello Eve");
  std::string reply_to_added = received;
  reply_to_added.insert(reply_to_added.find("\r\n\r\n") + 2, "Reply-To: mallory@evil.test\r\n");
  std::string subject_added = received;
  subject_added.insert(0, "Subject: new bank details\r\n");
  EXPECT_THAT(
      dkim::testing::dkimpyVerifies(record_, {received, tampered, reply_to_added, subject_added}),
      testing::ElementsAre(true, false, false, false));

  // Postfix saw STARTTLS and our EHLO name on the connection that carried the mail.
  const std::string postfix_log = postfix_->Log();
  EXPECT_THAT(postfix_log, HasSubstr("TLS connection established from localhost[127.0.0.1]"));
  EXPECT_THAT(postfix_log, testing::ContainsRegex("ehlo=2 starttls=1 mail=1 rcpt=1 data=1 quit=1"));
  EXPECT_THAT(postfix_log, HasSubstr("from=<alice@one.test>"));
}

// A bare CR goes out as a line end of its own, so a message cannot carry
// an end of data and a second transaction past a peer that ends lines at a
// lone CR: Postfix files one message with every line intact.
TEST_F(PostfixTest, BareCarriageReturnsArriveAsLineEnds) {
  ASSERT_NO_FATAL_FAILURE(StartPostfix());
  const std::string smuggling =
      "From: Alice <alice@one.test>\r\n"
      "To: Bob <bob@far.test>\r\n"
      "Subject: bare CR\r\n"
      "\r\n"
      "first\r.\rMAIL FROM:<mallory@one.test>\rRCPT TO:<bob@far.test>\rlast\r\n";
  ASSERT_NO_FATAL_FAILURE(DeliverOnce(smuggling));
  std::string filed;
  ASSERT_NO_FATAL_FAILURE(AwaitFiled(filed));
  EXPECT_THAT(filed, HasSubstr("\n\nfirst\n.\nMAIL FROM:<mallory@one.test>\nRCPT "
                               "TO:<bob@far.test>\nlast\n"));
  EXPECT_EQ(filed.find('\r'), std::string::npos);
  EXPECT_THAT(postfix_->Log(), testing::ContainsRegex("mail=1 rcpt=1 data=1 quit=1"));
}

// Postfix's 550 for an unknown recipient is its final word: the row fails
// on the first try and the sender's report carries the reply.
TEST_F(PostfixTest, RefusedRecipientFailsAtOnceWithAReport) {
  ASSERT_NO_FATAL_FAILURE(StartPostfix({.Mailboxes = {"bob@far.test"}}));
  ASSERT_TRUE(
      queue_->Enqueue(kBackground, kMessage, "alice@one.test", {"nosuch@far.test"}, "", ""));
  base::testutil::RecordingLogSink logs;
  NewWorker(queue_, deliverer_)->tick(kBackground);
  const std::string log = logs.Text();

  const std::string reply =
      "RCPT TO: 550 5.1.1 <nosuch@far.test>: Recipient address rejected: User unknown in virtual "
      "mailbox table (policy opportunistic; TLSv1.3, certificate verified)";
  std::string status;
  ASSERT_TRUE(st_->Handle()->Query(
      "SELECT status || ' ' || attempts || ' ' || last_error FROM outbound_queue "
      "WHERE env_to = 'nosuch@far.test'",
      {}, [&](const store::Row& row) -> base::Result<void> {
        status = row.Text(0);
        return {};
      }));
  EXPECT_EQ(status, "failed 1 " + reply) << log << postfix_->Log();
  EXPECT_THAT(log,
              HasSubstr("[outbound] nosuch@far.test FAILED after 1 attempts: " + reply + "\n"));
  EXPECT_THAT(log, HasSubstr("[outbound] NDR queued for alice@one.test (failed message to "
                             "nosuch@far.test)\n"));
  EXPECT_THAT(log, testing::Not(HasSubstr("nosuch@far.test deferred")));
  std::string report;
  ASSERT_TRUE(st_->Handle()->Query(
      "SELECT raw_message FROM outbound_queue WHERE env_from = '' AND env_to = 'alice@one.test'",
      {}, [&](const store::Row& row) -> base::Result<void> {
        report = row.Text(0);
        return {};
      }));
  EXPECT_THAT(report, HasSubstr("   Last error: " + reply + "\r\n"));
  EXPECT_THAT(report, HasSubstr("   Attempts: 1\r\n"));
  EXPECT_THAT(report, HasSubstr("Final-Recipient: rfc822; nosuch@far.test\r\n"));

  // The known mailbox beside it still gets its mail.
  ASSERT_NO_FATAL_FAILURE(DeliverOnce(kMessage));
  auto filed = postfix_->AwaitMessage(milliseconds(30000));
  ASSERT_TRUE(filed) << postfix_->Log();
  EXPECT_THAT(*filed, HasSubstr("Subject: Postfix round trip"));
}

TEST_F(PostfixTest, RelayHostPathWithAuthPlainOverStartTLS) {
  ASSERT_NO_FATAL_FAILURE(StartPostfix({.User = "relay-user", .Password = "relay secret"}));
  deliverer_->Smarthost = "127.0.0.1:" + postfix_->Port();
  deliverer_->SmarthostUser = "relay-user";
  deliverer_->SmarthostPass = "relay secret";
  deliverer_->LookupMX = [](const base::Context&,
                            std::string_view) -> base::Result<std::vector<std::string>> {
    ADD_FAILURE() << "no MX look-up with a relay host";
    return base::Fail("unexpected");
  };
  ASSERT_NO_FATAL_FAILURE(DeliverOnce(kMessage));
  std::string filed;
  ASSERT_NO_FATAL_FAILURE(AwaitFiled(filed));
  EXPECT_THAT(dkim::testing::dkimpyVerifies(record_, {withCRLF(filed)}),
              testing::ElementsAre(true));
  const std::string postfix_log = postfix_->Log();
  EXPECT_THAT(postfix_log, HasSubstr("sasl_method=PLAIN, sasl_username=relay-user"));
  EXPECT_THAT(postfix_log,
              testing::ContainsRegex("ehlo=2 starttls=1 auth=1 mail=1 rcpt=1 data=1 quit=1"));
}

TEST_F(PostfixTest, RelayHostRefusesWrongCredentials) {
  ASSERT_NO_FATAL_FAILURE(StartPostfix({.User = "relay-user", .Password = "relay secret"}));
  deliverer_->Smarthost = "127.0.0.1:" + postfix_->Port();
  deliverer_->SmarthostUser = "relay-user";
  deliverer_->SmarthostPass = "wrong";
  ASSERT_NO_FATAL_FAILURE(DeliverOnce(kMessage));
  EXPECT_THAT(OnlyRowStatus(), testing::StartsWith("deferred 535 5.7.8 ")) << postfix_->Log();
}

}  // namespace
}  // namespace outbound
