/*
 * Counts each listener's connections by peer and turns away those over the limits.
 * ConnectionCounter keeps a total and a per-peer map under one mutex, and each successful TryAdd
 * must be matched by exactly one Remove. Refuse writes the refusal line directly in plain text.
 * Under TLS it starts a thread for the handshake, bounded by a process-wide count that
 * WaitForRefusals waits to see reach zero.
 */
#include "internal/net/admission.h"

#include <sys/resource.h>

#include <condition_variable>
#include <mutex>

#include "internal/base/context.h"
#include "internal/net/address.h"
#include "internal/net/thread.h"

namespace net {
namespace {

// TLS refusals under way in the process, each on its own thread.
std::mutex refusals_mu;
std::condition_variable refusals_done;
int tls_refusals = 0;

// Each true result reserves one slot, and endRefusal must run exactly once for it.
bool takeRefusal() {
  std::lock_guard lock(refusals_mu);
  if (tls_refusals >= kMaxTLSRefusals) return false;
  ++tls_refusals;
  return true;
}

void endRefusal() {
  std::lock_guard lock(refusals_mu);
  --tls_refusals;
  // notify_all because more than one WaitForRefusals caller may be waiting.
  refusals_done.notify_all();
}

}  // namespace

bool ConnectionCounter::TryAdd(const std::string& peer_ip) {
  std::lock_guard lock(mu_);
  // The total is checked before the map is touched, so a peer refused at the total gains no entry.
  if (limits_.total > 0 && total_ >= limits_.total) return false;
  size_t& from_peer = per_ip_[peer_ip];
  if (limits_.per_ip > 0 && from_peer >= limits_.per_ip) {
    if (from_peer == 0) per_ip_.erase(peer_ip);
    return false;
  }
  ++from_peer;
  ++total_;
  return true;
}

void ConnectionCounter::Remove(const std::string& peer_ip) {
  std::lock_guard lock(mu_);
  auto it = per_ip_.find(peer_ip);
  // Removing a peer that was never counted changes nothing. An entry is erased at zero, so the map
  // only holds peers with open connections.
  if (it == per_ip_.end()) return;
  if (--it->second == 0) per_ip_.erase(it);
  --total_;
}

size_t ConnectionCounter::Count() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::string PeerIP(const Conn& conn) {
  const std::string& remote = conn.RemoteAddr();
  auto split = SplitHostPort(remote);
  // If the text has no port (for example an empty address, or "unknown"), the whole text is used
  // as the key.
  return split ? split->host : remote;
}

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  // Gives 0 when the limit cannot be read. If raising the limit fails, the unchanged soft limit is
  // returned.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

void Refuse(std::shared_ptr<Conn> conn, std::shared_ptr<const TLSServerConfig> tls,
            std::string line) {
  line += "\r\n";
  if (!tls) {
    // The send never has to wait; the deadline only guards against a
    // socket that somehow would.
    conn->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    (void)conn->Write(line);
    conn->Close();
    return;
  }
  // At kMaxTLSRefusals the client gets no handshake and no reply.
  if (!takeRefusal()) {
    conn->Close();
    return;
  }
  // The lambda owns the connection and config. Resetting both before endRefusal means
  // WaitForRefusals returns only after they are let go.
  auto refuse = [conn, tls = std::move(tls), line = std::move(line)]() mutable {
    auto ctx = base::Context::Background().WithTimeout(kRefusalTimeout);
    if (conn->StartTLSServer(tls, ctx)) {
      conn->SetWriteDeadline(ctx.Deadline());
      (void)conn->Write(line);
    }
    conn->Close();
    // Let go before counting the refusal done, so that a waiting Close
    // finds nothing of it left.
    conn.reset();
    tls.reset();
    endRefusal();
  };
  // If the thread never started, the lambda never ran, so the connection and the reserved slot are
  // released here.
  if (!StartThread(refuse)) {
    conn->Close();
    endRefusal();
  }
}

void WaitForRefusals() {
  std::unique_lock lock(refusals_mu);
  // The predicate makes spurious wakeups harmless and returns at once when no refusal is running.
  refusals_done.wait(lock, [] { return tls_refusals == 0; });
}

}  // namespace net
