#include "internal/imap/server.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <exception>
#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/net/address.h"
#include "internal/net/admission.h"
#include "internal/net/thread.h"
#include "internal/shared/loginguard.h"

namespace imap {
namespace {

constexpr std::string_view kTooManyConnections = "* BYE Too many connections, try again later";

}  // namespace

Option WithTLSConfig(std::shared_ptr<const net::TLSServerConfig> config) {
  return [config = std::move(config)](Server& server) {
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
                                                std::string_view certFile, std::string_view keyFile,
                                                const std::vector<Option>& options) {
  if (!certFile.empty() && !keyFile.empty()) {
    auto pair = net::Certificate::LoadFiles(std::string(certFile), std::string(keyFile));
    if (!pair) return base::Fail(pair.error().Wrap("invalid TLS certificate"));
  }
  auto server = std::make_unique<Server>(std::move(addr), backend);
  server->tlsCert_ = certFile;
  server->tlsKey_ = keyFile;
  for (const Option& option : options) option(*server);
  return server;
}

Server::Server(std::string addr, Backend& backend)
    : addr_(std::move(addr)),
      backend_(backend),
      // Without it sessions are simply not woken early by a drain.
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Server::~Server() { (void)Close(); }

base::Result<void> Server::Listen() {
  std::lock_guard lock(lnMu_);
  if (closed_) return base::Fail("listen: server closed");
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
    if (accepting_) return base::Fail("imap: server already serving");
    accepting_ = true;
    listener = ln_.get();
    bound = bound_;
  }
  base::Logf("[imap] IMAP server listening on {}", bound);

  std::thread acceptor([this, listener] { acceptLoop(*listener); });
  {
    // Wakes when the context stops or Close runs.
    std::stop_callback onStop(ctx.StopToken(), [this] {
      std::lock_guard inner(lnMu_);
      closed_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(lnMu_);
    if (ctx.HasDeadline()) {
      changed_.wait_until(lock, ctx.Deadline(), [this] { return closed_; });
    } else {
      changed_.wait(lock, [this] { return closed_; });
    }
  }
  listener->Close();
  acceptor.join();
  std::lock_guard lock(lnMu_);
  accepting_ = false;
  changed_.notify_all();
  return {};
}

void Server::acceptLoop(net::Listener& listener) {
  for (;;) {
    {
      std::unique_lock lock(lnMu_);
      changed_.wait(lock, [this] { return closed_ || unauthenticated_ < maxUnauthenticated_; });
      if (closed_) return;
    }
    auto accepted = listener.Accept();
    if (!accepted) return;  // closed, normally
    std::shared_ptr<net::Conn> conn = std::move(*accepted);
    {
      // Over the limit, a client is told so without a thread of its own; a
      // refusal takes no slot of the connection rate limits.
      std::unique_lock lock(lnMu_);
      if (closed_) return;
      if (conns_.size() >= maxConnections_) {
        lock.unlock();
        net::Refuse(conn, tlsConfig_, std::string(kTooManyConnections));
        continue;
      }
    }
    // Admitted here, in arrival order, so a refused client costs no thread.
    if (!admit(*conn)) {
      conn->Close();
      continue;
    }
    const std::string source = shared::SourceKey(net::PeerIP(*conn));
    {
      std::unique_lock lock(lnMu_);
      if (closed_) return;
      if (!enterUnauthenticatedLocked(source)) {
        lock.unlock();
        net::Refuse(conn, tlsConfig_, std::string(kTooManyConnections));
        continue;
      }
      conns_.insert(conn.get());
    }
    auto started = net::StartThread([this, conn, source] { runConnection(*conn, source); });
    if (!started) {
      std::lock_guard lock(lnMu_);
      conns_.erase(conn.get());
      leaveUnauthenticatedLocked(source);
    }
  }
}

bool Server::enterUnauthenticatedLocked(const std::string& source) {
  size_t& fromSource = unauthenticatedBySource_[source];
  if (fromSource >= kMaxUnauthenticatedPerSource) {
    if (fromSource == 0) unauthenticatedBySource_.erase(source);
    return false;
  }
  ++fromSource;
  ++unauthenticated_;
  return true;
}

void Server::leaveUnauthenticatedLocked(const std::string& source) {
  if (const auto it = unauthenticatedBySource_.find(source);
      it != unauthenticatedBySource_.end() && --it->second == 0) {
    unauthenticatedBySource_.erase(it);
  }
  --unauthenticated_;
  changed_.notify_all();
}

bool Server::admit(net::Conn& conn) {
  const std::string peer = net::PeerIP(conn);
  if (auto allowed = backend_.AllowConnection(peer); !allowed) {
    base::Logf("[imap] rate limit exceeded for {}: {}", peer, allowed.error().Message());
    return false;
  }
  return true;
}

void Server::runConnection(net::Conn& conn, const std::string& source) {
  bool counted = true;  // among the unauthenticated
  const auto leaveUnauthenticated = [&] {
    if (!std::exchange(counted, false)) return;
    std::lock_guard lock(lnMu_);
    leaveUnauthenticatedLocked(source);
  };
  {
    Session session(backend_, conn, tlsConfig_, timeouts_, leaveUnauthenticated,
                    ShutdownSignal{&draining_, wake_.Valid() ? wake_.Get() : -1});
    try {
      session.Run();
    } catch (const std::exception& e) {
      base::Logf("[imap] PANIC in session with {}: {}", conn.RemoteAddr(), e.what());
    }
  }
  leaveUnauthenticated();
  {
    std::lock_guard lock(lnMu_);
    conns_.erase(&conn);
    changed_.notify_all();
  }
  conn.Close();
}

void Server::Drain() {
  std::lock_guard lock(lnMu_);
  closed_ = true;
  changed_.notify_all();
  if (ln_) ln_->Close();
  if (draining_.exchange(true)) return;
  // Level-triggered: once written, every wait of every session sees it.
  if (wake_.Valid()) {
    const uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }
}

base::Result<void> Server::Close(std::chrono::steady_clock::time_point graceUntil) {
  Drain();
  {
    std::unique_lock lock(lnMu_);
    changed_.wait_until(lock, graceUntil, [this] { return conns_.empty(); });
  }
  return Close();
}

base::Result<void> Server::Close() {
  backend_.Close();
  std::unique_lock lock(lnMu_);
  closed_ = true;
  changed_.notify_all();
  if (ln_) ln_->Close();
  for (net::Conn* conn : conns_) conn->Interrupt();
  changed_.wait(lock, [this] { return conns_.empty() && !accepting_; });
  lock.unlock();
  net::WaitForRefusals();
  return {};
}

}  // namespace imap
