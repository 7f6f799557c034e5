// One message in one connection, for handing mail to a relay host: connect,
// EHLO, STARTTLS when offered, AUTH PLAIN when credentials are given, then
// MAIL, RCPT for each recipient, DATA and QUIT.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/dial.h"
#include "internal/net/tls.h"
#include "internal/smtpclient/client.h"

namespace smtpclient {

struct PlainAuth {
  std::string Identity;  // usually empty
  std::string User;
  std::string Password;
};

struct SendOptions {
  std::string LocalName = "localhost";  // the EHLO name
  std::optional<PlainAuth> Auth{};
  // Verifies the server's certificate after STARTTLS; null means the
  // system's trust store.
  std::shared_ptr<const net::TLSClientConfig> TLS{};
  std::chrono::steady_clock::duration DialTimeout = std::chrono::seconds(30);
  Timeouts StepTimeouts{};
  // The source address of the connection, per family.
  net::LocalAddrs Source{};
};

// Sends message from `from` to every recipient through the server at
// address ("host:port"). The certificate is checked against the host part.
// With credentials, a server that offers no AUTH fails the send with
// "smtp: server doesn't support AUTH"; the password never travels without
// TLS unless the server is this host.
base::Result<void> SendMail(const base::Context& ctx, std::string_view address,
                            std::string_view from, const std::vector<std::string>& to,
                            std::string_view message, const SendOptions& options = {});

}  // namespace smtpclient
