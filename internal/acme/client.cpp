/*
 * An ACME client following RFC 8555: it registers an account and then issues a certificate for a
 * single DNS name using an http-01 challenge. The mutex mu_ guards only the cached directory, the
 * spare nonce and the account URL (kid_); every network call runs outside it. All requests after
 * the directory is loaded go through post, which takes a nonce, signs with key_ and keeps the
 * server's next nonce for the following request. Issue runs in order: new order, authorize each
 * authorization, poll, finalize, poll, then download the certificate.
 */
#include "internal/acme/client.h"

#include <fmt/format.h>

#include <condition_variable>
#include <ctime>

#include "internal/base/encoding.h"
#include "internal/base/text.h"

namespace acme {
namespace {

using json = nlohmann::json;

constexpr std::string_view kJOSE = "application/jose+json";
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

// Parses without throwing; arrays, numbers and broken text all give the same error.
base::Result<json> parseJSON(const Response& response, std::string_view what) {
  json doc = json::parse(response.Body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Fail(fmt::format("acme: {}: response is not a JSON object", what));
  }
  return doc;
}

// A missing key and a non-string value both give "", so {"newNonce":5} is treated as lacking
// newNonce.
std::string text(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isProblem(const Response& r) { return r.Status >= 400; }

}  // namespace

// A problem document with a type or a detail becomes, for example, "acme: 503
// urn:...:serverInternal: down". Any other body is cut to 200 bytes, made valid UTF-8 and quoted.
base::Error ProblemError(const Response& response) {
  json doc = json::parse(response.Body, nullptr, false);
  if (doc.is_object()) {
    std::string type = text(doc, "type");
    std::string detail = text(doc, "detail");
    if (!type.empty() || !detail.empty()) {
      return base::Errorf("acme: {} {}: {}", response.Status, type, detail);
    }
  }
  std::string body = base::ToValidUTF8(response.Body.substr(0, 200));
  return base::Errorf("acme: HTTP {}: {}", response.Status, base::Quote(body));
}

// The predicate is always false, so the wait ends only on a stop request or at whichever comes
// first, the deadline or now + d. Afterwards ctx.Err() decides whether this counts as a failure.
base::Result<void> SleepFor(const base::Context& ctx, std::chrono::steady_clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  std::stop_token stop = ctx.StopToken();
  auto until = std::min(std::chrono::steady_clock::now() + d, ctx.Deadline());
  cv.wait_until(lock, stop, until, [] { return false; });
  if (auto err = ctx.Err()) return base::Fail(*err);
  return {};
}

std::chrono::seconds RetryAfter(std::string_view header, std::chrono::seconds fallback,
                                std::chrono::seconds maxWait) {
  std::string value(base::TrimSpace(header));
  if (value.empty()) return fallback;
  std::chrono::seconds wait = fallback;
  // Only digits, and fewer than 10 of them, so stol cannot overflow: at most 999999999 seconds,
  // before the cap.
  if (value.find_first_not_of("0123456789") == std::string::npos && value.size() < 10) {
    wait = std::chrono::seconds(std::stol(value));
  } else {
    tm t{};
    // The date must match the whole value and is read as UTC through timegm; a time already past
    // gives 0.
    const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t);
    if (end && *end == '\0') {
      auto at = std::chrono::system_clock::from_time_t(timegm(&t));
      auto delta =
          std::chrono::duration_cast<std::chrono::seconds>(at - std::chrono::system_clock::now());
      wait = std::max(delta, std::chrono::seconds(0));
    }
  }
  // The cap applies to every result, the fallback included.
  return std::min(wait, maxWait);
}

// Roots also come from the environment, which is how SSL_CERT_FILE is honoured.
http::ClientOptions TransportOptions(std::string rootsPEM) {
  return http::ClientOptions{
      .RootsPEM = std::move(rootsPEM), .RootsFromEnvironment = true, .UserAgent = "lumend-acme/1"};
}

// Only POST carries a body and a Content-Type. HTTP error statuses come back as responses; only
// transport failures become errors here, with cancellation passed through unchanged and a timeout
// turned into a deadline error naming the URL.
base::Result<Response> Client::send(const base::Context& ctx, std::string_view method,
                                    const std::string& url, std::string_view body,
                                    std::string_view contentType) const {
  http::Request req{.Method = std::string(method), .URL = url, .Headers = {{"Accept", "*/*"}}};
  if (method == "POST") {
    req.Body = body;
    req.Headers.emplace_back("Content-Type", std::string(contentType));
  }
  auto r = transport_.Do(ctx, req);
  if (r) return r;
  const base::Error& e = r.error();
  if (e.Is(base::ErrorKind::kCanceled)) return base::Fail(e);
  if (e.Is(base::ErrorKind::kTimeout)) return base::Fail(base::DeadlineExceeded().Wrap(url));
  if (e.Is(base::ErrorKind::kLimitExceeded)) {
    return base::Fail(fmt::format("acme: {} {}: response too large", method, url));
  }
  return base::Fail(fmt::format("acme: {} {}: {}", method, url, e.Message()));
}

Client::Client(std::string directoryURL, http::Client transport, AccountKey key)
    : directoryURL_(std::move(directoryURL)),
      transport_(std::move(transport)),
      key_(std::move(key)) {}

// The lock is released during the fetch, so two callers may both fetch; both then store equivalent
// directories.
base::Result<void> Client::loadDirectory(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (dir_) return {};
  }
  auto r = send(ctx, "GET", directoryURL_);
  if (!r) return base::Fail(r.error().Wrap("acme: directory"));
  if (r->Status != 200) return base::Fail(ProblemError(*r).Wrap("acme: directory"));
  auto doc = parseJSON(*r, "directory");
  if (!doc) return base::Fail(doc.error());
  Directory dir{text(*doc, "newNonce"), text(*doc, "newAccount"), text(*doc, "newOrder")};
  if (dir.newNonce.empty() || dir.newAccount.empty() || dir.newOrder.empty()) {
    return base::Fail("acme: directory lacks newNonce, newAccount or newOrder");
  }
  std::lock_guard lock(mu_);
  dir_ = dir;
  return {};
}

