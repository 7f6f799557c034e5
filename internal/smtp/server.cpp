/*
 * Builds a submission server. NewServer fills a framework settings struct with the fixed limits
 * and, when both file paths are given, loads a certificate pair into it. It then runs each Option
 * over the settings in the given order. The With* functions return those Options as closures that
 * capture their arguments. The result holds the address, the back end reference and the settings,
 * and nothing listens until the caller asks it to.
 */
#include "internal/smtp/server.h"

#include "internal/base/log.h"

namespace smtp {

Option WithTLSConfig(std::shared_ptr<const net::TLSServerConfig> config) {
  return [config = std::move(config)](smtpd::Options& options) {
    // A null config is skipped, so passing one never removes a TLS setup that was loaded from
    // files or set by an earlier option.
    if (config) options.tls = config;
  };
}

Option WithServerNames(std::vector<std::string> names) {
  // The list is replaced, not appended to, so with two WithServerNames options the later one wins.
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
  // The empty paths fail the check in the overload below, so no files are read and TLS can come
  // only from a WithTLSConfig option.
  return NewServer(std::move(address), backend, "", "", options);
}

base::Result<std::unique_ptr<Server>> NewServer(std::string address, Backend& backend,
                                                std::string_view cert_file,
                                                std::string_view key_file,
                                                const std::vector<Option>& options) {
  smtpd::Options settings;
  // Senders log the name we greet with and compare it with their own to
  // find loops, so it is this server's host name.
  settings.domain = backend.getHostname();
  settings.read_timeout = kTimeout;
  settings.write_timeout = kTimeout;
  settings.max_message_bytes = kMaxMessageBytes;
  settings.max_recipients = kMaxRecipients;
  settings.max_line_length = kMaxLineLength;
  settings.allow_insecure_auth = false;
  settings.connection_limits = {kMaxConnections, kMaxConnectionsPerIP};
  settings.progress_timeout = kProgressTimeout;
  settings.budget = smtpd::ProcessBudget();
  settings.error_log = nullptr;  // the framework's own complaints are not logged
  settings.listener_name = "submission";
  settings.implicit_tls_listener_name = "submissions";
  // If only one of the two paths is given, both are ignored and no error is raised.
  if (!cert_file.empty() && !key_file.empty()) {
    auto certificate = net::Certificate::LoadFiles(std::string(cert_file), std::string(key_file));
    if (!certificate) return base::Fail(certificate.error().Wrap("failed to load TLS cert/key"));
    auto tls = net::TLSServerConfig::New(*certificate);  // TLS 1.2 at least
    if (!tls) return base::Fail(tls.error().Wrap("failed to load TLS cert/key"));
    settings.tls = *tls;
  }
  // Options run last and in order, so they override the fixed values above and any certificate
  // loaded from files.
  for (const Option& option : options) option(settings);
  // The check runs after the options, so a server that gets TLS only through WithTLSConfig logs no
  // warning.
  if (!settings.tls) {
    base::LogLine("[smtp] WARNING: TLS not configured - server will run without encryption");
  }
  return std::make_unique<Server>(std::move(address), backend, std::move(settings));
}

}  // namespace smtp
