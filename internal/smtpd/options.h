// The settings of one SMTP server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/net/admission.h"
#include "internal/net/thread.h"
#include "internal/net/tls.h"
#include "internal/smtpd/budget.h"

namespace smtpd {

struct Options {
  // The server's host name: the greeting ("<domain> ESMTP Service Ready"),
  // the first word of the HELO/EHLO reply, and what sessions learn as
  // Connection::ServerName.
  std::string domain = "localhost";
  // Further host names of this server. A client that asked for one of them
  // by SNI on a TLS connection is answered with that name instead, so it
  // sees the name it connected to.
  std::vector<std::string> server_names;
  // A command line must arrive within read_timeout of the server starting
  // to wait for it, and so must each piece of a message; a whole message
  // must arrive within max_transfer_time of its DATA or first BDAT, so a
  // large message over a slow link gets through while a trickle is cut off.
  // Every write gets write_timeout.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds max_transfer_time = std::chrono::minutes(10);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // Largest message accepted, advertised as SIZE; 0 means no limit.
  int64_t max_message_bytes = 0;
  // Most recipients per transaction, advertised as LIMITS RCPTMAX; 0 means
  // no limit.
  int max_recipients = 0;
  // Longest command or message line, without its line end.
  size_t max_line_length = 2000;
  // Within this time of connecting, and then of each step, the client must
  // log in or have a message accepted, or it is told 421 and dropped; the
  // steps reset it. Zero means no limit beyond read_timeout per command.
  std::chrono::milliseconds progress_timeout{0};
  // Connections served at once, in all and from one address; more get 421.
  net::ConnectionLimits connection_limits;
  // Message bytes held by all transfers of the servers sharing it; a
  // transfer that would pass it gets 452 4.3.1. None means no limit.
  std::shared_ptr<MessageBudget> budget;
  // Offer REQUIRETLS (on TLS connections) and accept the MAIL parameter.
  bool enable_requiretls = false;
  // Offer and accept AUTH on connections without TLS.
  bool allow_insecure_auth = false;
  // The certificate for STARTTLS (offered when present) and implicit TLS.
  std::shared_ptr<const net::TLSServerConfig> tls;
  size_t thread_stack_size = net::kConnectionStackSize;
  // The listener's name in the metrics (connections, the time from the end
  // of a message to its reply): "mx", "submission"; implicit_tls_listener
  // names the same server serving implicit TLS ("submissions"). Nothing is
  // counted under an empty name.
  std::string listener_name;
  std::string implicit_tls_listener_name;
  // Where the framework reports its own trouble (failed handshakes, faults
  // in callbacks); nothing is reported when empty. Called from connection
  // threads, so it must be safe to call concurrently.
  std::function<void(std::string_view)> error_log;
};

}  // namespace smtpd
