// The submission listeners: the SMTP server framework set up for message
// submission over the shared Backend. The daemon runs two servers over one
// back end, each Start call on a thread of its own:
//
//   auto smtp = smtp::NewServer(submissionAddr, backend, {smtp::WithTLSConfig(tls)});
//   auto smtps = smtp::NewServer(implicitAddr, backend, {smtp::WithTLSConfig(tls)});
//   (*smtp)->Start();              // plain text, STARTTLS offered, AUTH only after it
//   (*smtps)->StartImplicitTLS();  // TLS from the first byte
//   ...
//   (*smtp)->Close();              // from the shutdown path: Start returns success
//   (*smtps)->Close();
//
// Fixed settings: 2000-byte lines, 30 s read and write time-outs, 25 MiB
// messages (SIZE), 50 recipients (LIMITS RCPTMAX=50), no login without TLS,
// the host name in the greeting, 500 connections at once on each listener
// (50 from one address), 5 minutes to log in, and the process-wide budget of
// message bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/tls.h"
#include "internal/smtp/backend.h"
#include "internal/smtpd/options.h"
#include "internal/smtpd/server.h"

namespace smtp {

inline constexpr int64_t kMaxMessageBytes = 26214400;
inline constexpr int kMaxRecipients = 50;
inline constexpr size_t kMaxLineLength = 2000;
inline constexpr std::chrono::seconds kTimeout{30};
inline constexpr size_t kMaxConnections = 500;
inline constexpr size_t kMaxConnectionsPerIP = 50;
inline constexpr std::chrono::minutes kProgressTimeout{5};

// Adjusts the framework settings after the fixed ones are in place.
using Option = std::function<void(smtpd::Options&)>;

// The TLS configuration (for STARTTLS and implicit TLS); a null one leaves
// the setting alone.
Option WithTLSConfig(std::shared_ptr<const net::TLSServerConfig> config);
// Further host names of this server (the mail hosts of the hosted
// domains): a TLS client that asks for one of them by SNI is greeted with
// it rather than with the back end's host name.
Option WithServerNames(std::vector<std::string> names);
// Replaces the 30 second read and write time-outs, so tests need not wait.
Option WithTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);

// Listen, Addr, Start, StartImplicitTLS and Close over the configured address.
using Server = smtpd::AddressServer;

// A submission server for address ("host:port"). With both a certificate
// and a key file that pair is the TLS configuration. The back end must
// outlive the server.
base::Result<std::unique_ptr<Server>> NewServer(std::string address, Backend& backend,
                                                std::string_view cert_file,
                                                std::string_view key_file,
                                                const std::vector<Option>& options = {});
// The same without certificate files, as the daemon makes it: the TLS
// configuration comes from WithTLSConfig.
base::Result<std::unique_ptr<Server>> NewServer(std::string address, Backend& backend,
                                                const std::vector<Option>& options = {});

}  // namespace smtp
