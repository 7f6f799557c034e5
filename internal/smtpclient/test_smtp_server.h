// Test support: a small scripted SMTP server on loopback that records what
// each client sent. It serves one connection at a time on its own thread
// (or each on a thread of its own when asked), can offer STARTTLS or speak
// TLS from the start, check AUTH PLAIN, refuse chosen commands, stop
// answering at a chosen step, or hand each recipient to the test before it
// answers, or greet late and count what the client sent before. It stops
// when the object goes. Test code only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "internal/net/listener.h"
#include "internal/net/testcert.h"
#include "internal/net/tls.h"

namespace smtpclient::fake {

using net::TestTLS;
// Test TLS for the names the fake servers answer as by default.
inline base::Result<TestTLS> MakeTestTLS(const std::vector<std::string>& names = {"mx.test",
                                                                                  "127.0.0.1"}) {
  return net::MakeTestTLS(names);
}

// Where a stalling server stops answering.
enum class Step { kNever, kGreeting, kEhlo, kMail, kRcpt, kData, kDataEnd };

struct Script {
  std::string Greeting = "220 mx.test ESMTP ready";
  // EHLO reply lines after the first; STARTTLS and AUTH are added by the
  // options below.
  std::vector<std::string> Extensions = {"8BITMIME", "SMTPUTF8", "PIPELINING"};
  bool RefuseEhlo = false;  // 502 to EHLO, so the client has to use HELO
  // Offered as STARTTLS when set (and not yet in TLS); with ImplicitTLS the
  // handshake comes first, before the greeting.
  std::shared_ptr<const net::TLSServerConfig> TLS{};
  bool ImplicitTLS = false;
  std::string StartTLSReply = "220 2.0.0 go ahead";
  // After the go-ahead to STARTTLS, answer the handshake with plain text
  // and hang up, as a server with a broken TLS set-up does.
  bool BreakHandshake = false;
  // Waits this long before the greeting, counting what the client sends
  // meanwhile (a client must wait for the greeting).
  std::chrono::milliseconds GreetingDelay{0};
  // AUTH PLAIN is offered when AuthUser is set; other credentials get 535.
  std::string AuthUser{};
  std::string AuthPassword{};
  std::string MailReply = "250 2.1.0 ok";
  std::string RcptReply = "250 2.1.5 ok";
  std::string DataReply = "354 go on";
  std::string DataEndReply = "250 2.0.0 queued";
  std::string QuitReply = "221 2.0.0 bye";  // empty: hang up without a reply
  Step StallAt = Step::kNever;
  // Serve every connection on a thread of its own instead of one after the
  // other, as a real mail exchanger does.
  bool Concurrent = false;
  // Called with each RCPT address before the reply, on the connection's
  // thread; it may block (a test holding sessions open). It must return
  // before the server goes.
  std::function<void(const std::string&)> OnRcpt{};
  // Called when QUIT arrives, before the reply, on the connection's thread.
  std::function<void()> OnQuit{};
};

// What one connection sent.
struct Session {
  std::string Helo{};                   // "EHLO name" or "HELO name"
  std::vector<std::string> Commands{};  // every command line in order (AUTH shown as "AUTH PLAIN")
  std::string MailFrom{};               // the argument text after "MAIL FROM:"
  std::vector<std::string> RcptTo{};    // the addresses inside < >
  std::string Data{};                   // the message with dot-stuffing undone, lines CRLF
  bool TLS = false;                     // the connection was encrypted when DATA began
  std::string AuthUser{}, AuthPassword{};  // the PLAIN credentials received
  bool Quit = false;
  std::string Peer{};   // the client's address as this server saw it, "ip:port"
  size_t Pregreet = 0;  // bytes received before the greeting went out
};

class Server {
 public:
  // Listens on listen ("127.0.0.2:<port>" puts a second server on the
  // same port as another one).
  static base::Result<std::unique_ptr<Server>> Start(Script script,
                                                     std::string_view listen = "127.0.0.1:0");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Addr() const { return addr_; }  // "127.0.0.1:<port>"
  std::string Port() const;

  // The connections that have ended, in order.
  std::vector<Session> Sessions();
  // Waits until n connections have ended; false when the time ran out.
  bool AwaitSessions(size_t n, std::chrono::milliseconds timeout);

  // The same for the connections that got as far as HELO or EHLO, leaving
  // out probes such as a TLS handshake tried against a plain server.
  std::vector<Session> Dialogues();
  bool AwaitDialogues(size_t n, std::chrono::milliseconds timeout);

  // Waits until n connections have been accepted (ended or not).
  bool AwaitAccepted(size_t n, std::chrono::milliseconds timeout);

  explicit Server(Script script) : script_(std::move(script)) {}

 private:
  void Run();
  void Handle(std::unique_ptr<net::Conn> conn);
  void Serve(net::Conn& conn, Session& session);
  void Record(const Session& session);

  Script script_;
  std::unique_ptr<net::Listener> listener_;
  std::string addr_;
  std::thread thread_;
  std::vector<std::jthread> handlers_;  // Concurrent: one per connection, joined on shutdown

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Session> sessions_;
  size_t ended_ = 0;
  size_t dialogues_ = 0;
  size_t accepted_ = 0;
  std::set<net::Conn*> live_;  // interrupted on shutdown
  bool stopping_ = false;
};

}  // namespace smtpclient::fake