// Requires a loaded directory, since dir_ is dereferenced. The spare nonce is taken with exchange,
// which clears it, so a nonce is never used twice; otherwise a HEAD request to newNonce fetches a
// new one.
base::Result<std::string> Client::nonce(const base::Context& ctx) {
  std::string url;
  {
    std::lock_guard lock(mu_);
    if (!nonce_.empty()) return std::exchange(nonce_, std::string());
    url = dir_->newNonce;
  }
  auto r = send(ctx, "HEAD", url);
  if (!r) return base::Fail(r.error().Wrap("acme: new nonce"));
  std::string fresh = r->Header("Replay-Nonce");
  if (fresh.empty()) return base::Fail("acme: new nonce: no Replay-Nonce header");
  return fresh;
}

// kid is read once for all attempts; with useKid false an empty kid is passed to Sign. A nonce
// from any response, including an error response, is kept for the next request.
base::Result<Response> Client::post(const base::Context& ctx, const std::string& url,
                                    std::optional<std::string> payload, bool useKid) {
  std::string kid;
  if (useKid) {
    std::lock_guard lock(mu_);
    kid = kid_;
  }
  for (int attempt = 0;; ++attempt) {
    auto n = nonce(ctx);
    if (!n) return base::Fail(n.error());
    auto body = key_.Sign(url, *n, kid, payload.value_or(""));
    if (!body) return base::Fail(body.error());
    auto r = send(ctx, "POST", url, *body, kJOSE);
    if (!r) return base::Fail(r.error());
    if (std::string fresh = r->Header("Replay-Nonce"); !fresh.empty()) {
      std::lock_guard lock(mu_);
      nonce_ = fresh;
    }
    // A rejected nonce is the one error the protocol says to retry at once.
    if (attempt == 0 && r->Status == 400) {
      json doc = json::parse(r->Body, nullptr, false);
      if (doc.is_object() && text(doc, "type") == kBadNonce) continue;
    }
    return r;
  }
}

