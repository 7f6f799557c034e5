/*
 * Builds the MX listener from fixed limits plus caller options. Each With function returns an
 * Option closure that edits smtpd::Options. NewServer fills in the fixed settings, optionally
 * loads a certificate pair into tls, then applies the options in list order, so options override
 * defaults and later options override earlier ones. The two-argument NewServer passes empty file
 * names, which skips the certificate step and leaves TLS to WithTLSConfig.
 */
#include "internal/mx/server.h"

#include "internal/mx/session.h"

namespace mx {

Option WithTLSConfig(std::shared_ptr<const net::TLSServerConfig> config) {
  return [config = std::move(config)](smtpd::Options& options) {
    // A null config is ignored, so WithTLSConfig(nullptr) keeps whatever TLS configuration is
    // already set, such as one loaded from certificate files.
    if (config) options.tls = config;
  };
}

Option WithRequireTLS(bool require) {
  return [require](smtpd::Options& options) { options.enable_requiretls = require; };
}

Option WithServerNames(std::vector<std::string> names) {
  // Replaces any earlier list rather than extending it: with two WithServerNames options, only the
  // last one's names remain.
  return [names = std::move(names)](smtpd::Options& options) { options.server_names = names; };
}

Option WithTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  return [read, write](smtpd::Options& options) {
    options.read_timeout = read;
    options.write_timeout = write;
  };
}

base::Result<std::unique_ptr<Server>> NewServer(std::string address, Backend& backend,
                                                const std::vector<Option>& options) {
  // Empty file names fail the both-non-empty test below, so no certificate is loaded and tls stays
  // null unless an option sets it.
  return NewServer(std::move(address), backend, "", "", options);
}

base::Result<std::unique_ptr<Server>> NewServer(std::string address, Backend& backend,
                                                std::string_view cert_file,
                                                std::string_view key_file,
                                                const std::vector<Option>& options) {
  smtpd::Options settings;
  // Senders log the name we greet with and compare it with their own to
  // find loops, so it is this server's host name.
  settings.domain = backend.settings()->authservID();
  // These defaults are what WithTimeouts overwrites when the options run.
  settings.read_timeout = kTimeout;
  settings.write_timeout = kTimeout;
  settings.max_message_bytes = static_cast<int64_t>(kMaxMessageBytes);
  settings.max_recipients = kMaxRecipients;
  settings.max_line_length = kMaxLineLength;
  settings.enable_requiretls = true;
  settings.allow_insecure_auth = false;
  settings.connection_limits = {kMaxConnections, kMaxConnectionsPerIP};
  settings.progress_timeout = kProgressTimeout;
  settings.budget = smtpd::ProcessBudget();
  settings.error_log = nullptr;  // the framework's own complaints are not logged
  settings.listener_name = "mx";
  // Both paths are needed. With only one of them given, no TLS is set up and no error is reported.
  if (!cert_file.empty() && !key_file.empty()) {
    auto certificate = net::Certificate::LoadFiles(std::string(cert_file), std::string(key_file));
    // Either load failure returns before any server exists, with the error prefixed "load TLS".
    if (!certificate) return base::Fail(certificate.error().Wrap("load TLS"));
    auto tls = net::TLSServerConfig::New(*certificate);
    if (!tls) return base::Fail(tls.error().Wrap("load TLS"));
    settings.tls = *tls;
  }
  // Runs after the certificate step, so an option can overwrite any field set above, including tls
  // and enable_requiretls.
  for (const Option& option : options) option(settings);
  return std::make_unique<Server>(std::move(address), backend, std::move(settings));
}

}  // namespace mx
