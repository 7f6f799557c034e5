/*
 * Keeps MTA-STS policies in the mta_sts_policies table, one row per domain, and decides which
 * policy applies to a recipient domain. ForDomain reads the cache first, keeping the entry only
 * while it is fresh, and then reads the domain's "_mta-sts" TXT record. A fresh entry whose id
 * equals the record's id is used as is. Otherwise the document is fetched with FetchPolicy, parsed
 * and written back with Put. Every failure along the way falls back to the fresh cached entry, or
 * to no policy, and never to an error that stops delivery.
 */
#include "internal/mtasts/resolver.h"

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/dns/system_resolver.h"

namespace mtasts {

base::Result<std::optional<Known>> Cache::Get(std::string_view domain) const {
  std::optional<Known> found;
  // The callback runs once for each row, and domain is the conflict key in Put, so at most one row
  // arrives here.
  auto read = db_->Query(
      "SELECT policy_id, mode, mx, max_age, fetched_at FROM mta_sts_policies WHERE domain = ?",
      {std::string(domain)}, [&](const store::Row& row) -> base::Result<void> {
        // A row whose mode or time no longer parses fails the whole Get. ForDomain then logs that
        // failure and goes on as if nothing were cached.
        auto mode = ParseMode(row.Text(1));
        if (!mode) return base::Fail(mode.error());
        auto fetched = store::ParseTime(row.Text(4));
        if (!fetched) return base::Fail(fetched.error());
        // Columns come by position in the SELECT: 0 policy_id, 1 mode, 2 mx, 3 max_age, 4
        // fetched_at.
        Known known{.id = row.Text(0), .policy = {}, .fetched_at = *fetched};
        known.policy.mode = *mode;
        // Put stores the patterns joined by LF, which cannot occur inside a pattern because the
        // document is split on LF. Dropping empty pieces keeps an empty column, as stored for mode
        // none, from reading back as one empty pattern.
        for (std::string& pattern : base::Split(row.Text(2), '\n')) {
          if (!pattern.empty()) known.policy.mx.push_back(std::move(pattern));
        }
        known.policy.max_age = row.Int(3);
        found = std::move(known);
        return {};
      });
  // A domain with no row leaves found empty: success with no value, which callers must tell apart
  // from a read error.
  if (!read) return base::Fail(read.error().Wrap("read cached MTA-STS policy"));
  return found;
}

base::Result<void> Cache::Put(std::string_view domain, const Known& known) const {
  // The upsert replaces every column of an existing row, so the cache only ever holds the latest
  // policy for each domain. fetched_at is written as UTC text in the form store::ParseTime reads
  // back in Get.
  auto written = db_->Exec(
      "INSERT INTO mta_sts_policies (domain, policy_id, mode, mx, max_age, fetched_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(domain) DO UPDATE SET policy_id = excluded.policy_id, "
      "mode = excluded.mode, mx = excluded.mx, max_age = excluded.max_age, "
      "fetched_at = excluded.fetched_at",
      {std::string(domain), known.id, std::string(ModeName(known.policy.mode)),
       base::Join(known.policy.mx, "\n"), known.policy.max_age,
       store::FormatLongTime(known.fetched_at, store::Zone::kUTC)});
  if (!written) return base::Fail(written.error().Wrap("cache MTA-STS policy"));
  return {};
}

base::Result<std::string> FetchPolicy(const base::Context& ctx, const http::Client& client,
                                      std::string_view domain) {
  // The domain becomes part of a URL: only a plain host name may.
  if (!IsHostName(domain)) return base::Fail("not a host name", base::ErrorKind::kInvalidArgument);
  // No redirects are followed and the body is capped at kMaxPolicyBytes, so the oversized-document
  // check in ParsePolicy is backed by the transport as well.
  http::Request request{
      .Method = "GET",
      .URL = fmt::format("https://mta-sts.{}/.well-known/mta-sts.txt", domain),
      .Headers = {},
      .Body = {},
      .MaxResponseBytes = kMaxPolicyBytes,
      .FollowRedirects = false,
  };
  auto response = client.Do(ctx.WithTimeout(kFetchTimeout), request);
  if (!response) return base::Fail(response.error());
  // Because redirects are not followed, a 3xx answer ends up here as a failure too.
  if (response->Status != 200) return base::Fail(fmt::format("HTTP status {}", response->Status));
  const std::string type = response->Header("content-type");
  // Parameters after ';' and surrounding blanks are cut before the comparison, so "Text/Plain;
  // charset=utf-8" gives "Text/Plain", which EqualFold accepts. A missing header gives an empty
  // type, which is refused.
  const std::string_view media = base::TrimSpace(std::string_view(type).substr(0, type.find(';')));
  if (!base::EqualFold(media, "text/plain")) {
    return base::Fail(fmt::format("content type {} is not text/plain", base::Quote(type)));
  }
  // The body is returned unparsed; ParsePolicy runs in ForDomain, and only there does a bad
  // document count as invalid rather than as a failed fetch.
  return std::move(response->Body);
}

Resolver::Resolver(TXTFunc txt, FetchFunc fetch, std::shared_ptr<Cache> cache,
                   std::function<store::Time()> now)
    : txt_(std::move(txt)),
      fetch_(std::move(fetch)),
      cache_(std::move(cache)),
      now_(std::move(now)) {}

Lookup Resolver::ForDomain(const base::Context& ctx, std::string_view domain) const {
  // One timestamp serves both the freshness check and the fetched_at of a new entry, so the two
  // cannot disagree within a single call.
  const store::Time at = now();
  std::optional<Known> cached;
  if (auto got = cache_->Get(domain); !got) {
    base::Logf("[outbound] MTA-STS cache of {}: {}", domain, got.error());
  } else if (*got && (*got)->FreshAt(at)) {
    cached = std::move(**got);
  }
  Lookup result;
  auto records = txt_(ctx, fmt::format("_mta-sts.{}", domain));
  // A failed lookup keeps its own error kind, so a TXT lookup that itself reports kNotFound is
  // handled exactly like an answer that holds no record of ours.
  base::Result<std::string> id = records ? RecordID(*records) : base::Fail(records.error());
  if (!id) {
    // No record (or none that reads) says nothing against a policy still
    // held: it ages out on its own (RFC 8461 section 5.1).
    if (!id.error().Is(base::ErrorKind::kNotFound)) {
      result.error = fmt::format("_mta-sts.{}: {}", domain, id.error());
    }
    result.known = std::move(cached);
    return result;
  }
  // The same id on a fresh entry means the policy has not changed: no fetch is made. An expired
  // entry with the same id was already dropped, so it is fetched again.
  if (cached && cached->id == *id) {
    result.known = std::move(cached);
    return result;
  }
  auto fetched = fetch_(ctx, domain);
  base::Result<Policy> policy = fetched ? ParsePolicy(*fetched) : base::Fail(fetched.error());
  if (!policy) {
    // invalid is set only when a document arrived and then failed to parse, not when the fetch
    // itself failed.
    result.invalid = fetched.has_value();
    result.error = fmt::format("policy of {}: {}", domain, policy.error());
    result.known = std::move(cached);
    return result;
  }
  Known known{.id = *id, .policy = std::move(*policy), .fetched_at = at};
  // A failed write is only logged: the new policy still applies to this call, and later calls find
  // the old row or none and fetch again.
  if (auto put = cache_->Put(domain, known); !put) {
    base::Logf("[outbound] MTA-STS cache of {}: {}", domain, put.error());
  }
  result.known = std::move(known);
  return result;
}

// One HTTP client is shared by every fetch through the lambda's capture, and the clock is left
// empty so the Resolver uses the system's.
std::shared_ptr<Resolver> NewResolver(std::shared_ptr<store::DB> db) {
  auto client = std::make_shared<http::Client>();
  return std::make_shared<Resolver>(
      [](const base::Context& ctx, std::string_view name) {
        return dns::Platform()->LookupTXT(ctx, name);
      },
      [client](const base::Context& ctx, std::string_view domain) {
        return FetchPolicy(ctx, *client, domain);
      },
      std::make_shared<Cache>(std::move(db)));
}

}  // namespace mtasts
