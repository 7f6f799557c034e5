// The request and answer a route of the small HTTP server deals in, kept
// free of any server library so that handlers (the ACME challenge, the
// well-known documents) need not know which server runs them.
#pragma once

#include <functional>
#include <string>

namespace http {

struct ServerRequest {
  std::string Method;
  std::string Path;  // decoded, without the query
  std::string Host;  // the Host header as sent, possibly with a port
};

struct ServerResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

}  // namespace http
