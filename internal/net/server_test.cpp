// The shared accept loop: its limits (refusing, waiting, screening, places
// given back early), the drain that wakes a waiting handler and lets work
// under way finish, and a Close that interrupts what is left and returns
// only once no connection thread holds anything of the server.
#include "internal/net/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/net/dial.h"

namespace net {
namespace {

using std::chrono::seconds;

class ConnectionServerTest : public testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }

  void Start(ConnectionServer::Options options, ConnectionServer::Handler handler) {
    auto listener = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().Message();
    listener_ = std::move(*listener);
    server_ = std::make_unique<ConnectionServer>(std::move(options));
    serving_ = std::thread(
        [this, handler = std::move(handler)] { served_ = server_->Serve(*listener_, handler); });
  }

  std::unique_ptr<Conn> Client() {
    auto conn = Dial(base::Context::Background().WithTimeout(seconds(10)), listener_->Addr());
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return nullptr;
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + seconds(30));
    return std::move(*conn);
  }

  // The next line the server sent, "<EOF>" at the end of the stream.
  static std::string Next(Conn& conn) {
    auto line = conn.ReadLine(1024);
    if (!line) return IsEOF(line.error()) ? "<EOF>" : "<" + line.error().Message() + ">";
    return line->text;
  }

  static void Say(Conn& conn, std::string_view text) {
    ASSERT_TRUE(conn.Write(std::string(text) + "\r\n"));
  }

  // Greets, then serves lines until the client leaves or says "quit":
  // "login" gives the admission place back, "work" takes the next line as
  // work a drain lets finish. A drain is answered "bye" while waiting for
  // the client.
  ConnectionServer::Handler Chat() {
    return [this](const ConnectionServer::Accepted& client) {
      Conn& conn = client.conn;
      (void)conn.Write("hi\r\n");
      for (;;) {
        conn.SetReadWake(server_->DrainWake());
        if (server_->DrainFlag()->load()) {
          (void)conn.Write("bye\r\n");
          return;
        }
        auto line = conn.ReadLine(1024);
        conn.SetReadWake(-1);
        if (!line) {
          if (line.error().Is(base::ErrorKind::kCanceled)) (void)conn.Write("bye\r\n");
          return;
        }
        if (line->text == "quit") return;
        if (line->text == "login") {
          server_->LeaveAdmission(conn);
          (void)conn.Write("in\r\n");
        } else if (line->text == "work") {
          if (!server_->BeginWork(conn)) return;
          (void)conn.Write("working\r\n");
          auto work = conn.ReadLine(1024);
          const bool more = server_->EndWork(conn);
          (void)conn.Write(work && more ? "done\r\n" : "done, stopping\r\n");
          if (!more) return;
        }
      }
    };
  }

  std::unique_ptr<Listener> listener_;
  std::unique_ptr<ConnectionServer> server_;
  std::thread serving_;
  base::Result<void> served_;
};

