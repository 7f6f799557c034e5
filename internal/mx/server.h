// The MX listener: the SMTP server framework set up for port 25 with the
// MX back end behind it. Fixed limits: 50 MiB messages, 100 recipients, 2000
// byte lines, 60 second time-outs, 1000 connections at once (50 from one
// address), 5 minutes to get a message accepted, and the process-wide
// budget of message bytes; AUTH is never offered in plain text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/mx/backend.h"
#include "internal/net/tls.h"
#include "internal/smtpd/options.h"
#include "internal/smtpd/server.h"

namespace mx {

inline constexpr int kMaxRecipients = 100;
inline constexpr size_t kMaxLineLength = 2000;
inline constexpr std::chrono::seconds kTimeout{60};
inline constexpr size_t kMaxConnections = 1000;
inline constexpr size_t kMaxConnectionsPerIP = 50;
inline constexpr std::chrono::minutes kProgressTimeout{5};

// Adjusts the framework settings after the fixed ones are in place.
using Option = std::function<void(smtpd::Options&)>;

// The TLS configuration for STARTTLS; a null one leaves the setting alone.
Option WithTLSConfig(std::shared_ptr<const net::TLSServerConfig> config);
// Offers the REQUIRETLS extension (on by default).
Option WithRequireTLS(bool require);
// Further host names of this server (the mail hosts of the hosted
// domains): a TLS client that asks for one of them by SNI is greeted with
// it rather than with the back end's host name.
Option WithServerNames(std::vector<std::string> names);
// Replaces the 60 second read and write time-outs, so tests need not wait.
Option WithTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);

// Listen, Addr, Start and Close over the configured address.
using Server = smtpd::AddressServer;

// A server for address with the MX settings. With both a certificate and a
// key file, that pair is the TLS configuration. The back end must outlive
// the server.
base::Result<std::unique_ptr<Server>> NewServer(std::string address, Backend& backend,
                                                std::string_view cert_file,
                                                std::string_view key_file,
                                                const std::vector<Option>& options = {});
// The same without certificate files, as the daemon makes it: the TLS
// configuration comes from WithTLSConfig.
base::Result<std::unique_ptr<Server>> NewServer(std::string address, Backend& backend,
                                                const std::vector<Option>& options = {});

}  // namespace mx
