// Test support: a stand-in for one of the daemon's listeners. It accepts
// connections until it goes away, runs a TLS handshake on each when given a
// server configuration, and closes each one; enough for the port and
// certificate probes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"
#include "internal/net/listener.h"
#include "internal/net/tls.h"

namespace onboard::testing {

class StandIn {
 public:
  static base::Result<std::unique_ptr<StandIn>> Start(
      std::string_view address, std::shared_ptr<const net::TLSServerConfig> tls = nullptr);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // The bound "host:port".
  const std::string& Addr() const { return listener_->Addr(); }
  int Port() const;

  StandIn(std::unique_ptr<net::Listener> listener, std::shared_ptr<const net::TLSServerConfig> tls);

 private:
  void serve();

  std::unique_ptr<net::Listener> listener_;
  std::shared_ptr<const net::TLSServerConfig> tls_;
  std::thread thread_;
};

}  // namespace onboard::testing
