/*
 * Provides the default HTTPClient over http::Client. Post sends one POST with the response size
 * cap set. It wraps any failure with the quoted URL and otherwise returns the status and body.
 * DefaultHTTPClient hands out one shared instance.
 */
#include "internal/antispam/http_client.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/http/client.h"

namespace antispam {
namespace {

class DefaultClient : public HTTPClient {
 public:
  base::Result<HTTPResponse> Post(const base::Context& ctx, std::string_view url,
                                  const HTTPHeaders& headers,
                                  std::string_view body) const override {
    http::Request req{.Method = "POST",
                      .URL = std::string(url),
                      .Headers = headers,
                      .Body = body,
                      .MaxResponseBytes = kMaxResponseBody};
    // A large body would otherwise wait a second for "100 Continue".
    req.Headers.emplace_back("Expect", "");
    auto r = client_.Do(ctx, req);
    // The "Post \"url\": " prefix is what the scanner tests match in fail-open reasons.
    if (!r) return base::Fail(r.error().Wrap(fmt::format("Post {}", base::Quote(url))));
    return HTTPResponse{r->Status, std::move(r->Body)};
  }

 private:
  http::Client client_;
};

}  // namespace

std::shared_ptr<const HTTPClient> DefaultHTTPClient() {
  // A function-local static, built once on the first call; C++ makes that initialization
  // thread-safe.
  static const auto client = std::make_shared<const DefaultClient>();
  return client;
}

}  // namespace antispam
