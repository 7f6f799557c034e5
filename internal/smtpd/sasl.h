// SASL for the AUTH command: the PLAIN mechanism (RFC 4616) with a
// credential callback, the standard SASL error texts for mechanisms that
// sessions write themselves (such as LOGIN).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/smtpd/backend.h"

namespace smtpd {

inline constexpr std::string_view kErrUnexpectedClientResponse = "sasl: unexpected client response";
inline constexpr std::string_view kErrInvalidResponse = "sasl: invalid response";

// Checks one set of PLAIN credentials; identity is empty when the client
// sent none.
using PlainAuthenticator = std::function<SessionResult<void>(
    std::string_view identity, std::string_view username, std::string_view password)>;

// A PLAIN exchange: an empty first challenge when the client sent no initial
// response, then one response of three NUL-separated fields.
std::unique_ptr<SaslServer> NewPlainServer(PlainAuthenticator authenticate);

}  // namespace smtpd
