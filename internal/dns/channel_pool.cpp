/*
 * Implements the channel pool: Take reuses the most recently returned idle channel still younger
 * than max_age, or opens a new one. A Lease gives its channel back on destruction only after
 * Reusable(), and giveBack keeps it only while it is young and the idle list has room. Channels
 * that are dropped are destroyed through ChannelPtr's ares_destroy deleter. open turns
 * ChannelConfig into c-ares options and an explicit server list.
 */
#include "internal/dns/channel_pool.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace dns {
namespace {

base::Result<void> InitLibrary() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  // ares_library_init runs once per process; its status is kept, so a failed init is reported on
  // every later call and never retried.
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS)
    return base::Fail(fmt::format("init DNS library: {}", ares_strerror(status)));
  return {};
}

}  // namespace

ChannelPool::Lease::~Lease() {
  // A moved-from lease has no channel and does nothing. A lease never marked reusable lets its
  // ChannelPtr destroy the channel.
  if (channel_ && reusable_) pool_->giveBack(std::move(channel_), made_);
}

base::Result<ChannelPool::Lease> ChannelPool::Take() {
  const auto now = Clock::now();
  // Declared outside the locked block so that ares_destroy for aged channels runs after mu_ is
  // released.
  std::vector<Idle> expired;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      // The comparison is strict: with the default 60 s, a channel made 59 s ago is handed out and
      // one made 60 s ago is set aside. Popping stops at the first young channel, so channels left
      // deeper in the list stay idle.
      if (now - idle.made < max_age_) {
        return Lease(*this, std::move(idle.channel), idle.made);
      }
      expired.push_back(std::move(idle));
    }
  }
  // Opening a channel happens without the lock, so other threads can take idle channels meanwhile.
  auto channel = open();
  if (!channel) return base::Fail(channel.error());
  return Lease(*this, std::move(*channel), now);
}

void ChannelPool::giveBack(ChannelPtr channel, Clock::time_point made) {
  // Dropping the channel here destroys it through its deleter; the age test needs no lock.
  if (Clock::now() - made >= max_age_) return;
  std::lock_guard lock(mu_);
  if (idle_.size() >= kMaxIdle) return;
  idle_.push_back(Idle{std::move(channel), made});
}

base::Result<ChannelPool::ChannelPtr> ChannelPool::open() const {
  if (auto init = InitLibrary(); !init) return base::Fail(init.error());
  ares_options options{};
  int mask = 0;
  // The copy must outlive ares_init_options, which receives a pointer into it.
  std::string resolv_conf = config_.resolv_conf_path;  // c-ares wants a mutable char*
  if (!resolv_conf.empty()) {
    options.resolvconf_path = resolv_conf.data();
    mask |= ARES_OPT_RESOLVCONF;
  }
  if (config_.resolv_conf_port != 0) {
    // c-ares 1.18 takes these in host byte order, whatever its manual says.
    options.udp_port = config_.resolv_conf_port;
    options.tcp_port = config_.resolv_conf_port;
    mask |= ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
  }
  if (!config_.servers.empty()) {
    // An empty domain list means no search suffixes, so with explicit servers names are asked
    // exactly as given.
    options.domains = nullptr;
    options.ndomains = 0;
    mask |= ARES_OPT_DOMAINS;
  }
  if (config_.attempt_timeout.count() > 0) {
    options.timeout = static_cast<int>(config_.attempt_timeout.count());
    mask |= ARES_OPT_TIMEOUTMS;
  }
  // Without ARES_FLAG_STAYOPEN a channel closes its sockets once its last
  // query ends, so each round on a kept channel still asks from a fresh
  // source port.
  if (config_.udp_only) {
    // Truncated UDP answers are then not retried over TCP; the reply parsers refuse them as
    // incomplete.
    options.flags = ARES_FLAG_IGNTC;
    mask |= ARES_OPT_FLAGS;
  }
  ares_channel raw = nullptr;
  if (int status = ares_init_options(&raw, &options, mask); status != ARES_SUCCESS) {
    return base::Fail(fmt::format("init DNS channel: {}", ares_strerror(status)));
  }
  // Owned at once so the early return on a failed ares_set_servers_ports still destroys the
  // channel.
  ChannelPtr channel(raw, &ares_destroy);

  if (!config_.servers.empty()) {
    // The nodes form a linked list through pointers into this vector. The vector is never resized
    // after this point, so those pointers stay valid until the call returns, and the last node
    // ends the list with nullptr.
    std::vector<ares_addr_port_node> nodes(config_.servers.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      const ServerAddress& server = config_.servers[i];
      nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      nodes[i].family = server.family;
      if (server.family == AF_INET) {
        // Any family other than AF_INET is copied as IPv6.
        std::memcpy(&nodes[i].addr.addr4, &server.v4, sizeof server.v4);
      } else {
        std::memcpy(&nodes[i].addr.addr6, &server.v6, sizeof server.v6);
      }
      nodes[i].udp_port = server.port;
      nodes[i].tcp_port = server.port;
    }
    if (int status = ares_set_servers_ports(channel.get(), nodes.data()); status != ARES_SUCCESS) {
      return base::Fail(fmt::format("set DNS servers: {}", ares_strerror(status)));
    }
  }
  return channel;
}

}  // namespace dns
