// Backend: what every IMAP connection shares. The table of accounts (address
// to bcrypt hash), the connection limits, the failed-login guard and the UID
// lists of folders that sessions have open.
//
// The daemon builds one with NewBackend, fills it with AddAccount (or all at
// once with SetAccounts, which its periodic account reload also uses) and
// hands it to NewServer. The Maildir store must outlive the back end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/maildir/maildir.h"
#include "internal/maildir/uidlist.h"
#include "internal/shared/authguard.h"
#include "internal/shared/clock.h"
#include "internal/shared/ratelimit.h"

namespace imap {

// The connection limits and login guard settings, fixed in the daemon.
inline constexpr int kConnectionsPerIP = 30;
inline constexpr int kConnectionsInAll = 500;
inline constexpr std::chrono::seconds kConnectionWindow{60};
inline constexpr int kFailuresPerAddress = 10;
inline constexpr std::chrono::seconds kFailureWindow{300};
inline constexpr int kFailuresInAll = 100;
inline constexpr std::chrono::seconds kGlobalFailureWindow{60};

// Who a successful login is.
struct Identity {
  std::string user;    // the local part
  std::string domain;  // the domain
};

class Backend;
std::unique_ptr<Backend> NewBackend(const maildir::Maildir& store);

class Backend {
 public:
  // `now` is the clock of the limiters and the guard; tests move their own.
  explicit Backend(const maildir::Maildir& store, shared::NowFunc now = shared::Clock::now);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Stores the hash under the lower-cased address, replacing an older one.
  void AddAccount(std::string_view address, std::string hash);
  void RemoveAccount(std::string_view address);
  // Replaces the whole table in one step: a login sees either the old table
  // or the new one, never a mixture. Addresses are lower-cased here.
  void SetAccounts(const std::map<std::string, std::string>& accounts);

  // Nothing when a new connection from the IP may go ahead, else the limit
  // that refused it. A refusal by the per-IP limit takes no global slot.
  base::Result<void> AllowConnection(const std::string& ip);

  // The local part and domain of the account, or "invalid credentials",
  // "too many failed attempts, try again later" or "invalid email format".
  base::Result<Identity> Authenticate(std::string_view username, std::string_view password);

  // Stops the limiters' clean-up tasks.
  void Close();

  const maildir::Maildir& Store() const { return store_; }

  // The folder's UID list, shared by every session that has it open, so two
  // sessions never hand out one UID twice. Fails when the list cannot be read.
  base::Result<std::shared_ptr<maildir::UIDList>> OpenUIDList(std::string_view domain,
                                                              std::string_view user,
                                                              std::string_view folder);

 private:
  friend std::unique_ptr<Backend> NewBackend(const maildir::Maildir& store);

  const maildir::Maildir& store_;

  std::shared_mutex mu_;  // guards accounts_
  std::unordered_map<std::string, std::string> accounts_;

  shared::RateLimiter connRate_;
  shared::RateLimiter global_;
  shared::AuthGuard authGuard_;

  std::mutex listsMu_;                                                        // guards lists_
  std::unordered_map<std::string, std::shared_ptr<maildir::UIDList>> lists_;  // by path
};

// A back end with an empty account table whose limiters sweep idle keys.
std::unique_ptr<Backend> NewBackend(const maildir::Maildir& store);

}  // namespace imap
