/*
 * Each Do call runs one exchange on a fresh curl easy handle: it sets the options, performs the
 * transfer, and lets three callbacks fill a Response through a shared Exchange record. onBody
 * appends body bytes up to a 1 MiB cap, onHeader gathers header fields and Link values, and
 * onProgress aborts once the caller's stop token is set. libcurl's global setup runs once per
 * process, from the first Transport built.
 */
#include "internal/acme/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/base/text.h"

namespace acme {
namespace {

// Directory, order and certificate documents are small; anything bigger is
// not an ACME server talking.
constexpr size_t kMaxBody = 1 << 20;

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks of one transfer share; tooLarge lets Do tell a body cut at the cap apart from
// other write errors, which curl reports the same way.
struct Exchange {
  Response* response;
  const base::Context* ctx;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  // Returning fewer bytes than given makes curl end the transfer with a write error. With
  // 1,048,000 bytes held, a 1,000-byte chunk would reach 1,049,000, above 1,048,576, so none of it
  // is kept.
  if (x->response->Body.size() + n > kMaxBody) {
    x->tooLarge = true;
    return 0;
  }
  x->response->Body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // A new status line (after a 100 Continue, say) starts a new header set.
  if (line.starts_with("HTTP/")) {
    x->response->Headers.clear();
    x->response->Links.clear();
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers, like any line without a colon, is skipped but still
  // reported as consumed.
  if (colon == std::string_view::npos) return n;
  std::string name = base::ToLower(base::TrimSpace(line.substr(0, colon)));
  std::string value(base::TrimSpace(line.substr(colon + 1)));
  if (name == "link") x->response->Links.push_back(value);
  x->response->Headers[name] = std::move(value);
  return n;
}

// A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which Do turns into
// base::Canceled(); curl calls this while it waits too, so a stop is seen even when no data
// arrives.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->ctx->StopToken().stop_requested() ? 1 : 0;
}

// curl_global_init must not race with other curl use, so call_once runs it a single time however
// many Transports exist.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  auto it = Headers.find(base::ToLower(name));
  return it == Headers.end() ? std::string() : it->second;
}

Transport::Transport(std::string rootsPEM) : roots_(std::move(rootsPEM)) { globalInit(); }

base::Result<Response> Transport::Do(const base::Context& ctx, std::string_view method,
                                     const std::string& url, std::string_view body,
                                     std::string_view contentType) const {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return base::Fail("acme: curl: out of memory");
  Response response;
  Exchange x{&response, &ctx};
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto addHeader = [&](const std::string& h) {
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  };
  addHeader("Accept: */*");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed, so a 3xx reply and its Location header reach the caller as they
  // are.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "lumend-acme/1");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  // Without this the transfer-info callback never runs, and a stop would have to wait for the
  // timeout.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining()).count();
  // The context's remaining time becomes curl's limit, clamped to 1 ms through 10 minutes: 2.5 s
  // left gives 2500, and a deadline already passed gives 1 rather than 0, which curl reads as no
  // limit at all.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::clamp<long long>(remaining, 1, 600000)));
  curl_blob blob{};
  if (!roots_.empty()) {
    blob = curl_blob{const_cast<char*>(roots_.data()), roots_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  } else if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  }
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    addHeader(fmt::format("Content-Type: {}", contentType));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(c);
  // Checked before the result code, because a body over the cap comes back from curl as a plain
  // write error.
  if (x.tooLarge) return base::Fail(fmt::format("acme: {} {}: response too large", method, url));
  if (code != CURLE_OK) {
    if (code == CURLE_ABORTED_BY_CALLBACK) return base::Fail(base::Canceled());
    if (code == CURLE_OPERATION_TIMEDOUT) return base::Fail(base::DeadlineExceeded().Wrap(url));
    return base::Fail(fmt::format("acme: {} {}: {}", method, url, curl_easy_strerror(code)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
  return response;
}

}  // namespace acme
