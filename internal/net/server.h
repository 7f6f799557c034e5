// ConnectionServer: the accept loop every listener of the daemon runs on.
// It applies the listener's limits as each connection arrives (refusing or
// closing the connections over them without a thread of their own), keeps
// the register of live connections, starts one thread per connection with
// the service's handler, and stops in two steps: Drain stops accepting and
// lets the handlers finish what they are doing, Close ends what is left and
// waits until every connection thread has let go of the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/net/admission.h"
#include "internal/net/conn.h"
#include "internal/net/listener.h"
#include "internal/net/thread.h"
#include "internal/net/tls.h"

namespace net {

class ConnectionServer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Places a connection holds for as long as it lives.
    ConnectionLimits connections{};
    // Places a connection holds until its handler gives its place back
    // (LeaveAdmission, for a client that has logged in) or it ends.
    ConnectionLimits admission{};
    // The key under which the per-source limits count a peer address (an
    // IPv6 client by its network, say); the address itself when empty.
    std::function<std::string(const std::string& peer_ip)> source{};
    // Runs on the accept loop once the connection has its place among the
    // connections and before admission; false closes it without a word.
    std::function<bool(const std::string& peer_ip)> screen{};
    // What a client over a limit is told (without its line end); when
    // empty it is closed without a word.
    std::string refusal{};
    // Whether Drain ends the connections outside BeginWork/EndWork at once
    // (Interrupt). Either way a drain raises DrainFlag and makes DrainWake
    // readable, for handlers that say goodbye to a waiting client.
    bool drain_interrupts_idle = false;
    size_t stack_size = kConnectionStackSize;
    // Told when no thread could be started for a connection, which is
    // then dropped.
    std::function<void(const Conn& conn, const base::Error& error)> start_failed{};
  };

  // What a handler learns of its connection.
  struct Accepted {
    Conn& conn;
    const std::string& peer;  // the address without its port (PeerIP)
    Clock::time_point at;     // when it was accepted
  };
  // Serves one connection on its own thread. The server closes the
  // connection once the handler has returned.
  using Handler = std::function<void(const Accepted&)>;

  explicit ConnectionServer(Options options);
  // Closes the server (see Close).
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Accepts on the listener until Drain or Close (or until accepting
  // fails), handing each admitted connection to handler. A refused client
  // is told the refusal over TLS when refusal_tls is set. Success once
  // stopped; an error when accepting failed, or of kind kCanceled ("server
  // closed") when the server was stopped already. Any number of listeners
  // may be served at once, each by its own call; the listener must outlive
  // the call.
  base::Result<void> Serve(Listener& listener, Handler handler,
                           std::shared_ptr<const TLSServerConfig> refusal_tls = nullptr);

  // Stops accepting, signals the drain to the handlers and, with
  // drain_interrupts_idle, ends the connections outside their work.
  // Returns at once.
  void Drain();
  // Stops accepting, ends every connection and waits until every
  // connection thread has let go of the server, every Serve call is about
  // to return and every refusal under way (WaitForRefusals) has finished.
  // Any thread except a connection's own, any number of times.
  void Close();
  // Drain, wait until every connection has ended or the deadline has
  // passed, then Close.
  void Close(Clock::time_point grace_until);

  // Marks the connection's work that a drain lets finish (a message being
  // received). BeginWork is false once the server is stopping; EndWork is
  // false when it began to stop meanwhile, so the handler should end.
  bool BeginWork(Conn& conn);
  bool EndWork(Conn& conn);
  // Gives the connection's admission place back before it ends.
  void LeaveAdmission(Conn& conn);

  // Raised by Drain; a handler checks it after arming DrainWake.
  const std::atomic<bool>* DrainFlag() const { return &draining_; }
  // A descriptor that becomes readable (and stays so) at Drain, for
  // Conn::SetReadWake; -1 when none could be made, so that a drain simply
  // does not wake waiting reads early.
  int DrainWake() const { return wake_.Valid() ? wake_.Get() : -1; }

  // Live connections.
  size_t Count() const;

 private:
  struct Live {
    std::string source;
    bool admitted = true;  // holds an admission place
    bool busy = false;     // between BeginWork and EndWork
  };
  enum class Verdict { kServe, kRefuse, kDrop, kStop };

  // Waits while a limit that waits for room is reached; false once stopped.
  bool awaitRoom();
  Verdict admit(Conn& conn, const std::string& peer);
  void run(std::shared_ptr<Conn> conn, std::shared_ptr<const Handler> handler,
           const std::string& peer, Clock::time_point at);
  // Gives back the places of a registered connection. Under mu_.
  void releaseLocked(Conn& conn);

  const Options options_;
  base::Fd wake_;  // an eventfd, written once at Drain
  std::atomic<bool> draining_{false};

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  bool closed_ = false;
  ConnectionCounter connections_;
  ConnectionCounter admission_;
  std::vector<Listener*> listeners_;
  std::unordered_map<Conn*, Live> live_;
};

}  // namespace net
