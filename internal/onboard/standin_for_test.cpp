/*
 * Serves a listener on its own thread: Start binds the address and the constructor starts serve,
 * which accepts until Accept fails, runs a TLS handshake with a 10-second limit when a config was
 * given, and closes each connection. The destructor closes the listener first, so Accept returns
 * and the join ends.
 */
#include "internal/onboard/standin_for_test.h"

#include <chrono>

#include "internal/base/context.h"

namespace onboard::testing {

base::Result<std::unique_ptr<StandIn>> StandIn::Start(
    std::string_view address, std::shared_ptr<const net::TLSServerConfig> tls) {
  auto listener = net::Listener::Listen(address);
  if (!listener) return base::Fail(listener.error());
  return std::make_unique<StandIn>(std::move(*listener), std::move(tls));
}

StandIn::StandIn(std::unique_ptr<net::Listener> listener,
                 std::shared_ptr<const net::TLSServerConfig> tls)
    : listener_(std::move(listener)), tls_(std::move(tls)), thread_([this] { serve(); }) {}

StandIn::~StandIn() {
  listener_->Close();
  thread_.join();
}

int StandIn::Port() const {
  const std::string& addr = listener_->Addr();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

void StandIn::serve() {
  while (true) {
    auto conn = listener_->Accept();
    if (!conn) return;  // closed
    if (tls_) {
      // A client that gives up halfway only ends its own handshake.
      (void)(*conn)->StartTLSServer(
          tls_, base::Context::Background().WithTimeout(std::chrono::seconds(10)));
    }
    (*conn)->Close();
  }
}

}  // namespace onboard::testing
