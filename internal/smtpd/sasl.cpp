/*
 * Serves the PLAIN mechanism as a one-shot SaslServer. A call without a response returns an empty
 * challenge. A response is split into identity, user name and password and handed to the
 * authenticator. Once a response has been taken, every further call fails.
 */
#include "internal/smtpd/sasl.h"

#include "internal/base/encoding.h"

namespace smtpd {
namespace {

class PlainServer final : public SaslServer {
 public:
  explicit PlainServer(PlainAuthenticator authenticate) : authenticate_(std::move(authenticate)) {}

  SessionResult<Step> Next(std::optional<std::string_view> response) override {
    if (done_) return std::unexpected(base::Error(std::string(kErrUnexpectedClientResponse)));
    if (!response) return Step{};  // ask for the credentials with an empty challenge
    std::string_view text = *response;
    size_t first = text.find('\0');
    size_t second = first == std::string_view::npos ? first : text.find('\0', first + 1);
    // Exactly two NULs are required. "\0alice\0secret" gives first 0 and second 6, so the identity
    // is empty, the user name is "alice" and the password is "secret". One NUL or three fail.
    if (second == std::string_view::npos || text.find('\0', second + 1) != std::string_view::npos) {
      return std::unexpected(base::Error(std::string(kErrInvalidResponse)));
    }
    // Set before the check, so a refused response also ends the exchange.
    done_ = true;
    auto checked = authenticate_(text.substr(0, first), text.substr(first + 1, second - first - 1),
                                 text.substr(second + 1));
    if (!checked) return std::unexpected(checked.error());
    return Step{.challenge = {}, .done = true};
  }

 private:
  PlainAuthenticator authenticate_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<SaslServer> NewPlainServer(PlainAuthenticator authenticate) {
  return std::make_unique<PlainServer>(std::move(authenticate));
}

}  // namespace smtpd
