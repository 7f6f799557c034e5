// Certificates made on the spot for tests: a throw-away certificate
// authority and leaves it signs, as PEM texts. Test code only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/tls.h"

namespace net {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA certificate with a fresh P-256 key.
base::Result<TestCertificate> MakeTestCA(std::string_view common_name);

// A server certificate signed by the CA, naming each entry of names in its
// subject alternative names (IP literals as IP entries, the rest as DNS).
// The first name is also the common name.
base::Result<TestCertificate> MakeTestLeaf(const TestCertificate& ca,
                                           const std::vector<std::string>& names,
                                           std::chrono::seconds valid_for = std::chrono::hours(24));

// TLS for both ends of a test: a throw-away CA, a server configuration
// with a leaf it signed for the given names, and a client configuration
// that trusts that CA alone.
struct TestTLS {
  std::shared_ptr<const TLSServerConfig> Server;
  std::shared_ptr<const TLSClientConfig> Client;
  std::string CAPem;
};
base::Result<TestTLS> MakeTestTLS(const std::vector<std::string>& names);

}  // namespace net
