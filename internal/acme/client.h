// The ACME protocol client: the directory, replay nonces, signed requests
// (retried once on a badNonce answer), the account, and the issuance of one
// certificate through an order with HTTP-01 authorizations, polling as the
// server's Retry-After asks.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acme/jws.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/client.h"

namespace acme {

// An ACME server's answer: status, headers (Replay-Nonce, Location,
// Retry-After) and body.
using Response = http::Response;

// How the client reaches the CA over HTTPS. rootsPEM: trust anchors; empty
// means the file SSL_CERT_FILE names when set, else the system's store.
http::ClientOptions TransportOptions(std::string rootsPEM);

// Publishes or withdraws the key authorization of a challenge token.
struct ChallengeResponder {
  std::function<void(const std::string& token, const std::string& keyAuthorization)> Publish;
  std::function<void(const std::string& token)> Withdraw;
};

class Client {
 public:
  Client(std::string directoryURL, http::Client transport, AccountKey key);

  // Creates the account (or finds the existing one for this key) with the
  // terms of service agreed. email may be empty.
  base::Result<void> Register(const base::Context& ctx, std::string_view email);

  // Orders a certificate for name, proves control over it with HTTP-01 and
  // finalizes with csrDER. Returns the PEM chain, leaf first.
  base::Result<std::string> Issue(const base::Context& ctx, const std::string& name,
                                  std::string_view csrDER, const ChallengeResponder& responder);

  const AccountKey& Key() const { return key_; }

 private:
  struct Directory {
    std::string newNonce, newAccount, newOrder;
  };
  // One request to the CA, its failure worded as the ACME client words it.
  // method is "GET", "HEAD" or "POST"; body and contentType only for POST.
  base::Result<Response> send(const base::Context& ctx, std::string_view method,
                              const std::string& url, std::string_view body = {},
                              std::string_view contentType = {}) const;
  base::Result<void> loadDirectory(const base::Context& ctx);
  base::Result<std::string> nonce(const base::Context& ctx);
  // A signed POST; payload nullopt is POST-as-GET.
  base::Result<Response> post(const base::Context& ctx, const std::string& url,
                              std::optional<std::string> payload, bool useKid = true);
  base::Result<nlohmann::json> postJSON(const base::Context& ctx, const std::string& url,
                                        std::optional<std::string> payload,
                                        Response* raw = nullptr);
  base::Result<void> authorize(const base::Context& ctx, const std::string& authzURL,
                               const ChallengeResponder& responder);
  // Waits until the resource at url leaves the pending/processing states.
  base::Result<nlohmann::json> poll(const base::Context& ctx, const std::string& url,
                                    const std::vector<std::string>& waitingStates);

  std::string directoryURL_;
  http::Client transport_;
  AccountKey key_;
  std::mutex mu_;  // guards the fields below
  std::optional<Directory> dir_;
  std::string nonce_;
  std::string kid_;
};

// The error an ACME problem document (RFC 7807) describes.
base::Error ProblemError(const Response& response);

// Sleeps for d or until ctx ends; fails when ctx ended.
base::Result<void> SleepFor(const base::Context& ctx, std::chrono::steady_clock::duration d);

// How long Retry-After asks to wait: delta seconds or an HTTP date; fallback
// when absent or unreadable. Never more than maxWait.
std::chrono::seconds RetryAfter(std::string_view header, std::chrono::seconds fallback,
                                std::chrono::seconds maxWait = std::chrono::seconds(60));

}  // namespace acme
