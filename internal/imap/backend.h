// Backend: what every IMAP connection shares. The accounts (address to
// bcrypt hash, read from the daemon's shared directory on every login), the
// connection limits, the failed-login guard and the UID lists of folders
// that sessions have open.
//
// The daemon builds one with NewBackend over its directory holder, whose
// reloads a login sees at once, and hands it to NewServer; tests fill a
// back end's own directory with AddAccount. The Maildir store must outlive
// the back end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/maildir/maildir.h"
#include "internal/maildir/uidlist.h"
#include "internal/shared/clock.h"
#include "internal/shared/directory.h"
#include "internal/shared/loginguard.h"
#include "internal/shared/ratelimit.h"

namespace imap {

// The connection limit per client address (an IPv6 client by its /64),
// fixed in the daemon. The login guard's limits are shared::LoginLimits.
inline constexpr int kConnectionsPerIP = 30;
inline constexpr std::chrono::seconds kConnectionWindow{60};

// The account's quota in megabytes (0 for none), read when needed so that
// a change applies at once.
using QuotaFunc =
    std::function<base::Result<int64_t>(std::string_view user, std::string_view domain)>;

// Who a successful login is.
struct Identity {
  std::string user;    // the local part
  std::string domain;  // the domain
};

class Backend;
std::unique_ptr<Backend> NewBackend(const maildir::Maildir& store,
                                    std::shared_ptr<shared::DirectoryHolder> directory);

class Backend {
 public:
  // `now` is the clock of the limiter and the guard; tests move their own.
  // Without a directory holder the back end starts one of its own, empty.
  explicit Backend(const maildir::Maildir& store, shared::NowFunc now = shared::Clock::now,
                   shared::LoginLimits limits = {},
                   std::shared_ptr<shared::DirectoryHolder> directory = nullptr);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Adds the account to the directory, replacing one whose address differs
  // only in case.
  void AddAccount(std::string_view address, std::string hash);

  // Nothing when a new connection from the IP may go ahead, else the limit
  // that refused it.
  base::Result<void> AllowConnection(const std::string& ip);

  // The local part and domain of the account, or "invalid credentials",
  // "too many failed attempts, try again later" or "invalid email format".
  // `address` is the client's, which the login guard counts failures by.
  // May wait a little first while logins are under attack.
  base::Result<Identity> Authenticate(std::string_view username, std::string_view password,
                                      std::string_view address);

  // Where APPEND learns an account's quota; without one nothing is limited.
  // Set before serving.
  void SetQuotas(QuotaFunc quotas) { quotas_ = std::move(quotas); }
  const QuotaFunc& Quotas() const { return quotas_; }

  // Stops the limiters' clean-up tasks.
  void Close();

  const maildir::Maildir& Store() const { return store_; }

  // The folder's UID list, shared by every session that has it open, so two
  // sessions never hand out one UID twice. Fails when the list cannot be read.
  base::Result<std::shared_ptr<maildir::UIDList>> OpenUIDList(std::string_view domain,
                                                              std::string_view user,
                                                              std::string_view folder);

 private:
  friend std::unique_ptr<Backend> NewBackend(const maildir::Maildir& store,
                                             std::shared_ptr<shared::DirectoryHolder> directory);

  const maildir::Maildir& store_;
  const std::shared_ptr<shared::DirectoryHolder> directory_;

  shared::RateLimiter connRate_;
  shared::LoginGuard loginGuard_;
  // Password hashes compared at once: a burst of guesses is judged by the
  // failures recorded before each one instead of all passing the guard
  // together and paying for a slow hash apiece.
  std::counting_semaphore<> hashTurns_;
  QuotaFunc quotas_;

  std::mutex listsMu_;                                                        // guards lists_
  std::unordered_map<std::string, std::shared_ptr<maildir::UIDList>> lists_;  // by path
};

// A back end over the directory (its own, empty, when null) whose limiters
// sweep idle keys.
std::unique_ptr<Backend> NewBackend(const maildir::Maildir& store,
                                    std::shared_ptr<shared::DirectoryHolder> directory = nullptr);

}  // namespace imap
