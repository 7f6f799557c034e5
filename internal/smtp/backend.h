// The submission back end: the state that every submission connection on
// both listeners (STARTTLS and implicit TLS) shares. It holds the hosted
// domains, the login table and the mailbox quotas, the sending-rate lists,
// the login guard, the outbound queue and the database lookups, and opens
// one Session per client.
//
// The directory (domains, accounts, quotas) is the daemon's shared one,
// read through its holder on every lookup, so a reload that replaces it is
// seen at once; AddDomain/AddAccount fill it piece by piece before serving.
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
#include <vector>

#include "internal/base/error.h"
#include "internal/forward/forward.h"
#include "internal/maildir/maildir.h"
#include "internal/shared/authguard.h"
#include "internal/shared/clock.h"
#include "internal/shared/directory.h"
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
  // Leave the client's address and name out of the Received field.
  bool hideClientIP = false;
  // The password check; bcrypt unless a test counts the calls.
  std::function<bool(std::string_view hash, std::string_view password)> comparePassword;
};

class Backend final : public smtpd::Backend, public forward::Directory {
 public:
  // The guard throttles failed logins; the serve command gives it 10
  // failures per 5 minutes per name and 100 per minute in total. Without a
  // directory holder the back end starts one of its own, empty.
  Backend(std::shared_ptr<const maildir::Maildir> maildir,
          std::shared_ptr<shared::AuthGuard> authGuard, BackendOptions options = {},
          std::shared_ptr<shared::DirectoryHolder> directory = nullptr);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // --- settings ---
  void SetHostname(std::string_view name);
  // Adds the account (hash and quota) to the directory, replacing one whose
  // address differs only in case; the address keeps its spelling for local
  // delivery.
  void AddAccount(std::string_view address, std::string_view hash, int64_t quotaMB = 0);
  void AddDomain(std::string_view name);
  void SetOutbound(std::shared_ptr<Enqueuer> queue, std::shared_ptr<DatabaseLookup> db);

  // --- lookups ---
  bool IsLocalDomain(std::string_view name) override;
  bool HasUser(std::string_view address) override;
  base::Result<std::optional<std::vector<std::string>>> GroupMembers(
      std::string_view domain, std::string_view name) override;
  // The account's quota in megabytes; 0 when it has none.
  int64_t QuotaFor(std::string_view address) const;
  // The host name for generated Message-IDs, the greeting and the Received
  // field; "localhost" when unset.
  const BackendOptions& options() const { return options_; }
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

  const std::shared_ptr<const maildir::Maildir> maildir_;
  const std::shared_ptr<shared::AuthGuard> authGuard_;
  const BackendOptions options_;
  const std::shared_ptr<shared::DirectoryHolder> directory_;

  mutable std::shared_mutex mu_;  // guards outbound_, db_, hostname_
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
                                    BackendOptions options = {},
                                    std::shared_ptr<shared::DirectoryHolder> directory = nullptr);

}  // namespace smtp
