// A fixture that runs a real MX server on 127.0.0.1, with a certificate
// made for the test, over the back end of BackendTest; clients speak raw
// SMTP over real sockets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/mx/fakes_for_test.h"
#include "internal/mx/server.h"
#include "internal/net/dial.h"
#include "internal/net/testcert.h"
#include "internal/smtpd/harness_for_test.h"

namespace mx::testing {

class MXServerTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    auto tls = net::MakeTestTLS({"localhost", "127.0.0.1"});
    ASSERT_TRUE(tls) << tls.error().Message();
    ca_pem_ = tls->CAPem;
    tls_ = tls->Server;
    client_tls_ = tls->Client;
  }

  void TearDown() override {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }

  // Starts the server with the daemon's options plus extra_options_.
  void Start() {
    std::vector<Option> options = {WithTLSConfig(tls_)};
    options.insert(options.end(), extra_options_.begin(), extra_options_.end());
    auto server = NewServer("127.0.0.1:0", *backend_, options);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto listening = server_->Listen();
    ASSERT_TRUE(listening) << listening.error().Message();
    addr_ = server_->Addr();
    serving_ = std::thread([this] { served_ = server_->Start(); });
  }

  // A connected client that has read the greeting.
  std::unique_ptr<smtpd::TestClient> Connect() {
    auto conn = net::Dial(base::Context::Background().WithTimeout(std::chrono::seconds(10)), addr_);
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return nullptr;
    auto client = std::make_unique<smtpd::TestClient>(std::move(*conn));
    EXPECT_EQ(client->Read().Line(), "220 mx.local.test ESMTP Service Ready");
    return client;
  }

  std::string ca_pem_;
  std::shared_ptr<const net::TLSServerConfig> tls_;
  std::shared_ptr<const net::TLSClientConfig> client_tls_;
  std::vector<Option> extra_options_;
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread serving_;
  base::Result<void> served_;
};

}  // namespace mx::testing
