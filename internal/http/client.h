// The one HTTP client of the daemon, over libcurl: GET, HEAD and POST with
// the caller's headers, every request under the caller's deadline and stop
// token, the response body read only up to a cap, redirects followed only
// when the request allows them, and http and https as the only schemes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The response body a request reads by default: the documents this daemon
// asks for are small, and a bigger answer is refused rather than held.
inline constexpr size_t kDefaultMaxResponseBytes = 1 << 20;

// Redirects a request that allows them may take.
inline constexpr long kMaxRedirects = 5;

struct Request {
  std::string Method = "GET";  // "GET", "HEAD" or "POST"
  std::string URL{};
  // Sent as given. A header with an empty value is not sent, and stops
  // libcurl from adding its own of that name ("Expect", "Accept").
  HeaderList Headers{};
  std::string_view Body{};  // POST only; must outlive the call
  // A body larger than this fails the request with kLimitExceeded.
  size_t MaxResponseBytes = kDefaultMaxResponseBytes;
  bool FollowRedirects = false;
};

struct Response {
  long Status = 0;
  // Of the final response: names in lower case, values trimmed, in the
  // order received.
  HeaderList Headers;
  std::string Body;

  // The last value of the named header (any case), or empty.
  std::string Header(std::string_view name) const;
};

// How a client verifies servers and names itself.
struct ClientOptions {
  // Trust anchors in PEM. Empty means the system's store, or, when
  // RootsFromEnvironment is set, the file SSL_CERT_FILE names if it is set.
  std::string RootsPEM{};
  bool RootsFromEnvironment = false;
  std::string UserAgent{};  // no User-Agent header when empty
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends req and reads the answer; any status is a response. Fails when
  // none comes back: ctx already done (its own error), the stop token fired
  // (kCanceled), the deadline passed (kTimeout, with libcurl's words), a
  // body past the cap (kLimitExceeded, "response body larger than N
  // bytes"), or a connection, TLS or protocol failure (libcurl's words).
  // Without a deadline in ctx a request gets at most ten minutes.
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

  const ClientOptions& Options() const { return options_; }

 private:
  ClientOptions options_;
};

// Checks that url is an absolute http or https URL the client can use.
base::Result<void> ValidateURL(std::string_view url);

}  // namespace http
