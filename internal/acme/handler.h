// The plain-HTTP request and answer the challenge handler deals in, kept
// free of any server library so the handler can sit behind whichever server
// the caller runs.
#pragma once

#include <functional>
#include <string>

namespace acme {

struct HTTPRequest {
  std::string Method;
  std::string Path;  // decoded, without the query
  std::string Host;  // the Host header as sent, possibly with a port
};

struct HTTPResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

using HTTPHandler = std::function<HTTPResponse(const HTTPRequest&)>;

// The path prefix of HTTP-01 challenge requests.
inline constexpr std::string_view kChallengePathPrefix = "/.well-known/acme-challenge/";

}  // namespace acme
