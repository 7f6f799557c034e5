// The daemon's TLS identity: one TLS server configuration shared by every
// mail listener, backed either by a certificate and key read once from two
// files ("static") or by certificates obtained and renewed over ACME with
// HTTP-01 challenges ("acme"). In ACME mode the provider also runs the
// plain-HTTP listener that answers the challenges and serves the MTA-STS
// policy and the mail client autoconfiguration document.
//
// Use from the serve command:
//
//   auto provider = mailtls::Resolve(cfg, extraHosts, hostMap);
//   if (!provider) { log "tls identity: ..."; exit 1; }
//   ... WithTLSConfig((*provider)->Config()) for MX, submission and IMAP ...
//   std::jthread monitor([&](std::stop_token st) {
//     (*provider)->Monitor(base::Context::Background().WithStopToken(st), std::chrono::hours(24));
//   });
//   ... on shutdown: (*provider)->Close();
//
// The Provider must outlive every listener that uses its configuration.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/acme/handler.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/net/tls.h"

namespace acme {
class Manager;
struct ManagerOptions;
}  // namespace acme

namespace http {
class Server;
}  // namespace http

namespace mailtls {

class WellKnownHosts;

inline constexpr std::string_view kModeStatic = "static";
inline constexpr std::string_view kModeACME = "acme";

// The production ACME directory, used when none is configured.
inline constexpr std::string_view kDefaultACMEDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";

// Which mail host serves which hosted domain.
struct MailHosts {
  std::string primary;                           // the first host name
  std::map<std::string, std::string> by_domain;  // lower-case domain -> mail host
  // The domain's own mail host, or the primary one when it has none.
  std::string For(std::string_view domain) const;
};

class Provider {
 public:
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The configuration every mail listener uses.
  std::shared_ptr<const net::TLSServerConfig> Config() const { return tlsConfig_; }
  // "static" or "acme".
  const std::string& Mode() const { return mode_; }

  // Runs check once per interval until ctx ends; the first check comes one
  // interval after the call.
  void Monitor(const base::Context& ctx, std::chrono::nanoseconds interval);

  // Shuts the challenge listener down, waiting at most 5 seconds for open
  // requests. Does nothing in static mode; safe to call twice.
  void Close();

  // Takes up what changed since start, called on every reload. Static mode
  // reads the certificate and key files again when either changed on disk;
  // a pair that does not load is refused with a log line (once per change)
  // and the served certificate stays. ACME mode takes the hosted domains'
  // mail hosts: the host policy admits the new names, their certificates are
  // obtained (a failure is logged, and the next handshake or reload tries
  // again), and the MTA-STS policy and autoconfig document list them.
  void Reload(const std::vector<std::string>& extraHosts,
              const std::map<std::string, std::string>& hostMap);

  // The pieces below are the provider's own workings, public so the
  // package's handlers and tests can reach them.

  // The certificate callback of the ACME-mode configuration.
  base::Result<std::shared_ptr<const net::Certificate>> getCertificate(
      const net::ClientHello& hello);
  // Records and logs the expiry and issuer of the chain's first certificate
  // (DER). An empty or unparsable chain ends the process with exit code 1.
  void describeLeaf(const std::vector<std::string>& chainDER);
  // The periodic look at the certificate: renews in ACME mode, warns before a
  // static certificate runs out.
  void check();
  // The mail host name that serves domain.
  std::string mailHostFor(std::string_view domain) const;

  std::vector<std::string> hosts() const;
  std::string host() const;
  MailHosts mailHosts() const;
  // The challenge listener's address, empty in static mode.
  std::string challengeAddr() const;

  Provider();  // use Resolve

 private:
  friend base::Result<std::unique_ptr<Provider>> resolveWith(
      const config::Config&, const std::vector<std::string>&,
      const std::map<std::string, std::string>&, const acme::ManagerOptions*);
  friend base::Result<std::unique_ptr<Provider>> resolveStatic(const config::Config&);
  friend base::Result<std::unique_ptr<Provider>> resolveACME(
      const config::Config&, std::vector<std::string>, const std::map<std::string, std::string>&,
      const acme::ManagerOptions*);

  // The served certificate in static mode.
  std::shared_ptr<const net::Certificate> staticLeaf() const;
  void reloadFiles();
  void reloadHosts(const std::vector<std::string>& extraHosts,
                   const std::map<std::string, std::string>& hostMap);
  // Publishes the expiry of every name served now to the metrics.
  void publishExpiries();

  std::string mode_;
  mutable std::mutex hostsMu_;  // guards hosts_ and mailHosts_
  std::vector<std::string> hosts_;
  MailHosts mailHosts_;
  std::shared_ptr<WellKnownHosts> wellKnown_;  // what the HTTP documents list
  std::shared_ptr<const net::TLSServerConfig> tlsConfig_;
  // Static mode: the two files and what they looked like when last read
  // (loaded or refused), so a reload reads them only after a change.
  std::string certFile_, keyFile_;
  std::string filesSeen_;
  std::shared_ptr<acme::Manager> manager_;

  mutable std::mutex mu_;  // guards leafCert_
  std::shared_ptr<const net::Certificate> leafCert_;

  mutable std::mutex infoMu_;  // guards the two fields below
  std::chrono::system_clock::time_point leafNotAfter_;
  std::string leafIssuer_;

  std::shared_ptr<http::Server> challengeSrv_;
};

// Builds the provider. extraHosts are the mail host names of the hosted
// domains besides cfg.Hostname; hostMap maps each hosted domain (lower
// case) to its mail host name.
base::Result<std::unique_ptr<Provider>> Resolve(const config::Config& cfg,
                                                const std::vector<std::string>& extraHosts,
                                                const std::map<std::string, std::string>& hostMap);

// As Resolve, with the certificate manager's settings that the environment
// does not carry (trusted roots of a test CA, a clock) taken from overrides.
base::Result<std::unique_ptr<Provider>> resolveWith(
    const config::Config& cfg, const std::vector<std::string>& extraHosts,
    const std::map<std::string, std::string>& hostMap, const acme::ManagerOptions* overrides);

// The host list: cfg's host name as configured, then each extra name trimmed
// and lower-cased, without empty names and repeats (compared in lower case).
std::vector<std::string> hostList(std::string_view configured,
                                  const std::vector<std::string>& extraHosts);

// True for the names ACME mode refuses to ask a certificate for.
bool isPlaceholderHost(std::string_view host);

}  // namespace mailtls