// Statuses of 400 and above become problem errors. raw receives the response only on success, so
// callers can read headers such as Location or Retry-After.
base::Result<json> Client::postJSON(const base::Context& ctx, const std::string& url,
                                    std::optional<std::string> payload, Response* raw) {
  auto r = post(ctx, url, std::move(payload));
  if (!r) return base::Fail(r.error());
  if (isProblem(*r)) return base::Fail(ProblemError(*r));
  auto doc = parseJSON(*r, url);
  if (!doc) return base::Fail(doc.error());
  if (raw) *raw = std::move(*r);
  return doc;
}

// 200 (an existing account) and 201 (a new one) are both accepted. The Location header becomes
// kid_, which every later signed request uses.
base::Result<void> Client::Register(const base::Context& ctx, std::string_view email) {
  if (auto ok = loadDirectory(ctx); !ok) return ok;
  json account = {{"termsOfServiceAgreed", true}};
  if (!email.empty()) account["contact"] = json::array({fmt::format("mailto:{}", email)});
  std::string url;
  {
    std::lock_guard lock(mu_);
    url = dir_->newAccount;
  }
  auto r = post(ctx, url, account.dump(), /*useKid=*/false);
  if (!r) return base::Fail(r.error().Wrap("acme: register account"));
  if (r->Status != 200 && r->Status != 201) {
    return base::Fail(ProblemError(*r).Wrap("acme: register account"));
  }
  std::string kid = r->Header("Location");
  if (kid.empty()) return base::Fail("acme: register account: no Location header");
  std::lock_guard lock(mu_);
  kid_ = kid;
  return {};
}

// Sends POST-as-GET requests (no payload) until the status leaves waitingStates. Between requests
// it waits for Retry-After, or 1 second when that is absent, capped as in RetryAfter; ending the
// context ends the loop.
base::Result<json> Client::poll(const base::Context& ctx, const std::string& url,
                                const std::vector<std::string>& waitingStates) {
  for (;;) {
    Response raw;
    auto doc = postJSON(ctx, url, std::nullopt, &raw);
    if (!doc) return doc;
    std::string status = text(*doc, "status");
    if (std::find(waitingStates.begin(), waitingStates.end(), status) == waitingStates.end()) {
      return doc;
    }
    auto wait = RetryAfter(raw.Header("Retry-After"), std::chrono::seconds(1));
    if (auto ok = SleepFor(ctx, wait); !ok) return base::Fail(ok.error());
  }
}