// The cap counts in all and per source; a refusal is told, and a place is
// free again as soon as its client has seen its connection end.
TEST_F(ConnectionServerTest, ConnectionsOverTheLimitsAreRefusedUntilOneEnds) {
  struct Case {
    std::string name;
    ConnectionLimits limits;
  } cases[] = {
      {"in all", {.total = 2}},
      {"from one source", {.per_ip = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({.connections = c.limits, .refusal = "full"}, Chat());
    auto first = Client();
    auto second = Client();
    ASSERT_EQ(Next(*first), "hi");
    ASSERT_EQ(Next(*second), "hi");
    auto third = Client();
    EXPECT_EQ(Next(*third), "full");
    EXPECT_EQ(Next(*third), "<EOF>");
    Say(*first, "quit");
    EXPECT_EQ(Next(*first), "<EOF>");
    auto fourth = Client();
    EXPECT_EQ(Next(*fourth), "hi");
    TearDown();
  }
}

// Sources are what the source function makes of the address: with every
// connection a source of its own, one address is not limited.
TEST_F(ConnectionServerTest, PerSourceLimitCountsBySourceKey) {
  std::atomic<int> calls{0};
  std::vector<std::string> peers;
  std::mutex peers_mu;
  Start({.connections = {.per_ip = 1},
         .source =
             [&](const std::string& peer) {
               std::lock_guard lock(peers_mu);
               peers.push_back(peer);
               return std::to_string(calls++);
             },
         .refusal = "full"},
        Chat());
  auto first = Client();
  auto second = Client();
  EXPECT_EQ(Next(*first), "hi");
  EXPECT_EQ(Next(*second), "hi");
  std::lock_guard lock(peers_mu);
  EXPECT_THAT(peers, testing::ElementsAre("127.0.0.1", "127.0.0.1"));
}

// At a total that waits, the newcomer is neither refused nor served until
// a place is free.
TEST_F(ConnectionServerTest, AtAWaitingTotalNewcomersWaitForAPlace) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto chat = Chat();
  Start({.connections = {.total = 1, .wait_at_total = true}, .refusal = "full"},
        [&, chat](const ConnectionServer::Accepted& client) {
          const int now = ++running;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          chat(client);
          --running;
        });
  auto first = Client();
  ASSERT_EQ(Next(*first), "hi");
  auto second = Client();  // queued by the kernel
  Say(*first, "quit");
  EXPECT_EQ(Next(*second), "hi");
  EXPECT_EQ(most.load(), 1);
}

// A screened-out connection is closed without a word and holds no place.
TEST_F(ConnectionServerTest, ScreenedOutConnectionsAreClosedAndHoldNoPlace) {
  std::atomic<int> screened{0};
  Start({.connections = {.total = 1},
         .screen = [&](const std::string&) { return screened++ > 0; },
         .refusal = "full"},
        Chat());
  auto dropped = Client();
  EXPECT_EQ(Next(*dropped), "<EOF>");
  auto served = Client();
  EXPECT_EQ(Next(*served), "hi");
}

// Admission places can be given back before the connection ends (a client
// that logged in), and only once.
TEST_F(ConnectionServerTest, AdmissionPlaceGivenBackEarlyServesTheNext) {
  Start({.admission = {.per_ip = 1}, .refusal = "full"}, Chat());
  auto first = Client();
  ASSERT_EQ(Next(*first), "hi");
  auto refused = Client();
  EXPECT_EQ(Next(*refused), "full");
  Say(*first, "login");
  ASSERT_EQ(Next(*first), "in");
  Say(*first, "login");
  ASSERT_EQ(Next(*first), "in");
  auto second = Client();
  EXPECT_EQ(Next(*second), "hi");
  // The first still holds no admission place after asking twice.
  auto third = Client();
  EXPECT_EQ(Next(*third), "full");
  EXPECT_EQ(server_->Count(), 2u);
}

// A drain stops accepting and wakes a handler waiting for its client, which
// says goodbye; work under way finishes and learns the server is stopping.
// With drain_interrupts_idle the waiting connection is cut off instead.
TEST_F(ConnectionServerTest, DrainWakesWaitingConnectionsAndLetsWorkFinish) {
  struct Case {
    bool interrupts_idle;
    std::vector<std::string> waiting_sees;
  } cases[] = {
      {false, {"bye", "<EOF>"}},
      {true, {"<EOF>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interrupts_idle);
    Start({.drain_interrupts_idle = c.interrupts_idle}, Chat());
    auto waiting = Client();
    auto working = Client();
    ASSERT_EQ(Next(*waiting), "hi");
    ASSERT_EQ(Next(*working), "hi");
    Say(*working, "work");
    ASSERT_EQ(Next(*working), "working");

    server_->Drain();
    for (const std::string& line : c.waiting_sees) EXPECT_EQ(Next(*waiting), line);
    EXPECT_FALSE(Dial(base::Context::Background().WithTimeout(seconds(10)), listener_->Addr()));
    Say(*working, "the work");
    EXPECT_EQ(Next(*working), "done, stopping");
    EXPECT_EQ(Next(*working), "<EOF>");
    server_->Close(std::chrono::steady_clock::now() + std::chrono::hours(1));
    serving_.join();
    EXPECT_TRUE(served_) << served_.error().Message();
    EXPECT_EQ(server_->Count(), 0u);
    server_.reset();
  }
}

// Once the grace is over, Close interrupts a connection that would wait
// for ever, and returns only when its handler has returned and its thread
// has let go of what the handler holds: still registered when it does so.
TEST_F(ConnectionServerTest, CloseAfterGraceInterruptsAndLetsGoOfEverything) {
  // Notes how many connections were registered when the last copy of the
  // handler went.
  struct Witness {
    ConnectionServer* const& server;
    std::atomic<int>& seen;
    ~Witness() { seen = static_cast<int>(server->Count()); }
  };
  std::atomic<int> seen{-1};
  ConnectionServer* server = nullptr;
  auto witness = std::make_shared<Witness>(server, seen);
  std::atomic<int> running{0};
  Start({}, [witness, &running](const ConnectionServer::Accepted& client) {
    ++running;
    client.conn.SetReadDeadline(kNoDeadline);
    (void)client.conn.Write("hi\r\n");
    (void)client.conn.ReadLine(1024);
    --running;
  });
  server = server_.get();
  witness.reset();
  auto client = Client();
  ASSERT_EQ(Next(*client), "hi");
  // The accept loop ends and drops its copy: the connection's thread holds
  // the last one.
  server_->Drain();
  serving_.join();
  ASSERT_TRUE(served_) << served_.error().Message();
  EXPECT_EQ(seen.load(), -1);

  server_->Close(std::chrono::steady_clock::now());
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(server_->Count(), 0u);
  EXPECT_EQ(Next(*client), "<EOF>");
  // A closed server serves no more.
  auto again = server_->Serve(*listener_, [](const ConnectionServer::Accepted&) {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrorKind::kCanceled));
}

}  // namespace
}  // namespace net
