// Delivery tests that need real DNS and listeners on fixed ports: the test
// process moves into private mount and network namespaces first, where
// resolv.conf names 127.0.0.1 (an nsd the test starts on port 53).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/dns/net_resolver.h"
#include "internal/dns/test_private_network.h"
#include "internal/net/resolve.h"
#include "internal/outbound/delivery_test_util.h"

namespace outbound {

class PrivateNetworkTest : public DeliveryTest {
 protected:
  // Runs before any thread of the test exists, as the namespaces need.
  static void SetUpTestSuite() {
    auto entered = dns::EnterPrivateNetwork({});
    if (!entered) entered_ = entered.error().Message();
  }
  void SetUp() override {
    ASSERT_EQ(entered_, "") << "private network namespace";
    // Mail exchangers are dialled by name, as the daemon does.
    net::SetHostResolver(dns::NetHostResolver());
    DeliveryTest::SetUp();
  }
  void TearDown() override { net::SetHostResolver(nullptr); }

  static inline std::string entered_;
};

}  // namespace outbound
