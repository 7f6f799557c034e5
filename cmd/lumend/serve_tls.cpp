/*
 * Loads the configured certificate and key files into one TLS server configuration, reported with
 * the mode "static".
 */
#include "cmd/lumend/serve_tls.h"

namespace serve {

base::Result<TLSIdentity> resolveTLS(const config::Config& cfg, const HostMap&) {
  // Either name left empty fails at once, before any file is opened.
  if (cfg.TLSCertFile.empty() || cfg.TLSKeyFile.empty()) {
    return base::Fail("TOLVEN_MAIL_TLS_CERT and TOLVEN_MAIL_TLS_KEY must name a certificate");
  }
  auto certificate = net::Certificate::LoadFiles(cfg.TLSCertFile, cfg.TLSKeyFile);
  if (!certificate) return base::Fail(certificate.error());
  auto config = net::TLSServerConfig::New(*certificate);
  if (!config) return base::Fail(config.error());
  return TLSIdentity{.Config = *config, .Mode = "static"};
}

}  // namespace serve
