// HTTPS to the ACME server over libcurl: GET, HEAD and POST with the
// response headers the protocol reads (Replay-Nonce, Location, Retry-After,
// Link), every request under the caller's deadline and stop token.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace acme {

struct Response {
  long Status = 0;
  std::map<std::string, std::string> Headers;  // lower-case names; the last value wins
  std::vector<std::string> Links;              // every Link header value
  std::string Body;

  std::string Header(std::string_view name) const;
};

class Transport {
 public:
  // rootsPEM: trust anchors; empty means the file SSL_CERT_FILE names when
  // set, else the system's store.
  explicit Transport(std::string rootsPEM);

  // method is "GET", "HEAD" or "POST"; body and contentType only for POST.
  base::Result<Response> Do(const base::Context& ctx, std::string_view method,
                            const std::string& url, std::string_view body = {},
                            std::string_view contentType = {}) const;

 private:
  std::string roots_;
};

}  // namespace acme
