// What a hostile client tries over a real socket: literal sizes that wrap
// around, sets that repeat the whole mailbox, commands refused yet run,
// guessing passwords, and floods of connections. Each must cost the server
// no more than an ordinary client does and lock no one else out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/imap/fixture_for_test.h"
#include "internal/maildir/names.h"
#include "internal/net/hostile_for_test.h"

namespace imap {
namespace {

using ::testing::ElementsAre;
using testing::IMAPTest;
using ::testing::StartsWith;

class AttacksTest : public IMAPTest {
 protected:
  // count small messages straight into new, quicker than delivering each.
  void Fill(int count) {
    for (int i = 0; i < count; ++i) {
      std::ofstream(Path(fmt::format("new/{:010}.m{}.test", i, i)))
          << "Subject: " << i << "\r\n\r\nbody\r\n";
    }
  }
};

TEST_F(AttacksTest, ALiteralSizeThatWrapsAroundIsRefusedBeforeLogin) {
  Start();
  // 30 bytes of line plus this size wrap past 2^64 to a few bytes.
  for (const std::string size : {"18446744073709551596", "18446744073709551615", "65537"}) {
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    client->Write("a LOGIN {" + size + "}\r\n");
    EXPECT_EQ(client->ReadLine(), "a BAD Command line too long") << size;
    // What the client sends next is read as commands, each one capped.
    client->Write(std::string(100000, 'x') + "\r\n");
    EXPECT_EQ(client->ReadLine(), "* BAD Command line too long");
    EXPECT_EQ(client->Cmd("NOOP").tagged, "OK NOOP completed");
  }
  // Bytes that follow without waiting cannot be told from commands.
  auto client = Connect();
  client->Write("a LOGIN {18446744073709551596+}\r\n" + std::string(1000, 'x'));
  EXPECT_EQ(client->ReadLine(), "a BAD Command line too long");
  EXPECT_TRUE(client->Closed());
}

TEST_F(AttacksTest, ARefusedCommandIsNeverRun) {
  Fill(3);
  Start();
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(client->Cmd("STORE 1:3 FLAGS.SILENT (\\Flagged)").tagged, "OK STORE completed");
  client->Write("t STORE 1:3 FLAGS {70000}\r\n");
  EXPECT_EQ(client->ReadLine(), "t BAD Command line too long");
  // The next answer is the next command's: no second completion for t,
  // and the flags are as they were.
  EXPECT_THAT(client->Cmd("FETCH 1:3 FLAGS").lines,
              ElementsAre("* 1 FETCH (FLAGS (\\Flagged))", "* 2 FETCH (FLAGS (\\Flagged))",
                          "* 3 FETCH (FLAGS (\\Flagged))"));
}

TEST_F(AttacksTest, RepeatedSetsNameEachMessageOnce) {
  Fill(20);
  Start();
  auto client = LoggedIn();
  ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
  std::vector<std::string> copies(50, "1:4294967295");
  const std::string set = fmt::format("{}", fmt::join(copies, ","));
  struct Case {
    std::string command;
    size_t answers;
  } cases[] = {
      {"UID FETCH " + set + " UID", 20},
      {"FETCH " + set + ",5,3:4,*:1 UID", 20},
      {"UID STORE " + set + " +FLAGS (\\Seen)", 20},
      {"UID FETCH 15:4294967295,1,2,3,2:1 UID", 9},
  };
  for (const Case& c : cases) {
    const auto r = client->Cmd(c.command);
    EXPECT_EQ(r.lines.size(), c.answers) << c.command.substr(0, 40);
    EXPECT_THAT(r.tagged, StartsWith("OK")) << c.command.substr(0, 40);
  }
}

TEST_F(AttacksTest, WorkStopsWhenTheClientHasGone) {
  constexpr int kMessages = 3000;
  Fill(kMessages);
  Start();
  {
    auto client = LoggedIn();
    ASSERT_EQ(client->Cmd("SELECT INBOX").tagged, "OK [READ-WRITE] SELECT completed");
    client->Write("a STORE 1:* +FLAGS (\\Seen)\r\n");
  }  // gone without reading a byte of the answer
  // Close waits for the session to end.
  ASSERT_TRUE(server_->Close());
  const auto renamed = maildir::testing::TempTree::Names(Path("cur")).size();
  EXPECT_LT(renamed, static_cast<size_t>(kMessages));
}

TEST_F(AttacksTest, ThreeFailedLoginsEndTheConnectionButLockNoOneOut) {
  Start();
  auto client = Connect();
  EXPECT_EQ(client->Cmd("LOGIN alice@example.test wrong1").tagged,
            "NO [AUTHENTICATIONFAILED] LOGIN failed");
  EXPECT_EQ(client->Cmd("LOGIN alice@example.test wrong2").tagged,
            "NO [AUTHENTICATIONFAILED] LOGIN failed");
  client->Write("c AUTHENTICATE PLAIN AGFsaWNlQGV4YW1wbGUudGVzdAB3cm9uZw==\r\n");
  EXPECT_EQ(client->ReadLine(), "c NO Authentication failed");
  EXPECT_EQ(client->ReadLine(), "* BYE Too many failed logins");
  EXPECT_TRUE(client->Closed());
  // The right password still works, from the same address too.
  auto user = LoggedIn();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->Cmd("NOOP").tagged, "OK NOOP completed");
}

TEST_F(AttacksTest, AFloodOfUnauthenticatedConnectionsDelaysNewcomers) {
  Start(FastIdle(), {WithMaxUnauthenticated(2)});
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(first && second);
  // A third is held in the listen queue: its handshake gets no answer.
  auto conn = net::Dial(base::Context::Background().WithTimeout(std::chrono::seconds(10)), addr_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Write(net::ClientHello()));
  char byte;
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  auto early = (*conn)->Read(std::span<char>(&byte, 1));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(base::ErrorKind::kTimeout)) << early.error().Message();
  // Once one of the others logs in, the newcomer is served.
  EXPECT_EQ(first->Cmd("LOGIN alice@example.test \"correct horse battery\"").tagged,
            "OK LOGIN completed");
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto served = (*conn)->Read(std::span<char>(&byte, 1));
  EXPECT_TRUE(served) << served.error().Message();
  // And one that gave up frees its place too.
  second.reset();
  auto fourth = Connect();
  EXPECT_NE(fourth, nullptr);
}

TEST_F(AttacksTest, OneAddressHoldsOnlyItsShareOfUnauthenticatedPlaces) {
  Start();
  std::vector<std::unique_ptr<testing::Client>> held;
  for (size_t i = 0; i < kMaxUnauthenticatedPerSource; ++i) {
    held.push_back(Connect());
    ASSERT_NE(held.back(), nullptr);
  }
  // One more from the same address is told so at once rather than waiting.
  auto refused = net::DialTLS(base::Context::Background().WithTimeout(std::chrono::seconds(10)),
                              addr_, tls_.Client, "localhost");
  ASSERT_TRUE(refused) << refused.error().Message();
  testing::Client told(std::move(*refused));
  EXPECT_EQ(told.ReadLine(), "* BYE Too many connections, try again later");
  // A place freed by a login serves the next one.
  EXPECT_EQ(held.front()->Cmd("LOGIN alice@example.test \"correct horse battery\"").tagged,
            "OK LOGIN completed");
  EXPECT_NE(Connect(), nullptr);
}

}  // namespace
}  // namespace imap
