// The HTTP client the content scanner posts through: the daemon's one
// client by default, behind an interface so a caller may hand in its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace antispam {

struct HTTPResponse {
  long Status = 0;
  std::string Body;
};

// A response body beyond this is refused rather than read into memory.
inline constexpr size_t kMaxResponseBody = 1 << 20;

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // POSTs body to url with the given headers. Fails when no response comes
  // back: no connection, TLS failure, ctx's deadline or stop token, or a
  // body larger than kMaxResponseBody. Any status is a response.
  virtual base::Result<HTTPResponse> Post(const base::Context& ctx, std::string_view url,
                                          const HTTPHeaders& headers,
                                          std::string_view body) const = 0;
};

// The process-wide client over http::Client: no redirects, http and https
// only, the system's trust store.
std::shared_ptr<const HTTPClient> DefaultHTTPClient();

}  // namespace antispam