// An authorization that is already valid needs no work. If several http-01 challenges are offered,
// the last one wins.
base::Result<void> Client::authorize(const base::Context& ctx, const std::string& authzURL,
                                     const ChallengeResponder& responder) {
  auto authz = postJSON(ctx, authzURL, std::nullopt);
  if (!authz) return base::Fail(authz.error());
  std::string status = text(*authz, "status");
  if (status == "valid") return {};
  if (status != "pending") return base::Fail(base::Errorf("acme: authorization is {}", status));
  const json* challenge = nullptr;
  if (auto it = authz->find("challenges"); it != authz->end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_object() && text(c, "type") == "http-01") challenge = &c;
    }
  }
  if (!challenge) return base::Fail("acme: the server offers no http-01 challenge");
  std::string token = text(*challenge, "token");
  std::string url = text(*challenge, "url");
  // The token becomes part of a request path we answer; RFC 8555 limits it
  // to the base64url alphabet.
  if (token.empty() || url.empty() ||
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
          std::string::npos) {
    return base::Fail("acme: malformed http-01 challenge");
  }
  // The response body is token + "." + thumbprint, the key authorization the server expects to
  // fetch.
  responder.Publish(token, token + "." + key_.Thumbprint());
  // Running the steps in a lambda means Withdraw follows Publish on every outcome, success or
  // error.
  auto ok = [&]() -> base::Result<void> {
    // Posting "{}" to the challenge URL asks the server to start validating.
    auto accepted = postJSON(ctx, url, "{}");
    if (!accepted) return base::Fail(accepted.error());
    auto final = poll(ctx, authzURL, {"pending"});
    if (!final) return base::Fail(final.error());
    if (text(*final, "status") == "valid") return {};
    std::string detail;
    if (auto cs = final->find("challenges"); cs != final->end() && cs->is_array()) {
      for (const auto& c : *cs) {
        if (!c.is_object() || !c.contains("error") || !c["error"].is_object()) continue;
        // When several challenges carry an error, the detail comes from the last one.
        detail = fmt::format(": {}: {}", text(c["error"], "type"), text(c["error"], "detail"));
      }
    }
    return base::Fail(base::Errorf("acme: authorization {}{}", text(*final, "status"), detail));
  }();
  responder.Withdraw(token);
  return ok;
}

// The Location header of the order is its URL for polling, and finalize is where the CSR goes. The
// first authorization that fails ends the whole issuance.
base::Result<std::string> Client::Issue(const base::Context& ctx, const std::string& name,
                                        std::string_view csrDER,
                                        const ChallengeResponder& responder) {
  if (auto ok = loadDirectory(ctx); !ok) return base::Fail(ok.error());
  std::string newOrder;
  {
    std::lock_guard lock(mu_);
    newOrder = dir_->newOrder;
  }
  json request = {{"identifiers", json::array({{{"type", "dns"}, {"value", name}}})}};
  Response raw;
  auto order = postJSON(ctx, newOrder, request.dump(), &raw);
  if (!order) return base::Fail(order.error().Wrap("acme: new order"));
  std::string orderURL = raw.Header("Location");
  std::string finalize = text(*order, "finalize");
  if (orderURL.empty() || finalize.empty()) return base::Fail("acme: new order: incomplete answer");
  if (auto it = order->find("authorizations"); it != order->end() && it->is_array()) {
    for (const auto& authz : *it) {
      if (!authz.is_string()) continue;
      if (auto ok = authorize(ctx, authz.get<std::string>(), responder); !ok) {
        return base::Fail(ok.error());
      }
    }
  }
  auto ready = poll(ctx, orderURL, {"pending"});
  if (!ready) return base::Fail(ready.error().Wrap("acme: order"));
  // Finalize is sent only when the order is ready; an order already processing or valid skips
  // straight to polling.
  if (text(*ready, "status") == "ready") {
    json csr = {{"csr", base::Base64URLEncode(csrDER)}};
    auto finalized = postJSON(ctx, finalize, csr.dump());
    if (!finalized) return base::Fail(finalized.error().Wrap("acme: finalize"));
  }
  auto done = poll(ctx, orderURL, {"ready", "processing"});
  if (!done) return base::Fail(done.error().Wrap("acme: order"));
  if (text(*done, "status") != "valid") {
    return base::Fail(base::Errorf("acme: order is {}", text(*done, "status")));
  }
  std::string certURL = text(*done, "certificate");
  if (certURL.empty()) return base::Fail("acme: valid order without certificate URL");
  // The certificate is fetched with POST-as-GET, and the body is returned as it arrives.
  auto cert = post(ctx, certURL, std::nullopt);
  if (!cert) return base::Fail(cert.error().Wrap("acme: download certificate"));
  if (cert->Status != 200)
    return base::Fail(ProblemError(*cert).Wrap("acme: download certificate"));
  return cert->Body;
}

}  // namespace acme
