// The MX listener: the SMTP server framework set up for port 25 with the
// MX back end behind it. Fixed limits: 50 MiB messages, 100 recipients, 2000
// byte lines, 60 second time-outs; AUTH is never offered in plain text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/mx/backend.h"
#include "internal/net/listener.h"
#include "internal/net/tls.h"
#include "internal/smtpd/options.h"
#include "internal/smtpd/server.h"

namespace mx {

inline constexpr int kMaxRecipients = 100;
inline constexpr size_t kMaxLineLength = 2000;
inline constexpr std::chrono::seconds kTimeout{60};

// Adjusts the framework settings after the fixed ones are in place.
using Option = std::function<void(smtpd::Options&)>;

// The TLS configuration for STARTTLS; a null one leaves the setting alone.
Option WithTLSConfig(std::shared_ptr<const net::TLSServerConfig> config);
// Offers the REQUIRETLS extension (on by default).
Option WithRequireTLS(bool require);
// Replaces the 60 second read and write time-outs, so tests need not wait.
Option WithTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);

class Server {
 public:
  Server(std::string address, Backend& backend, smtpd::Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address now, so a caller learns failures (and, for port 0,
  // the port) before serving. Start does this itself when needed.
  base::Result<void> Listen();
  // The bound "host:port"; empty before Listen.
  std::string Addr() const;
  // Listens (unless Listen did) and serves until Close.
  base::Result<void> Start();
  // Stops the listener and ends every connection; any thread, any time.
  void Close();

  const smtpd::Options& options() const { return srv_.options(); }

 private:
  const std::string address_;
  Backend& backend_;
  smtpd::Server srv_;

  mutable std::mutex mu_;
  std::unique_ptr<net::Listener> listener_;  // bound but not yet serving
  std::string bound_;
  bool closed_ = false;
};

// A server for address with the MX settings. With both a certificate and a
// key file, that pair is the TLS configuration; the daemon passes neither
// and uses WithTLSConfig. The back end must outlive the server.
base::Result<std::unique_ptr<Server>> NewServer(std::string address, Backend& backend,
                                                std::string_view cert_file,
                                                std::string_view key_file,
                                                const std::vector<Option>& options = {});

}  // namespace mx
