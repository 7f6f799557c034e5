// Admission: how many connections one listener serves at once, in all and
// from one peer address, and how a connection over those limits is turned
// away. The accept loop decides and refuses at once; it never waits on the
// refused client, so a flood of connections cannot stall it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/net/conn.h"
#include "internal/net/tls.h"

namespace net {

struct ConnectionLimits {
  size_t total = 0;   // connections served at once; 0 means no limit
  size_t per_ip = 0;  // of them from one peer address; 0 means no limit
  // At the total, whether the accept loop stops accepting until a place is
  // free (newcomers wait in the kernel's listen queue) rather than refuse.
  bool wait_at_total = false;
};

// Counts the connections of one listener by peer address. Any thread.
class ConnectionCounter {
 public:
  explicit ConnectionCounter(ConnectionLimits limits) : limits_(limits) {}

  // Counts a connection from peer_ip unless that would pass a limit.
  bool TryAdd(const std::string& peer_ip);
  // Forgets one connection that TryAdd counted.
  void Remove(const std::string& peer_ip);
  size_t Count() const;

 private:
  const ConnectionLimits limits_;
  mutable std::mutex mu_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> per_ip_;
};

// The peer's address without its port, as limits and logs key it.
std::string PeerIP(const Conn& conn);

// How long a refused TLS client may take to shake hands and read the line.
inline constexpr std::chrono::seconds kRefusalTimeout{5};
// Refused TLS clients handled at once in the whole process; more are closed
// without a word.
inline constexpr int kMaxTLSRefusals = 32;

// Every connection costs a descriptor, and the listeners' limits together
// pass the usual soft limit of 1024: raises the soft limit on open files to
// the hard one and returns the limit now in force.
uint64_t RaiseDescriptorLimit();

// Sends line (with its CR LF) and closes the connection. In plain text the
// line goes out at once without waiting: a new socket's send buffer has
// room for it. Under TLS (tls present) a short-lived thread shakes hands
// within kRefusalTimeout first.
void Refuse(std::shared_ptr<Conn> conn, std::shared_ptr<const TLSServerConfig> tls,
            std::string line);

// Waits until every TLS refusal under way has finished and let go of its
// connection and TLS configuration (at most about kRefusalTimeout): a
// server's Close calls it, so nothing it started outlives it.
void WaitForRefusals();

}  // namespace net
