// The submission back end: the state that every submission connection on
// both listeners (STARTTLS and implicit TLS) shares. It holds the hosted
// domains, the login table and the mailbox quotas, the sending-rate lists,
// the login guard, the outbound queue and the database lookups, and opens
// one Session per client.
//
// The directory (domains, accounts, quotas) is filled at start with
// AddDomain/AddAccount and may be replaced as a whole at any time with
// SetDirectory; sessions always see either the old tables or the new ones.
//
// It is also the directory that group expansion walks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/forward/forward.h"
#include "internal/maildir/maildir.h"
#include "internal/shared/authguard.h"
#include "internal/shared/clock.h"
#include "internal/smtp/enqueuer.h"
#include "internal/smtpd/backend.h"
#include "internal/store/store.h"

namespace smtp {

// What the submission service needs of the database.
class DatabaseLookup {
 public:
  virtual ~DatabaseLookup() = default;
  virtual base::Result<std::string> GetDomainIDByName(std::string_view name) = 0;
  virtual base::Result<std::string> GetEmailAccountIDByEmail(std::string_view address) = 0;
  virtual base::Result<store::GroupLookup> GroupMembers(std::string_view domain,
                                                        std::string_view name) = 0;
};

// One account of the directory.
struct Account {
  std::string Address;       // local part "@" domain name, spelled as stored
  std::string PasswordHash;  // bcrypt
  int64_t QuotaMB = 0;       // 0: no quota
};

// A local mailbox as the database spells it, which is how its directory is
// named.
struct Mailbox {
  std::string LocalPart;
  std::string Domain;
};

struct BackendOptions {
  int maxPerMin = 60;          // messages per minute per user
  int maxGlobalPerMin = 1000;  // messages per minute for all users together
  shared::NowFunc now = shared::Clock::now;
  // The password check; bcrypt unless a test counts the calls.
  std::function<bool(std::string_view hash, std::string_view password)> comparePassword;
};

class Backend final : public smtpd::Backend, public forward::Directory {
 public:
  // The guard throttles failed logins; the serve command gives it 10
  // failures per 5 minutes per name and 100 per minute in total.
  Backend(std::shared_ptr<const maildir::Maildir> maildir,
          std::shared_ptr<shared::AuthGuard> authGuard, BackendOptions options = {});
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // --- settings ---
  void SetHostname(std::string_view name);
  // Stores the hash (and quota) under the lower-cased address, replacing an
  // earlier entry; the address keeps its spelling for local delivery.
  void AddAccount(std::string_view address, std::string_view hash, int64_t quotaMB = 0);
  void AddDomain(std::string_view name);
  // Replaces domains, accounts and quotas together, in one step under the
  // write lock: a reload of the directory while sessions run.
  void SetDirectory(const std::vector<std::string>& domains, const std::vector<Account>& accounts);
  void SetOutbound(std::shared_ptr<Enqueuer> queue, std::shared_ptr<DatabaseLookup> db);

  // --- lookups ---
  bool IsLocalDomain(std::string_view name) override;
  bool HasUser(std::string_view address) override;
  base::Result<std::optional<std::vector<std::string>>> GroupMembers(
      std::string_view domain, std::string_view name) override;
  // The account's quota in megabytes; 0 when it has none.
  int64_t quotaFor(std::string_view address) const;
  // The host name for generated Message-IDs, the greeting and the Received
  // field; "localhost" when unset.
  std::string getHostname() const;

  // Counts one message of user against the per-user and system-wide
  // limits; the error is the reply text when a limit is reached. A message
  // refused by the system-wide limit has still been counted for the user.
  base::Result<void> CountMessage(const std::string& user);

  // smtpd::Backend: never fails.
  smtpd::SessionResult<std::unique_ptr<smtpd::Session>> NewSession(
      const smtpd::Connection& conn) override;

 private:
  // What only the sessions read.
  friend class Session;
  // The stored spelling of an account's address, matched without regard to
  // case; nothing for an address that is no account.
  std::optional<Mailbox> mailboxFor(std::string_view address) const;
  // The bcrypt hash of the lower-cased login name, if it is an account.
  std::optional<std::string> passwordHash(const std::string& name) const;
  std::shared_ptr<Enqueuer> outbound() const;
  std::shared_ptr<DatabaseLookup> db() const;
  const maildir::Maildir& mailStore() const { return *maildir_; }
  shared::AuthGuard& authGuard() const { return *authGuard_; }
  bool comparePassword(std::string_view hash, std::string_view password) const;

  struct Directory {
    std::unordered_set<std::string> domains;
    std::unordered_map<std::string, std::string> accounts;  // lower-cased address -> hash
    std::unordered_map<std::string, int64_t> quotas;        // lower-cased address -> MB
    std::unordered_map<std::string, Mailbox> mailboxes;     // lower-cased address -> spelling
    void Add(const Account& account);
  };

  const std::shared_ptr<const maildir::Maildir> maildir_;
  const std::shared_ptr<shared::AuthGuard> authGuard_;
  const BackendOptions options_;

  mutable std::shared_mutex mu_;  // guards the directory, outbound_, db_, hostname_
  Directory directory_;
  std::shared_ptr<Enqueuer> outbound_;
  std::shared_ptr<DatabaseLookup> db_;
  std::string hostname_;

  std::mutex rateMu_;  // never held together with globalRateMu_
  std::unordered_map<std::string, std::deque<shared::Clock::time_point>> rates_;
  std::mutex globalRateMu_;
  std::deque<shared::Clock::time_point> globalRates_;
};

std::unique_ptr<Backend> NewBackend(std::shared_ptr<const maildir::Maildir> maildir,
                                    std::shared_ptr<shared::AuthGuard> authGuard,
                                    BackendOptions options = {});

}  // namespace smtp
