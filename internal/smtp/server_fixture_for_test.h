// A fixture that runs the two submission servers (STARTTLS and implicit
// TLS) on 127.0.0.1 over the back end of SubmissionTest, with certificates
// made for the test; clients speak raw SMTP over real sockets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/dial.h"
#include "internal/net/testcert.h"
#include "internal/smtp/fakes_for_test.h"
#include "internal/smtp/server.h"
#include "internal/smtpd/harness_for_test.h"

namespace smtp::testing {

class ServerTest : public SubmissionTest {
 protected:
  void SetUp() override {
    SubmissionTest::SetUp();
    auto tls = net::MakeTestTLS({"localhost", "127.0.0.1"});
    ASSERT_TRUE(tls) << tls.error().Message();
    ca_pem_ = tls->CAPem;
    tls_ = tls->Server;
    client_tls_ = tls->Client;
    StartServer(plain_, plain_addr_, plain_thread_, false);
    StartServer(implicit_, implicit_addr_, implicit_thread_, true);
  }

  void TearDown() override {
    for (auto* server : {&plain_, &implicit_}) {
      if (*server) (*server)->Close();
    }
    if (plain_thread_.joinable()) plain_thread_.join();
    if (implicit_thread_.joinable()) implicit_thread_.join();
  }

  void StartServer(std::unique_ptr<Server>& server, std::string& addr, std::thread& thread,
                   bool implicitTLS) {
    auto made = NewServer("127.0.0.1:0", *backend_, {WithTLSConfig(tls_)});
    ASSERT_TRUE(made) << made.error().Message();
    server = std::move(*made);
    ASSERT_TRUE(server->Listen());
    addr = server->Addr();
    Server* running = server.get();
    thread = std::thread([running, implicitTLS] {
      auto served = implicitTLS ? running->StartImplicitTLS() : running->Start();
      EXPECT_TRUE(served) << served.error().Message();
    });
  }

  // A client on the STARTTLS port that has read the greeting.
  std::unique_ptr<smtpd::TestClient> Connect() {
    auto conn =
        net::Dial(base::Context::Background().WithTimeout(std::chrono::seconds(10)), plain_addr_);
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return nullptr;
    auto client = std::make_unique<smtpd::TestClient>(std::move(*conn));
    EXPECT_EQ(client->Read().Line(), "220 mail.local.test ESMTP Service Ready");
    return client;
  }

  // A client after EHLO, STARTTLS and EHLO again.
  std::unique_ptr<smtpd::TestClient> ConnectTLS() {
    auto client = Connect();
    if (!client) return nullptr;
    client->Send("EHLO client.test\r\n");
    client->Read();
    if (!client->StartTLS(client_tls_)) return nullptr;
    client->Send("EHLO client.test\r\n");
    client->Read();
    return client;
  }

  std::string ca_pem_;
  std::shared_ptr<const net::TLSServerConfig> tls_;
  std::shared_ptr<const net::TLSClientConfig> client_tls_;
  std::unique_ptr<Server> plain_, implicit_;
  std::string plain_addr_, implicit_addr_;
  std::thread plain_thread_, implicit_thread_;
};

}  // namespace smtp::testing
