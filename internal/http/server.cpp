#include "internal/http/server.h"

#include <httplib.h>

#include <algorithm>
#include <span>
#include <system_error>
#include <thread>

#include "internal/base/log.h"
#include "internal/net/address.h"
#include "internal/net/admission.h"
#include "internal/net/conn.h"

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

}  // namespace

struct Server::State {
  explicit State(ServerOptions o) : options(std::move(o)), limits(options.Limits) {}

  const ServerOptions options;
  const ServerLimits& limits;
  RequestServer http;

  // Serves one connection on its own thread.
  void Serve(net::Conn& conn, Clock::time_point accepted) {
    const Clock::time_point deadline = accepted + limits.RequestDeadline;
    // The handshake counts against the request's deadline: a client that
    // stalls in it holds its place no longer than one that stalls in the
    // request.
    if (!options.TLS ||
        conn.StartTLSServer(options.TLS, base::Context::Background().WithDeadline(deadline))) {
      DeadlineStream stream(conn, deadline, limits);
      http.Serve(stream);
    }
  }
};

namespace {

// One address may hold only its share of the connections, more are closed
// at once; at the total the accept loop waits and the kernel's backlog
// absorbs the rest.
net::ConnectionServer::Options connectionOptions(const ServerOptions& options) {
  net::ConnectionServer::Options out;
  out.connections = {
      .total = options.Limits.Total, .per_ip = options.Limits.PerAddress, .wait_at_total = true};
  out.start_failed = [name = options.Name](const net::Conn& conn, const base::Error& error) {
    base::Logf("{} connection from {} refused: {}", name, net::PeerIP(conn), error);
  };
  return out;
}

}  // namespace

Server::Server(std::unique_ptr<net::Listener> listener, std::shared_ptr<State> state)
    : addr_(listener->Addr()),
      listener_(std::move(listener)),
      state_(std::move(state)),
      conns_(std::make_unique<net::ConnectionServer>(connectionOptions(state_->options))) {}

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
  net::ConnectionServer& conns = *srv->conns_;
  try {
    srv->acceptThread_ = std::thread([state, &socket, &conns] {
      auto served = conns.Serve(socket, [state](const net::ConnectionServer::Accepted& client) {
        state->Serve(client.conn, client.at);
      });
      // Closed by Shutdown; anything else is a fault that ends serving, and
      // the operator must see what it was.
      if (!served && !served.error().Is(base::ErrorKind::kCanceled)) {
        base::Logf("{} server stopped: {}", state->options.Name, served.error());
      }
    });
  } catch (const std::system_error& e) {
    return base::Fail(base::Errorf("start accept thread: {}", e.what()));
  }
  return srv;
}

void Server::Shutdown(std::chrono::seconds grace) {
  // Stops accepting, waits up to grace, then cuts off what is left and
  // waits for its threads.
  conns_->Close(Clock::now() + grace);
  if (acceptThread_.joinable()) acceptThread_.join();
  listener_.reset();
}

Server::~Server() { Shutdown(std::chrono::seconds(0)); }

}  // namespace http
