// The MTA-STS policy a sender applies to a recipient domain: the
// "_mta-sts" record says whether the domain has one and which id it has;
// the policy itself is fetched over HTTPS from "mta-sts.<domain>" and kept
// in the database until its max_age has passed. A new id or an aged-out
// policy makes the resolver fetch again; when that fails, the cached
// policy holds until its own max_age. Nothing here ever fails a delivery:
// a domain without a usable policy simply has none.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/client.h"
#include "internal/mtasts/policy.h"
#include "internal/store/db.h"
#include "internal/store/timefmt.h"

namespace mtasts {

// The limit of one policy fetch.
inline constexpr std::chrono::seconds kFetchTimeout{10};

// A policy as the sender holds it.
struct Known {
  std::string id{};  // of the record it was fetched under
  Policy policy{};
  store::Time fetched_at{};

  bool FreshAt(store::Time now) const {
    return now < fetched_at + std::chrono::seconds(policy.max_age);
  }
};

// The policy cache in the database, one row per recipient domain.
class Cache {
 public:
  explicit Cache(std::shared_ptr<store::DB> db) : db_(std::move(db)) {}
  base::Result<std::optional<Known>> Get(std::string_view domain) const;
  base::Result<void> Put(std::string_view domain, const Known& known) const;

 private:
  std::shared_ptr<store::DB> db_;
};

// GET https://mta-sts.<domain>/.well-known/mta-sts.txt with the
// certificate verified, no redirects, at most kMaxPolicyBytes and
// kFetchTimeout; the answer must be 200 with text/plain. Returns the body.
base::Result<std::string> FetchPolicy(const base::Context& ctx, const http::Client& client,
                                      std::string_view domain);

struct Lookup {
  // The policy to apply; none when the domain has no usable one.
  std::optional<Known> known{};
  // A record that could not be read, or a policy that could not be
  // fetched or parsed: what a report would call sts-policy-fetch-error
  // (or sts-policy-invalid). Empty when nothing went wrong.
  std::string error{};
  // The document came but does not follow the format (sts-policy-invalid
  // rather than a failed fetch).
  bool invalid = false;
};

class Resolver {
 public:
  using TXTFunc = std::function<base::Result<std::vector<std::string>>(const base::Context&,
                                                                       std::string_view name)>;
  using FetchFunc =
      std::function<base::Result<std::string>(const base::Context&, std::string_view domain)>;

  // txt looks up TXT records, fetch gets a domain's policy document; now
  // is the wall clock (null: the system's).
  Resolver(TXTFunc txt, FetchFunc fetch, std::shared_ptr<Cache> cache,
           std::function<store::Time()> now = {});

  // The policy of a recipient domain (lower case).
  Lookup ForDomain(const base::Context& ctx, std::string_view domain) const;

 private:
  store::Time now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

  TXTFunc txt_;
  FetchFunc fetch_;
  std::shared_ptr<Cache> cache_;
  std::function<store::Time()> now_;
};

// The daemon's resolver: TXT records from the system's DNS resolver,
// policies over the shared HTTP client with the system's trust store.
std::shared_ptr<Resolver> NewResolver(std::shared_ptr<store::DB> db);

}  // namespace mtasts
