#include "internal/http/server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "internal/base/log.h"
#include "internal/net/address.h"
#include "internal/net/conn.h"
#include "internal/net/thread.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// httplib's request parsing and answer writing over a stream of ours; its
// own accept loop and sockets are never used.
class RequestServer : public httplib::Server {
 public:
  // Reads one request, answers it and asks the client to close.
  void Serve(httplib::Stream& stream) {
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
  }
};

// One connection as httplib reads and writes it. Every read ends by the
// request's deadline, so a client that sends a byte now and then cannot
// hold the connection past it, and a request larger than the cap reads as
// the end of the stream.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(net::Conn& conn, Clock::time_point deadline, const ServerLimits& limits)
      : conn_(conn), deadline_(deadline), limits_(limits) {}

  bool is_readable() const override { return true; }  // reads carry their own deadline
  bool is_writable() const override { return true; }  // so do writes

  ssize_t read(char* ptr, size_t size) override {
    if (read_ >= limits_.MaxRequestBytes) return -1;
    size = std::min(size, limits_.MaxRequestBytes - read_);
    conn_.SetReadDeadline(std::min(deadline_, Clock::now() + limits_.IOTimeout));
    auto n = conn_.Read(std::span<char>(ptr, size));
    if (!n) return net::IsEOF(n.error()) ? 0 : -1;
    read_ += *n;
    return static_cast<ssize_t>(*n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    conn_.SetWriteDeadline(Clock::now() + limits_.IOTimeout);
    if (!conn_.Write(std::string_view(ptr, size))) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    split(conn_.RemoteAddr(), ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    split(conn_.LocalAddr(), ip, port);
  }
  socket_t socket() const override { return INVALID_SOCKET; }  // not handed out

 private:
  static void split(const std::string& address, std::string& ip, int& port) {
    auto parts = net::SplitHostPort(address);
    if (!parts) return;
    ip = parts->host;
    port = net::ParsePort(parts->port).value_or(0);
  }

  net::Conn& conn_;
  Clock::time_point deadline_;
  const ServerLimits& limits_;
  size_t read_ = 0;
};

// The address a connection comes from, without its port.
std::string peerAddress(const net::Conn& conn) {
  auto parts = net::SplitHostPort(conn.RemoteAddr());
  return parts ? parts->host : conn.RemoteAddr();
}

}  // namespace

struct Server::State {
  explicit State(ServerOptions o) : options(std::move(o)), limits(options.Limits) {}

  const ServerOptions options;
  const ServerLimits& limits;
  RequestServer http;

  std::mutex mu;
  std::condition_variable changed;
  size_t open = 0;                          // connections being served
  std::map<std::string, size_t> byAddress;  // of those, per peer address
  std::set<net::Conn*> live;                // cut off when the grace runs out
  bool stopping = false;

  // Serves one connection on its own thread, then gives its place back.
  static void Serve(std::shared_ptr<State> self, std::unique_ptr<net::Conn> conn,
                    std::string address, Clock::time_point accepted) {
    const Clock::time_point deadline = accepted + self->limits.RequestDeadline;
    // The handshake counts against the request's deadline: a client that
    // stalls in it holds its place no longer than one that stalls in the
    // request.
    if (!self->options.TLS ||
        conn->StartTLSServer(self->options.TLS,
                             base::Context::Background().WithDeadline(deadline))) {
      DeadlineStream stream(*conn, deadline, self->limits);
      self->http.Serve(stream);
    }
    // Out of the live set before it closes, so Shutdown never wakes a
    // connection that is going away.
    self->Release(address, conn.get());
  }

  // Waits for room under the total cap; false once stopping.
  bool AwaitRoom() {
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return stopping || open < limits.Total; });
    return !stopping;
  }

  // Takes a place for a connection from address, or refuses it when that
  // address holds its share already.
  bool Admit(const std::string& address, net::Conn* conn) {
    std::lock_guard lock(mu);
    size_t& count = byAddress[address];
    if (count >= limits.PerAddress) return false;
    ++count;
    ++open;
    live.insert(conn);
    return true;
  }

  void Release(const std::string& address, net::Conn* conn) {
    std::lock_guard lock(mu);
    live.erase(conn);
    if (--byAddress[address] == 0) byAddress.erase(address);
    --open;
    changed.notify_all();
  }

  void AcceptLoop(const std::shared_ptr<State>& self, net::Listener& listener) {
    while (AwaitRoom()) {
      auto conn = listener.Accept();
      if (!conn) {
        // Closed by Shutdown; anything else is a fault that ends serving,
        // and the operator must see what it was.
        if (!conn.error().Is(base::ErrorKind::kCanceled)) {
          base::Logf("{} server stopped: {}", options.Name, conn.error());
        }
        return;
      }
      const Clock::time_point accepted = Clock::now();
      std::string address = peerAddress(**conn);
      net::Conn* raw = conn->get();
      if (!Admit(address, raw)) continue;  // closed as it goes
      // The connection moves into the thread's function only once that
      // exists; until then it stays here, and goes when refused.
      auto owned = std::make_shared<std::unique_ptr<net::Conn>>(std::move(*conn));
      auto started = net::StartThread(
          [self, owned, address, accepted] { Serve(self, std::move(*owned), address, accepted); });
      if (!started) {
        base::Logf("{} connection from {} refused: {}", options.Name, address, started.error());
        Release(address, raw);
      }
    }
  }
};

Server::Server(std::unique_ptr<net::Listener> listener, std::shared_ptr<State> state)
    : addr_(listener->Addr()), listener_(std::move(listener)), state_(std::move(state)) {}

base::Result<std::shared_ptr<Server>> Server::Start(std::unique_ptr<net::Listener> listener,
                                                    Router router, ServerOptions options) {
  auto state = std::make_shared<State>(std::move(options));
  state->http.set_pre_routing_handler(
      [router = std::move(router)](const httplib::Request& req, httplib::Response& res) {
        ServerRequest request{req.method, req.path, req.get_header_value("Host")};
        ServerResponse answer = router.Serve(request);
        res.status = answer.Status;
        res.set_content(answer.Body, answer.ContentType.c_str());
        return httplib::Server::HandlerResponse::Handled;
      });
  auto srv = std::make_shared<Server>(std::move(listener), state);
  net::Listener& socket = *srv->listener_;
  try {
    srv->acceptThread_ = std::thread([state, &socket] { state->AcceptLoop(state, socket); });
  } catch (const std::system_error& e) {
    return base::Fail(base::Errorf("start accept thread: {}", e.what()));
  }
  return srv;
}

void Server::Shutdown(std::chrono::seconds grace) {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  if (listener_) listener_->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  listener_.reset();
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, grace, [this] { return state_->open == 0; });
  // What is left is woken now; its threads finish on their own with the
  // state they share.
  for (net::Conn* conn : state_->live) conn->Interrupt();
}

Server::~Server() { Shutdown(std::chrono::seconds(0)); }

}  // namespace http
