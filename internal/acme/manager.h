// The certificate manager: hands out a certificate for each admitted host
// name, reading it from the cache directory or obtaining it from the ACME
// server with an HTTP-01 challenge, and renewing it when less than the
// renewal window remains. One manager serves any number of threads; callers
// asking for the same name at once share one issuance.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acme/handler.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/tls.h"

namespace acme {

class Client;
class DirCache;

struct ManagerOptions {
  std::string DirectoryURL;
  std::string Email;     // the account's contact address; may be empty
  std::string CacheDir;  // created with mode 0700 when missing
  // The host policy: exactly these names (compared in lower case).
  std::vector<std::string> Hosts;
  // Trust anchors (PEM) for the ACME server's HTTPS certificate; empty means
  // the file SSL_CERT_FILE names when set, else the system's store.
  std::string RootCAsPEM;
  // The clock renewal decisions go by; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
  std::chrono::hours RenewBefore{30 * 24};
  // The limit on one issuance (account, order, challenge, certificate).
  std::chrono::seconds IssueTimeout{300};
};

class Manager {
 public:
  // The terms of service are accepted on the operator's behalf.
  static base::Result<std::shared_ptr<Manager>> New(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The certificate for serverName: from memory, from the cache, or newly
  // issued; renewed first when due. A name outside the host policy fails
  // without asking anybody. When renewal fails while the current certificate
  // is still valid, that certificate is returned.
  base::Result<std::shared_ptr<const net::Certificate>> GetCertificate(const base::Context& ctx,
                                                                       std::string_view serverName);

  // Replaces the host policy (names compared in lower case). Certificates
  // already held for names that leave it stay cached but are no longer
  // handed out.
  void SetHosts(std::vector<std::string> hosts);
  // Whether the host policy admits the name (lower case).
  bool Admits(std::string_view name) const;
  // The expiry of the certificate held in memory for the name, if any.
  std::optional<std::chrono::system_clock::time_point> NotAfter(std::string_view name) const;

  // Answers HTTP-01 challenge requests for tokens this manager has open and
  // passes every other request to fallback.
  HTTPHandler Handler(HTTPHandler fallback) const;

  struct State;                              // shared with the challenge handler
  explicit Manager(ManagerOptions options);  // use New

 private:
  base::Result<std::shared_ptr<const net::Certificate>> obtain(const base::Context& ctx,
                                                               const std::string& name);
  std::chrono::system_clock::time_point now() const;

  ManagerOptions options_;  // Hosts is read and replaced under hostsMu_
  mutable std::mutex hostsMu_;
  std::shared_ptr<State> state_;
};

}  // namespace acme
