/*
 * Tests the net package over loopback: address splitting, the ends of dialed and accepted
 * connections, line reading and its caps, read and write deadlines, interrupts, listener shutdown,
 * dial errors, source addresses and the thread starter. Most tests build a Pair with Connect.
 * Connect listens on an ephemeral loopback port, dials it and accepts, all on one thread, because
 * the handshake completes into the listen backlog before Accept runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "internal/net/address.h"
#include "internal/net/conn.h"
#include "internal/net/dial.h"
#include "internal/net/listener.h"
#include "internal/net/thread.h"

namespace net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::HasSubstr;

// Builds a background context that expires after the timeout; the tests use it for dials.
base::Context Within(std::chrono::milliseconds timeout) {
  return base::Context::Background().WithTimeout(timeout);
}

// A connected pair over loopback TCP: the connect completes in the kernel's
// backlog, so one thread can dial and then accept.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT works only in functions returning void;
// any error still fails the test.
Pair Connect() {
  Pair p;
  auto listener = Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener) << listener.error().Message();
  p.listener = std::move(*listener);
  auto client = Dial(Within(seconds(5)), p.listener->Addr());
  EXPECT_TRUE(client) << client.error().Message();
  p.client = std::move(*client);
  auto server = p.listener->Accept();
  EXPECT_TRUE(server) << server.error().Message();
  p.server = std::move(*server);
  return p;
}

// Each case that splits must join back to its input, so bracketed IPv6 round-trips. A bare IPv6
// address with a port ("::1:25"), a missing port, a missing colon after the bracket and an
// unclosed bracket are all rejected.
TEST(NetAddressTest, SplitAndJoin) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:25", "127.0.0.1", "25", true},
      {"[::1]:587", "::1", "587", true},
      {":2525", "", "2525", true},
      {"mail.example.org:25", "mail.example.org", "25", true},
      {"no-port", "", "", false},
      {"::1:25", "", "", false},
      {"[::1]25", "", "", false},
      {"[::1", "", "", false},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
    EXPECT_EQ(JoinHostPort(got->host, got->port), c.in);
  }
  // ParsePort rejects values above 65535 and trailing non-digits, and accepts 0.
  EXPECT_FALSE(ParsePort("65536"));
  EXPECT_FALSE(ParsePort("2x"));
  EXPECT_EQ(ParsePort("0").value_or(-1), 0);
}

TEST(NetConnTest, AddressesOfBothEnds) {
  Pair p = Connect();
  // The client's remote end is the listener's address, and the server sees the client's local
  // address as its peer.
  EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_THAT(p.server->RemoteAddr(), testing::StartsWith("127.0.0.1:"));
}

// The descriptor of this process's connected socket with these two ends;
// -1 when there is none.
int socketBetween(const std::string& local, const std::string& remote) {
  // Scans descriptors 0 to 4095. A descriptor that is not a socket fails getsockname, and one that
  // is not connected fails getpeername; both are skipped.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) continue;
    if (SockaddrText(reinterpret_cast<sockaddr*>(&a), n) != local) continue;
    // n is reset because getsockname may have shortened it to the local address's length.
    n = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) continue;
    if (SockaddrText(reinterpret_cast<sockaddr*>(&a), n) == remote) return fd;
  }
  return -1;
}

// Without TCP_NODELAY, a short write that follows an unacknowledged one
// (the end of data after the message, the tagged OK after a literal) waits
// for the peer's delayed acknowledgement.
TEST(NetConnTest, NagleIsOffOnDialedAndAcceptedConnections) {
  Pair p = Connect();
  for (const Conn* conn : {p.client.get(), p.server.get()}) {
    // The descriptor is found by matching the connection's two ends against this process's open
    // sockets.
    const int fd = socketBetween(conn->LocalAddr(), conn->RemoteAddr());
    ASSERT_GE(fd, 0) << conn->LocalAddr();
    int on = 0;
    socklen_t n = sizeof on;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &n), 0);
    EXPECT_NE(on, 0) << conn->LocalAddr() << " -> " << conn->RemoteAddr();
  }
}

TEST(NetConnTest, LineReaderCapsLinesAndResyncs) {
  Pair p = Connect();
  const size_t cap = 10;
  // With a cap of 10, "0123456789" fits exactly, while "0123456789A" and "01234567890" are one
  // byte over and come back too_long with empty text. The 100000-byte line is also too_long.
  // "bare" ends in a lone LF, so crlf is false.
  std::string input = "short\r\n" + std::string(100000, 'x') + "\r\n" + "bare\n" +
                      "0123456789\r\n" + "0123456789A\r\n" + "01234567890\n" + "after\r\n";
  // The writer runs on its own thread because 100000-odd bytes can fill the socket buffers before
  // the server starts reading.
  auto writer = std::async(std::launch::async, [&] { return p.client->Write(input); });
  p.server->SetReadDeadline(steady_clock::now() + seconds(10));

  struct Want {
    std::string text;
    bool crlf, too_long;
  } wants[] = {
      {"short", true, false},      {"", false, true}, {"bare", false, false},
      {"0123456789", true, false}, {"", false, true}, {"", false, true},
      {"after", true, false},
  };
  for (const auto& want : wants) {
    auto line = p.server->ReadLine(cap);
    ASSERT_TRUE(line) << line.error().Message();
    EXPECT_EQ(line->text, want.text);
    EXPECT_EQ(line->too_long, want.too_long) << want.text;
    // crlf is compared only for lines that fit.
    if (!want.too_long) {
      EXPECT_EQ(line->crlf, want.crlf) << want.text;
    }
    // The long line is never held: at most one buffer's worth is pending.
    EXPECT_LE(p.server->Buffered(), 16u * 1024);
  }
  // The write must have finished once every line has been consumed.
  ASSERT_TRUE(writer.get());
  p.client->Close();
  auto end = p.server->ReadLine(cap);
  // After the client closes, a read at a line boundary reports the end of the stream.
  ASSERT_FALSE(end);
  EXPECT_TRUE(IsEOF(end.error())) << end.error().Message();
  // Told by its kind, so it is still the end of the stream once wrapped.
  EXPECT_TRUE(end.error().Is(base::ErrorKind::kEndOfStream));
  EXPECT_TRUE(IsEOF(end.error().Wrap("read command")));
  EXPECT_FALSE(IsEOF(base::Error(std::string(kEOF))));
}

TEST(NetConnTest, PartialLineAtEndIsUnexpectedEOF) {
  Pair p = Connect();
  ASSERT_TRUE(p.client->Write("no line end"));
  p.client->Close();
  // The stream ends in the middle of a line, so the read fails with "unexpected EOF" instead of
  // the end-of-stream kind.
  auto line = p.server->ReadLine(100);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().Message(), "unexpected EOF");
  EXPECT_FALSE(IsEOF(line.error()));
}

TEST(NetConnTest, ReadAfterLineUsesTheBufferFirst) {
  Pair p = Connect();
  ASSERT_TRUE(p.client->Write("HEAD\r\nbody-bytes"));
  p.server->SetReadDeadline(steady_clock::now() + seconds(10));
  auto line = p.server->ReadLine(100);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "HEAD");
  std::string body;
  char chunk[4];
  // Each Read gives at most 4 bytes. The first bytes come from what ReadLine buffered past
  // "HEAD\r\n", and the loop runs until all 10 bytes of "body-bytes" are collected.
  while (body.size() < 10) {
    auto n = p.server->Read(chunk);
    ASSERT_TRUE(n) << n.error().Message();
    body.append(chunk, *n);
  }
  EXPECT_EQ(body, "body-bytes");
}

TEST(NetConnTest, ReadDeadlineGivesTimeout) {
  Pair p = Connect();
  auto start = steady_clock::now();
  // Nothing is sent, so ReadLine must wait out the 100 ms and then fail with kTimeout, no earlier.
  p.server->SetReadDeadline(start + milliseconds(100));
  auto line = p.server->ReadLine(100);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().Is(base::ErrorKind::kTimeout)) << line.error().Message();
  EXPECT_GE(steady_clock::now() - start, milliseconds(100));
  // A deadline already past fails even when data is waiting.
  ASSERT_TRUE(p.client->Write("late\r\n"));
  EXPECT_FALSE(p.server->ReadLine(100));
  // Clearing the deadline lets the waiting "late" line through, which shows the failed read did
  // not consume it.
  p.server->SetReadDeadline(kNoDeadline);
  auto late = p.server->ReadLine(100);
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(late->text, "late");
}

TEST(NetConnTest, WriteDeadlineWhenPeerDoesNotRead) {
  Pair p = Connect();
  p.client->SetWriteDeadline(steady_clock::now() + milliseconds(200));
  // Writes up to 256 blocks of 1 MiB to a peer that never reads. That is far more than the kernel
  // buffers hold, so a write blocks and the 200 ms deadline fires.
  std::string block(1 << 20, 'x');
  base::Result<void> wrote;
  for (int i = 0; i < 256 && wrote; ++i) wrote = p.client->Write(block);
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().Is(base::ErrorKind::kTimeout)) << wrote.error().Message();
}

TEST(NetConnTest, WriteToVanishedPeerIsAnErrorNotASignal) {
  Pair p = Connect();
  // Writing after the peer has closed draws a reset and then a write error. The test process
  // surviving shows no signal ended it, and the error must not be a timeout.
  p.server->Close();
  p.client->SetWriteDeadline(steady_clock::now() + seconds(10));
  base::Result<void> wrote;
  for (int i = 0; i < 100 && wrote; ++i) wrote = p.client->Write(std::string(64 * 1024, 'x'));
  ASSERT_FALSE(wrote);
  EXPECT_FALSE(wrote.error().Is(base::ErrorKind::kTimeout)) << wrote.error().Message();
}

TEST(NetConnTest, InterruptWakesABlockedRead) {
  Pair p = Connect();
  auto reader = std::async(std::launch::async, [&] { return p.server->ReadLine(100); });
  // No result after 50 ms shows the reader is blocked waiting for data.
  EXPECT_EQ(reader.wait_for(milliseconds(50)), std::future_status::timeout);
  p.server->Interrupt();
  ASSERT_EQ(reader.wait_for(seconds(10)), std::future_status::ready);
  // The interrupted read returns an error, not a line.
  EXPECT_FALSE(reader.get());
}

TEST(NetListenerTest, CloseFromAnotherThreadStopsAccept) {
  auto listener = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::string addr = (*listener)->Addr();
  // Only the outcome's kind crosses threads (g++ 12 misjudges a future of an
  // expected holding a unique_ptr).
  auto accepted = std::async(std::launch::async, [&] {
    auto conn = (*listener)->Accept();
    return conn ? std::optional<base::ErrorKind>() : conn.error().Kind();
  });
  // Still pending after 50 ms, so Accept is blocked in its poll when Close runs.
  EXPECT_EQ(accepted.wait_for(milliseconds(50)), std::future_status::timeout);
  (*listener)->Close();
  ASSERT_EQ(accepted.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(accepted.get(), base::ErrorKind::kCanceled);
  // A closed listener takes no new clients.
  EXPECT_FALSE(Dial(Within(seconds(5)), addr));
}

TEST(NetListenerTest, BindErrors) {
  auto first = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  // Binding the same address while the first listener is still open fails with the text for
  // EADDRINUSE. An address with no port, or with a port above 65535, fails before any bind.
  auto again = Listener::Listen((*first)->Addr());
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr("Address already in use"));
  EXPECT_FALSE(Listener::Listen("127.0.0.1"));
  EXPECT_FALSE(Listener::Listen("127.0.0.1:99999"));
}

TEST(NetDialTest, Errors) {
  // A port nobody listens on: take one, then free it.
  std::string addr;
  {
    // The listener is destroyed at the end of this block, which frees the port, so the dial below
    // finds nothing listening.
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->Addr();
  }
  auto refused = Dial(Within(seconds(5)), addr);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("Connection refused"));

  // A deadline equal to now is already due, so the dial is expected to fail with kTimeout.
  auto expired = Dial(base::Context::Background().WithDeadline(steady_clock::now()), addr);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(base::ErrorKind::kTimeout)) << expired.error().Message();

  std::stop_source stop;
  stop.request_stop();
  // A stop requested before the dial makes it fail as canceled.
  auto canceled = Dial(base::Context::Background().WithStopToken(stop.get_token()), addr);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrorKind::kCanceled)) << canceled.error().Message();

  EXPECT_FALSE(Dial(Within(seconds(5)), "127.0.0.1"));
}

// The source address decides what the peer sees: the source of the peer's
// family is bound, a source of the other family is left alone, and one that
// is not this host's fails the dial instead of leaving from another address.
TEST(NetDialTest, LocalAddressIsTheSourceThePeerSees) {
  auto listener = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  struct Case {
    LocalAddrs local;
    std::string seen;   // prefix of the peer's view of the client; empty: dial fails
    std::string error;  // part of the dial's error
  };
  // An IPv4 source is used for an IPv4 peer, and with both families given only the IPv4 one
  // matters. An IPv6-only source or no source leaves the kernel's choice, 127.0.0.1. An address
  // not on this host fails the bind, and IPv6 text given as the IPv4 source is refused.
  const Case cases[] = {
      {{.IPv4 = "127.0.0.2"}, "127.0.0.2:", ""},
      {{.IPv4 = "127.0.0.3", .IPv6 = "::1"}, "127.0.0.3:", ""},
      {{.IPv6 = "::1"}, "127.0.0.1:", ""},
      {{}, "127.0.0.1:", ""},
      {{.IPv4 = "192.0.2.1"}, "", "bind 192.0.2.1: Cannot assign requested address"},
      {{.IPv4 = "::1"}, "", "bind ::1: not an IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local.IPv4 + "," + c.local.IPv6);
    auto conn = Dial(Within(seconds(5)), (*listener)->Addr(), c.local);
    if (c.seen.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_THAT(conn.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    // Only dials that succeed are accepted, one per case, so each Accept pairs with its own dial.
    auto peer = (*listener)->Accept();
    ASSERT_TRUE(peer) << peer.error().Message();
    EXPECT_THAT((*peer)->RemoteAddr(), testing::StartsWith(c.seen));
    EXPECT_THAT((*conn)->LocalAddr(), testing::StartsWith(c.seen));
  }
}

TEST(NetDialTest, ByNameAndIPv6) {
  auto listener = Listener::Listen(":0");  // every address, both families
  ASSERT_TRUE(listener) << listener.error().Message();
  // One port serves both families because the ":0" listener is dual-stack.
  auto port = SplitHostPort((*listener)->Addr())->port;
  for (std::string host : {"localhost", "127.0.0.1", "[::1]"}) {
    auto conn = Dial(Within(seconds(5)), host + ":" + port);
    // Where IPv6 loopback is unavailable the "[::1]" dial fails, and that host is skipped.
    if (!conn && host == "[::1]") continue;  // a host without IPv6 loopback
    ASSERT_TRUE(conn) << host << ": " << conn.error().Message();
    auto peer = (*listener)->Accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE((*conn)->Write("hi\n"));
    auto line = (*peer)->ReadLine(10);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "hi");
    // An IPv4 client reaching the dual-stack socket shows as plain IPv4.
    if (host == "127.0.0.1") {
      EXPECT_THAT((*peer)->RemoteAddr(), testing::StartsWith("127.0.0.1:"));
    }
  }
}

TEST(NetThreadTest, RunsDetachedWithSmallStack) {
  auto done = std::make_shared<std::promise<int>>();
  auto f = done->get_future();
  // Runs on a 64 KiB stack. The promise is held by shared_ptr so it outlives this scope for as
  // long as the detached thread needs it.
  ASSERT_TRUE(StartThread([done] { done->set_value(42); }, 64 * 1024));
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

}  // namespace
}  // namespace net
