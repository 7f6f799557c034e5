#include "internal/mx/server.h"

#include "internal/config/config.h"
#include "internal/mx/session.h"

namespace mx {

Option WithTLSConfig(std::shared_ptr<const net::TLSServerConfig> config) {
  return [config = std::move(config)](smtpd::Options& options) {
    if (config) options.tls = config;
  };
}

Option WithRequireTLS(bool require) {
  return [require](smtpd::Options& options) { options.enable_requiretls = require; };
}

Option WithTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  return [read, write](smtpd::Options& options) {
    options.read_timeout = read;
    options.write_timeout = write;
  };
}

base::Result<std::unique_ptr<Server>> NewServer(std::string address, Backend& backend,
                                                std::string_view cert_file,
                                                std::string_view key_file,
                                                const std::vector<Option>& options) {
  smtpd::Options settings;
  // The greeting names the mesh, not the configured host name.
  settings.domain = config::kDefaultMeshSuffix;
  settings.read_timeout = kTimeout;
  settings.write_timeout = kTimeout;
  settings.max_message_bytes = static_cast<int64_t>(kMaxMessageBytes);
  settings.max_recipients = kMaxRecipients;
  settings.max_line_length = kMaxLineLength;
  settings.enable_requiretls = true;
  settings.allow_insecure_auth = false;
  settings.error_log = nullptr;  // the framework's own complaints are not logged
  if (!cert_file.empty() && !key_file.empty()) {
    auto certificate = net::Certificate::LoadFiles(std::string(cert_file), std::string(key_file));
    if (!certificate) return base::Fail(certificate.error().Wrap("load TLS"));
    auto tls = net::TLSServerConfig::New(*certificate);
    if (!tls) return base::Fail(tls.error().Wrap("load TLS"));
    settings.tls = *tls;
  }
  for (const Option& option : options) option(settings);
  return std::make_unique<Server>(std::move(address), backend, std::move(settings));
}

Server::Server(std::string address, Backend& backend, smtpd::Options options)
    : address_(std::move(address)), backend_(backend), srv_(backend_, std::move(options)) {}

Server::~Server() { Close(); }

base::Result<void> Server::Listen() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("mx: server closed");
  if (listener_ || !bound_.empty()) return {};
  auto listener = net::Listener::Listen(address_);
  if (!listener) return base::Fail(listener.error());
  bound_ = (*listener)->Addr();
  listener_ = std::move(*listener);
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(mu_);
  return bound_;
}

base::Result<void> Server::Start() {
  {
    // Closed before it started: a normal stop.
    std::lock_guard lock(mu_);
    if (closed_) return {};
  }
  if (auto listening = Listen(); !listening) return listening;
  std::unique_ptr<net::Listener> listener;
  {
    std::lock_guard lock(mu_);
    if (!listener_) return base::Fail("mx: server already started");
    listener = std::move(listener_);
  }
  auto served = srv_.Serve(std::move(listener));
  // A Close that raced with the start of serving is a normal stop.
  std::lock_guard lock(mu_);
  if (!served && closed_) return {};
  return served;
}

void Server::Close() {
  std::unique_ptr<net::Listener> unused;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    unused = std::move(listener_);
  }
  if (unused) unused->Close();
  srv_.Close();
}

}  // namespace mx
