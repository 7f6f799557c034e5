/*
 * Runs the IMAP listener on top of a net::ConnectionServer. The options fill the Server's fields,
 * and connectionOptions turns them into the connection limits. Listen binds under lnMu_. Serve
 * starts an acceptor thread that hands each accepted connection to runConnection, which runs a
 * Session. The thread calling Serve waits on changed_ until closed_ is set. Drain and Close set
 * closed_ and close the listener. Close then waits until Serve has cleared accepting_, so it only
 * returns once no acceptor remains.
 */
#include "internal/imap/server.h"

#include <exception>
#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/metrics/lumend.h"
#include "internal/shared/loginguard.h"

namespace imap {
namespace {

// The refusal sent to a connection over the total limit or over its source's share of
// unauthenticated places.
constexpr std::string_view kTooManyConnections = "* BYE Too many connections, try again later";

}  // namespace

Option WithTLSConfig(std::shared_ptr<const net::TLSServerConfig> config) {
  return [config = std::move(config)](Server& server) {
    // A null config is ignored, so it never clears a configuration an earlier option set.
    if (config) server.tlsConfig_ = config;
  };
}

Option WithTimeouts(const Timeouts& timeouts) {
  return [timeouts](Server& server) { server.timeouts_ = timeouts; };
}

Option WithMaxConnections(size_t limit) {
  return [limit](Server& server) { server.maxConnections_ = limit; };
}

Option WithMaxUnauthenticated(size_t limit) {
  return [limit](Server& server) { server.maxUnauthenticated_ = limit; };
}

base::Result<std::unique_ptr<Server>> NewServer(std::string addr, Backend& backend,
                                                const std::vector<Option>& options) {
  return NewServer(std::move(addr), backend, "", "", options);
}

base::Result<std::unique_ptr<Server>> NewServer(std::string addr, Backend& backend,
                                                std::string_view cert_file,
                                                std::string_view key_file,
                                                const std::vector<Option>& options) {
  // The pair is checked only when both files are named. The loaded pair is dropped here, and Serve
  // loads the files again.
  if (!cert_file.empty() && !key_file.empty()) {
    auto pair = net::Certificate::LoadFiles(std::string(cert_file), std::string(key_file));
    if (!pair) return base::Fail(pair.error().Wrap("invalid TLS certificate"));
  }
  // The constructor has already built conns_ from the default limits. The rebuild after the
  // options is what makes WithMaxConnections and WithMaxUnauthenticated take effect.
  auto server = std::make_unique<Server>(std::move(addr), backend);
  server->tlsCert_ = cert_file;
  server->tlsKey_ = key_file;
  for (const Option& option : options) option(*server);
  server->conns_ = std::make_unique<net::ConnectionServer>(server->connectionOptions());
  return server;
}

Server::Server(std::string addr, Backend& backend)
    : addr_(std::move(addr)),
      backend_(backend),
      conns_(std::make_unique<net::ConnectionServer>(connectionOptions())) {}

net::ConnectionServer::Options Server::connectionOptions() {
  net::ConnectionServer::Options options;
  // Over the limit, a client is told so without a thread of its own; a
  // refusal takes no slot of the connection rate limits.
  options.connections = {.total = maxConnections_};
  // Every peer passes admit, the back end's rate limit, before it is served.
  options.screen = [this](const std::string& peer) { return admit(peer); };
  // Sessions not logged in yet: at the total the accept loop waits, so a
  // flood delays newcomers but never refuses them; one source is told when
  // it holds its share.
  options.admission = {
      .total = maxUnauthenticated_, .per_ip = kMaxUnauthenticatedPerSource, .wait_at_total = true};
  // Peers with the same source key share the per_ip count of unauthenticated places.
  options.source = [](const std::string& peer) { return shared::SourceKey(peer); };
  options.refusal = kTooManyConnections;
  return options;
}

// Any error from Close is ignored here.
Server::~Server() { (void)Close(); }

base::Result<void> Server::Listen() {
  std::lock_guard lock(lnMu_);
  if (closed_) return base::Fail("listen: server closed");
  // A second Listen keeps the existing listener and returns success.
  if (ln_) return {};
  auto listener = net::Listener::Listen(addr_);
  if (!listener) return base::Fail(listener.error().Wrap("listen"));
  ln_ = std::move(*listener);
  bound_ = ln_->Addr();
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(lnMu_);
  return bound_;
}

base::Result<void> Server::Serve(const base::Context& ctx) {
  // Certificate files are only used when no TLS configuration was set by an option.
  if (!tlsConfig_ && !tlsCert_.empty() && !tlsKey_.empty()) {
    auto pair = net::Certificate::LoadFiles(tlsCert_, tlsKey_);
    if (!pair) return base::Fail(pair.error().Wrap("load TLS cert"));
    auto config = net::TLSServerConfig::New(*pair);
    if (!config) return base::Fail(config.error().Wrap("load TLS cert"));
    tlsConfig_ = *config;
  }
  // An idle connection need not keep TLS record buffers; thousands of
  // sessions in IDLE then cost little. The mode only affects memory use.
  if (tlsConfig_) SSL_CTX_set_mode(tlsConfig_->Context(), SSL_MODE_RELEASE_BUFFERS);
  if (auto listening = Listen(); !listening) return listening;
  net::Listener* listener;
  std::string bound;
  {
    std::lock_guard lock(lnMu_);
    // Only one Serve may accept at a time. accepting_ is set under the lock, so a concurrent call
    // fails.
    if (accepting_) return base::Fail("imap: server already serving");
    accepting_ = true;
    listener = ln_.get();
    bound = bound_;
  }
  base::Logf("[imap] IMAP server listening on {}", bound);

  // Accepting ends when the listener closes.
  std::thread acceptor([this, listener] {
    (void)conns_->Serve(
        *listener,
        [this](const net::ConnectionServer::Accepted& client) { runConnection(client.conn); },
        tlsConfig_);
  });
  {
    // Wakes when the context stops or Close runs.
    std::stop_callback onStop(ctx.StopToken(), [this] {
      // If the context has already stopped, the callback runs in the stop_callback constructor, so
      // the wait below returns at once.
      std::lock_guard inner(lnMu_);
      closed_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(lnMu_);
    if (ctx.HasDeadline()) {
      // With a deadline, serving also ends when the deadline passes, even though closed_ is still
      // false.
      changed_.wait_until(lock, ctx.Deadline(), [this] { return closed_; });
    } else {
      changed_.wait(lock, [this] { return closed_; });
    }
  }
  listener->Close();
  // The join comes before accepting_ is cleared, so Close cannot return while the acceptor thread
  // still runs.
  acceptor.join();
  std::lock_guard lock(lnMu_);
  accepting_ = false;
  // Wakes a Close that is waiting for accepting_ to become false.
  changed_.notify_all();
  return {};
}

bool Server::admit(const std::string& peer) {
  // A refused peer is logged with the back end's reason and is not served.
  if (auto allowed = backend_.AllowConnection(peer); !allowed) {
    base::Logf("[imap] rate limit exceeded for {}: {}", peer, allowed.error().Message());
    return false;
  }
  return true;
}

void Server::runConnection(net::Conn& conn) {
  // The labelled counter is looked up once and reused for every connection.
  static metrics::Counter& connections = metrics::Connections().With({"imap"});
  connections.Inc();
  const metrics::GaugeHold open(metrics::IMAPSessions());
  // A client that has logged in gives its place among the unauthenticated
  // back.
  Session session(
      backend_, conn, tlsConfig_, timeouts_, [this, &conn] { conns_->LeaveAdmission(conn); },
      ShutdownSignal{conns_->DrainFlag(), conns_->DrainWake()});
  // Catching here keeps an exception from one session from escaping the connection handler. It is
  // logged with the peer's address.
  try {
    session.Run();
  } catch (const std::exception& e) {
    base::Logf("[imap] PANIC in session with {}: {}", conn.RemoteAddr(), e.what());
  }
}

// Setting closed_ wakes Serve, and closing the listener stops new accepts, before the open
// sessions are told to drain.
void Server::Drain() {
  {
    std::lock_guard lock(lnMu_);
    closed_ = true;
    changed_.notify_all();
    if (ln_) ln_->Close();
  }
  conns_->Drain();
}

// The order is Drain, then conns_ waits up to graceUntil, then the plain Close ends whatever
// remains.
base::Result<void> Server::Close(std::chrono::steady_clock::time_point graceUntil) {
  Drain();
  conns_->Close(graceUntil);
  return Close();
}

base::Result<void> Server::Close() {
  // The back end is closed before the listener and the connections.
  backend_.Close();
  {
    std::lock_guard lock(lnMu_);
    closed_ = true;
    changed_.notify_all();
    if (ln_) ln_->Close();
  }
  conns_->Close();
  std::unique_lock lock(lnMu_);
  // If Serve never ran, accepting_ is already false and this returns at once.
  changed_.wait(lock, [this] { return !accepting_; });
  return {};
}

}  // namespace imap
