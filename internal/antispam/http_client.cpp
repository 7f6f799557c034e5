#include "internal/antispam/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "internal/base/text.h"

namespace antispam {
namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  bool Append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the response body goes; a body past the cap ends the transfer.
struct BodySink {
  std::string* body;
  bool too_large = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->body->size() + n > kMaxResponseBody) {
    sink->too_large = true;
    return 0;  // anything other than n makes libcurl stop with a write error
  }
  sink->body->append(data, n);
  return n;
}

// Aborts the transfer when the caller's stop token fires; the deadline is
// libcurl's own time-out.
int CheckStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(user)->StopToken().stop_requested() ? 1 : 0;
}

class CurlClient : public HTTPClient {
 public:
  base::Result<HTTPResponse> Post(const base::Context& ctx, std::string_view url,
                                  const HTTPHeaders& headers,
                                  std::string_view body) const override {
    const std::string target(url);
    const auto fail = [&](const base::Error& e) {
      return base::Fail(e.Wrap(fmt::format("Post {}", base::Quote(target))));
    };
    if (auto done = ctx.Err()) return fail(*done);

    GlobalInit();
    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl) return fail(base::Error("cannot create a transfer handle"));

    HeaderList header_list;
    for (const auto& [name, value] : headers) {
      if (!header_list.Append(fmt::format("{}: {}", name, value))) {
        return fail(base::Error("out of memory"));
      }
    }
    // A large body would otherwise wait a second for "100 Continue".
    if (!header_list.Append("Expect:")) return fail(base::Error("out of memory"));

    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining());
    const long timeout_ms = static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(
        remaining.count(), 1, std::numeric_limits<long>::max()));

    HTTPResponse response;
    BodySink sink{&response.Body};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CheckStop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_ABORTED_BY_CALLBACK) return fail(base::Canceled());
    if (sink.too_large) {
      return fail(base::Errorf("response body larger than {} bytes", kMaxResponseBody));
    }
    if (code != CURLE_OK) {
      const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
      const auto kind =
          code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kTimeout : base::ErrorKind::kOther;
      return fail(base::Error(detail, kind));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.Status);
    return response;
  }
};

}  // namespace

std::shared_ptr<const HTTPClient> DefaultHTTPClient() {
  static const auto client = std::make_shared<const CurlClient>();
  return client;
}

base::Result<void> ValidateURL(std::string_view url) {
  GlobalInit();
  CurlPtr<CURLU> parsed(curl_url());
  if (!parsed) return base::Fail("out of memory");
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return base::Fail(fmt::format("parse {}: {}", base::Quote(text), curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return base::Fail(fmt::format("parse {}: no scheme", base::Quote(text)));
  }
  const std::string lower = base::ToLower(scheme);
  curl_free(scheme);
  if (lower != "http" && lower != "https") {
    return base::Fail(fmt::format("unsupported protocol scheme {}", base::Quote(lower)));
  }
  return {};
}

}  // namespace antispam
