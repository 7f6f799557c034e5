// Shared set-up of the delivery tests: a fresh database with the queue, a
// test CA whose leaf names 127.0.0.1, a scripted SMTP server and a
// deliverer pointed at it with short limits and a clock the test sets.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/outbound/constructor.h"
#include "internal/smtpclient/test_smtp_server.h"
#include "internal/store/store_test_util.h"

namespace outbound {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The deliverer's steps that tests run on their own.
class DelivererTestPeer {
 public:
  static base::Result<void> deliver(Deliverer& d, const base::Context& ctx,
                                    std::string_view message, std::string_view from,
                                    std::string_view to) {
    return d.deliver(ctx, message, from, to);
  }
  static base::Result<void> deliverViaSmarthost(Deliverer& d, const base::Context& ctx,
                                                std::string_view message, std::string_view from,
                                                std::string_view to) {
    return d.deliverViaSmarthost(ctx, message, from, to);
  }
  static void sendNDR(Deliverer& d, const base::Context& ctx, const Queued& row,
                      std::string_view reason) {
    d.sendNDR(ctx, row, reason);
  }
};

class DeliveryTest : public store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    queue_ = std::make_shared<Queue>(st_->Handle());
    auto tls = smtpclient::fake::MakeTestTLS();
    ASSERT_TRUE(tls) << tls.error().Message();
    server_tls_ = tls->Server;
    trusting_ = tls->Client;
  }

  void Serve(smtpclient::fake::Script script) {
    server_.reset();
    auto server = smtpclient::fake::Server::Start(std::move(script));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  // A deliverer that sends every domain to the test server on 127.0.0.1.
  std::shared_ptr<Deliverer> MakeDeliverer() {
    auto d = NewDeliverer({.Queue = queue_,
                           .LocalHost = "out.example",
                           .DialTimeout = seconds(5),
                           .MaxAttempts = 7,
                           .DBLookup = std::make_shared<StoreLookup>(*st_)});
    d->LookupMX = [](const base::Context&, std::string_view) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
    };
    d->Port = server_ ? server_->Port() : "1";
    d->TLS = trusting_;
    d->Now = [this] { return now_; };
    return d;
  }

  // Queues one message and returns the row's id.
  std::string Enqueue(std::string_view from, std::string_view to, std::string_view message,
                      std::string_view account_id = "", std::string_view domain_id = "") {
    auto done = queue_->Enqueue(base::Context::Background(), message, from, {std::string(to)},
                                account_id, domain_id);
    EXPECT_TRUE(done) << done.error().Message();
    std::string id;
    auto found = st_->Handle()->Query(
        "SELECT id FROM outbound_queue WHERE env_to = LOWER(?) ORDER BY rowid DESC LIMIT 1",
        {std::string(to)}, [&](const store::Row& row) -> base::Result<void> {
          id = row.Text(0);
          return {};
        });
    EXPECT_TRUE(found);
    return id;
  }

  // Makes the row due now and reads it back as the worker would get it.
  Queued DueRow(const std::string& id) {
    Exec("UPDATE outbound_queue SET next_attempt_at = '2000-01-01 00:00:00' WHERE id = ?", {id});
    auto due = queue_->FetchDue(base::Context::Background(), 100);
    EXPECT_TRUE(due);
    if (due) {
      for (auto& q : *due) {
        if (q.ID == id) return q;
      }
    }
    ADD_FAILURE() << "row " << id << " is not due";
    return {};
  }

  std::string Column(const std::string& id, const std::string& column) {
    std::string value;
    auto done =
        st_->Handle()->Query("SELECT IFNULL(" + column + ", '') FROM outbound_queue WHERE id = ?",
                             {id}, [&](const store::Row& row) -> base::Result<void> {
                               value = row.Text(0);
                               return {};
                             });
    EXPECT_TRUE(done);
    return value;
  }

  // The dialogues the server has seen once n of them have ended.
  std::vector<smtpclient::fake::Session> Dialogues(size_t n) {
    EXPECT_TRUE(server_->AwaitDialogues(n, milliseconds(10000)));
    return server_->Dialogues();
  }

  std::shared_ptr<Queue> queue_;
  std::shared_ptr<const net::TLSServerConfig> server_tls_;
  std::shared_ptr<const net::TLSClientConfig> trusting_;
  std::unique_ptr<smtpclient::fake::Server> server_;
  // A fixed wall clock: 2030-06-01 12:00:00 UTC.
  store::Time now_ = store::Time(std::chrono::seconds(1906545600));
};

}  // namespace outbound
