// Reading and creating rows of dkim_keys. The private key is kept as a
// PKCS#1 PEM text; it is never put into an error message.
#include "internal/dkim/keystore.h"

#include <fmt/format.h>

#include "internal/base/random.h"
#include "internal/base/text.h"

namespace dkim {
namespace {

// 32 lower-case hex digits of 16 random bytes, or the fixed id the other
// writers of this table also use when the random source fails.
std::string newKeyID() { return base::RandomHex(16).value_or("tolven-fallback"); }

struct storedKey {
  std::string selector;
  std::string privatePEM;
  ~storedKey() { scrub(privatePEM); }
};

// The selector and private key of the first row the query returns, if any.
base::Result<std::optional<storedKey>> firstKey(store::DB& db, std::string_view sql,
                                                const store::Args& args) {
  std::optional<storedKey> found;
  auto done = db.Query(sql, args, [&](const store::Row& row) -> base::Result<void> {
    if (!found) found.emplace(storedKey{row.Text(0), row.Text(1)});
    return {};
  });
  if (!done) return base::Fail(done.error());
  return found;
}

}  // namespace

base::Result<std::optional<Key>> KeyStore::GetForDomain(std::string_view domain) const {
  const std::string name = base::ToLower(domain);
  auto row = firstKey(*db_,
                      "SELECT k.selector, k.private_pem FROM dkim_keys k "
                      "JOIN domains d ON LOWER(k.domain_id) = LOWER(d.id) "
                      "WHERE LOWER(d.name) = LOWER(?) AND k.active = 1 "
                      "ORDER BY k.created_at DESC LIMIT 1",
                      {name});
  if (!row) return base::Fail(row.error().Wrap("dkim key lookup"));
  if (!row->has_value()) return std::optional<Key>();
  auto key = NewKeyFromPEM((*row)->privatePEM, name, (*row)->selector);
  if (!key) return base::Fail(key.error());
  return std::optional<Key>(std::move(*key));
}

base::Result<Key> KeyStore::EnsureDomainKey(std::string_view domainID, std::string_view domainName,
                                            std::string_view selector) {
  const std::string name = base::ToLower(domainName);
  auto row =
      firstKey(*db_,
               "SELECT selector, private_pem FROM dkim_keys WHERE domain_id = ? AND active = 1 "
               "LIMIT 1",
               {std::string(domainID)});
  if (!row) return base::Fail(row.error().Wrap("check existing dkim key"));
  if (row->has_value()) return NewKeyFromPEM((*row)->privatePEM, name, (*row)->selector);

  const std::string chosen = selector.empty() ? "tolven-" + name : std::string(selector);
  auto key = NewKey(name, chosen);
  if (!key) return base::Fail(key.error());
  auto privatePEM = privateKeyPEM(*key);
  if (!privatePEM) return base::Fail(privatePEM.error());
  auto publicPEM = PublicKeyPEM(*key);
  if (!publicPEM) return base::Fail(publicPEM.error());

  // Another process may create the key between the check and the insert
  // (two commands at once, or the daemon beside a command): the insert then
  // does nothing and the key that won is read back.
  auto inserted = db_->Exec(
      "INSERT OR IGNORE INTO dkim_keys (id, domain_id, selector, algorithm, private_pem, "
      "public_pem, active, created_at) VALUES (?, ?, ?, ?, ?, ?, 1, CURRENT_TIMESTAMP)",
      {newKeyID(), std::string(domainID), chosen, std::string(kAlgorithm), *privatePEM,
       *publicPEM});
  scrub(*privatePEM);
  if (!inserted) return base::Fail(inserted.error().Wrap("insert dkim key"));
  if (*inserted == 1) return key;
  auto winner = firstKey(*db_,
                         "SELECT selector, private_pem FROM dkim_keys WHERE domain_id = ? AND "
                         "active = 1 LIMIT 1",
                         {std::string(domainID)});
  if (!winner) return base::Fail(winner.error().Wrap("check existing dkim key"));
  if (!winner->has_value()) {
    return base::Fail(
        fmt::format("insert dkim key: selector {} is taken by an inactive key", chosen));
  }
  return NewKeyFromPEM((*winner)->privatePEM, name, (*winner)->selector);
}

}  // namespace dkim
