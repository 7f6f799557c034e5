// Test support for this package: files written in one call, the raw HTTP
// over loopback of the server's own test support, and a TLS listener that
// shows which certificate a configuration serves.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/http/testing_for_test.h"
#include "internal/net/dial.h"
#include "internal/net/listener.h"
#include "internal/net/tls.h"

namespace mailtls::testing {

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

using http::testing::ConnectLoopback;
using http::testing::RawHTTP;

// A TLS listener on loopback that does handshakes with the provider's
// configuration and nothing else.
class HandshakeServer {
 public:
  explicit HandshakeServer(std::shared_ptr<const net::TLSServerConfig> tls) {
    listener_ = std::move(net::Listener::Listen("127.0.0.1:0").value());
    thread_ = std::thread([this, tls] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
        if ((*conn)->StartTLSServer(tls, ctx)) (void)(*conn)->Write("ok\n");
      }
    });
  }
  ~HandshakeServer() {
    listener_->Close();
    thread_.join();
  }
  // The DER of the leaf served for the given SNI name; verify checks the
  // chain against rootPEM and that the certificate names the server.
  base::Result<std::string> Leaf(std::string_view sni, const std::string& rootPEM, bool verify) {
    auto client = net::TLSClientConfig::New({verify, rootPEM});
    if (!client) return base::Fail(client.error());
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
    auto conn = net::DialTLS(ctx, listener_->Addr(), *client, sni);
    if (!conn) return base::Fail(conn.error());
    return (*conn)->TLS()->peer_certificates.front();
  }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

}  // namespace mailtls::testing
