// The plain-HTTP request and answer the challenge handler deals in: the
// small HTTP server's own, so the handler is a route like any other.
#pragma once

#include <string_view>

#include "internal/http/handler.h"

namespace acme {

using HTTPRequest = http::ServerRequest;
using HTTPResponse = http::ServerResponse;
using HTTPHandler = http::Handler;

// The path prefix of HTTP-01 challenge requests.
inline constexpr std::string_view kChallengePathPrefix = "/.well-known/acme-challenge/";

}  // namespace acme
