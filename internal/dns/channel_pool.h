// c-ares channels kept for reuse. Making a channel reads resolv.conf and
// seeds the query-id generator, which cost more than the loopback round
// trip of the query itself; a resolver asked several times per message
// therefore keeps the channels of finished rounds and hands them out again.
// A channel is used by one thread at a time (c-ares channels are not safe to
// share), only a channel whose queries have all ended comes back, and each
// is retired after max_age so that edits to resolv.conf are seen.
#pragma once

#include <ares.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/dns/server_address.h"

namespace dns {

// How a channel is set up.
struct ChannelConfig {
  // Empty: the servers of resolv.conf. Otherwise exactly these, and the
  // search list of resolv.conf is left out so names go out as given.
  std::vector<ServerAddress> servers;
  // Tests only: a file read in place of /etc/resolv.conf, and the port its
  // servers listen on (resolv.conf has no way to say it).
  std::string resolv_conf_path;
  uint16_t resolv_conf_port = 0;
  // Each server's time to answer the first try; zero keeps the configured one.
  std::chrono::milliseconds attempt_timeout{0};
  // Never retry a truncated answer over TCP (the answer is then refused as
  // incomplete rather than read in part).
  bool udp_only = false;
  // Expand names with the search list of resolv.conf, as the C library does
  // for host names an operator types. Off by default: names taken from mail
  // (SPF, DKIM, DMARC, blocklists, MX) are absolute, and expanding a missing
  // one under the local search domains would ask for names nobody meant.
  bool use_search_list = false;
};

class ChannelPool {
  using ChannelPtr = std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(&ares_destroy)>;
  using Clock = std::chrono::steady_clock;

 public:
  static constexpr std::chrono::seconds kDefaultMaxAge{60};
  // Idle channels beyond this many are closed rather than kept.
  static constexpr size_t kMaxIdle = 16;

  // One channel, held by one round of queries. Destroying a lease destroys
  // its channel (c-ares then ends the queries still open on it) unless the
  // round called Reusable() first.
  class Lease {
   public:
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    ares_channel get() const { return channel_.get(); }
    // Every query of the round has ended: the channel may serve another.
    void Reusable() { reusable_ = true; }

   private:
    friend class ChannelPool;
    Lease(ChannelPool& pool, ChannelPtr channel, Clock::time_point made)
        : pool_(&pool), channel_(std::move(channel)), made_(made) {}

    ChannelPool* pool_;
    ChannelPtr channel_;
    Clock::time_point made_;
    bool reusable_ = false;
  };

  explicit ChannelPool(ChannelConfig config, Clock::duration max_age = kDefaultMaxAge)
      : config_(std::move(config)), max_age_(max_age) {}
  ChannelPool(const ChannelPool&) = delete;
  ChannelPool& operator=(const ChannelPool&) = delete;

  const ChannelConfig& config() const { return config_; }

  // An idle channel young enough to keep, or a new one; fails only when
  // no channel can be made (resolv.conf unreadable, bad servers, ...).
  base::Result<Lease> Take();

 private:
  struct Idle {
    ChannelPtr channel;
    Clock::time_point made;
  };

  base::Result<ChannelPtr> open() const;
  void giveBack(ChannelPtr channel, Clock::time_point made);

  const ChannelConfig config_;
  const Clock::duration max_age_;
  std::mutex mu_;
  std::vector<Idle> idle_;  // guarded by mu_; newest last
};

}  // namespace dns
