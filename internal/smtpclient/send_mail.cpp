/*
 * Runs one delivery as a fixed sequence on a single Client: dial, EHLO, then STARTTLS and AUTH
 * PLAIN when they apply, MAIL, one RCPT per recipient, DATA, the message, the end of data and
 * QUIT. The first failing step's result is returned, and nothing after it is sent.
 */
#include "internal/smtpclient/send_mail.h"

#include "internal/net/address.h"
#include "internal/net/dial.h"

namespace smtpclient {

base::Result<void> SendMail(const base::Context& ctx, std::string_view address,
                            std::string_view from, const std::vector<std::string>& to,
                            std::string_view message, const SendOptions& options) {
  // The address is split first, so a bad one fails before dialing and the host part can go to
  // Client::New.
  auto parts = net::SplitHostPort(address);
  if (!parts) return base::Fail(parts.error());
  auto conn = net::Dial(ctx.WithTimeout(options.DialTimeout), address, options.Source);
  if (!conn) return base::Fail(conn.error());
  auto client = Client::New(std::move(*conn), parts->host, ctx, options.StepTimeouts);
  if (!client) return base::Fail(client.error());
  Client& c = **client;
  if (auto ok = c.Hello(options.LocalName); !ok) return ok;
  if (c.Extension("STARTTLS")) {
    auto tls = options.TLS;
    if (!tls) {
      auto system = net::TLSClientConfig::System();
      if (!system) return base::Fail(system.error());
      tls = *system;
    }
    if (auto ok = c.StartTLS(std::move(tls)); !ok) return ok;
  }
  if (options.Auth) {
    // With credentials, a server without AUTH fails the send instead of getting the mail
    // unauthenticated.
    if (!c.Extension("AUTH")) return base::Fail("smtp: server doesn't support AUTH");
    if (auto ok = c.AuthPlain(options.Auth->Identity, options.Auth->User, options.Auth->Password);
        !ok) {
      return ok;
    }
  }
  if (auto ok = c.Mail(from); !ok) return ok;
  for (const std::string& rcpt : to) {
    if (auto ok = c.Rcpt(rcpt); !ok) return ok;
  }
  if (auto ok = c.Data(); !ok) return ok;
  if (auto ok = c.WriteData(message); !ok) return ok;
  if (auto ok = c.CloseData(); !ok) return ok;
  return c.Quit();
}

}  // namespace smtpclient
