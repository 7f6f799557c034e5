/*
 * Sends one HTTP request per call through a fresh libcurl easy handle and turns the outcome into a
 * Response or an error. Do checks the context and the method, builds the header list, points three
 * callbacks at one Exchange on its stack, derives the time-out from the context and performs the
 * transfer. After the transfer, an abort by callback and the body cap are ranked ahead of
 * libcurl's own return code.
 */
#include "internal/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/base/text.h"

namespace http {
namespace {

// The longest any one request may take when its context has no deadline.
constexpr std::chrono::milliseconds kCeiling = std::chrono::minutes(10);

// The overloads pick the matching libcurl release call by pointer type, so one deleter serves all
// three handle kinds.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

void globalInit() {
  static std::once_flag once;
  // libcurl's global setup runs once per process, before the first handle or URL parse that needs
  // it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one transfer share.
struct Exchange {
  // Lives on Do's stack for the whole transfer, and every callback reaches it through its user
  // pointer.
  Response* response;
  const base::Context* ctx;
  size_t maxBody;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // The check comes before the append, so Body never exceeds maxBody. With a cap of 65536, a body
  // of exactly 65536 bytes is kept, and one more byte sets tooLarge.
  if (x->response->Body.size() + n > x->maxBody) {
    x->tooLarge = true;
    return 0;  // anything other than n makes libcurl stop with a write error
  }
  x->response->Body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A new status line (after a 100 Continue or a redirect) starts a new
  // header set.
  if (line.starts_with("HTTP/")) {
    x->response->Headers.clear();
    return n;
  }
  // The blank line that ends the header block has no colon and is skipped. Repeated names are kept
  // in the order they arrive.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  x->response->Headers.emplace_back(base::ToLower(base::TrimSpace(line.substr(0, colon))),
                                    std::string(base::TrimSpace(line.substr(colon + 1))));
  return n;
}

// Aborts the transfer when the caller's stop token fires; the deadline is
// libcurl's own time-out.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->ctx->StopToken().stop_requested() ? 1 : 0;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  const std::string lower = base::ToLower(name);
  // Scanning from the end returns the last value. An absent header and an empty value both give an
  // empty string.
  for (auto it = Headers.rbegin(); it != Headers.rend(); ++it) {
    if (it->first == lower) return it->second;
  }
  return {};
}

Client::Client(ClientOptions options) : options_(std::move(options)) { globalInit(); }

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  // A finished context fails here, before any handle exists, so nothing is sent.
  if (auto done = ctx.Err()) return base::Fail(*done);
  const bool head = req.Method == "HEAD";
  const bool post = req.Method == "POST";
  if (!head && !post && req.Method != "GET") {
    return base::Fail(fmt::format("unsupported method {}", base::Quote(req.Method)),
                      base::ErrorKind::kInvalidArgument);
  }
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return base::Fail("cannot create a transfer handle");

  CurlPtr<curl_slist> headers;
  for (const auto& [name, value] : req.Headers) {
    const std::string line = fmt::format("{}: {}", name, value);
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    // On failure, headers still owns the old list and frees it on return.
    if (grown == nullptr) return base::Fail("out of memory");
    (void)headers.release();
    headers.reset(grown);
  }

  Response response;
  Exchange x{&response, &ctx, req.MaxResponseBytes};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.FollowRedirects ? 1L : 0L);
  if (req.FollowRedirects) {
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (!options_.UserAgent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.UserAgent.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining());
  // The time-out is clamped to at least 1 ms, because libcurl reads 0 as no time-out, and to at
  // most ten minutes. For example, 200 ms remaining stays 200, and a deadline already passed
  // becomes 1.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(
                       remaining.count(), 1, kCeiling.count())));
  curl_blob roots{};
  if (!options_.RootsPEM.empty()) {
    // NOCOPY makes libcurl read RootsPEM in place, from the options this client holds for the
    // whole transfer.
    roots = curl_blob{const_cast<char*>(options_.RootsPEM.data()), options_.RootsPEM.size(),
                      CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  } else if (const char* file = std::getenv("SSL_CERT_FILE");
             options_.RootsFromEnvironment && file && *file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    // Giving the size explicitly sends a body with embedded zero bytes whole. libcurl reads the
    // data from req.Body during perform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_ABORTED_BY_CALLBACK) return base::Fail(base::Canceled());
  // This is checked before the return code, because returning 0 from onBody shows up as a plain
  // write error.
  if (x.tooLarge) {
    return base::Fail(
        base::Error(fmt::format("response body larger than {} bytes", req.MaxResponseBytes),
                    base::ErrorKind::kLimitExceeded));
  }
  if (code != CURLE_OK) {
    const std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    const auto kind =
        code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kTimeout : base::ErrorKind::kOther;
    return base::Fail(base::Error(detail, kind));
  }
  // The status is read only after a successful transfer, and any status, 4xx and 5xx included,
  // counts as a response.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.Status);
  return response;
}

base::Result<void> ValidateURL(std::string_view url) {
  globalInit();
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
  // The scheme is compared in lower case, so HTTPS passes.
  if (lower != "http" && lower != "https") {
    return base::Fail(fmt::format("unsupported protocol scheme {}", base::Quote(lower)));
  }
  return {};
}

}  // namespace http
