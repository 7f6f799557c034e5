/*
 * Serves the state shared by all connections: a per-source connection rate check, password logins
 * and one cached UID list per folder. Authenticate asks the login guard first and may sleep on its
 * advice. It then takes one of a few hash turns, asks the guard again and compares the bcrypt
 * hash. The outcome goes to both the guard and the login log. NewBackend starts the rate limiter's
 * sweeping, and Close, which the destructor also calls, stops it.
 */
#include "internal/imap/backend.h"

#include <algorithm>
#include <thread>

#include "internal/base/text.h"
#include "internal/shared/authguard.h"
#include "internal/shared/bcrypt.h"
#include "internal/shared/loginlog.h"

namespace imap {
namespace {

std::ptrdiff_t hashTurns() {
  // At least two turns, else one per hardware thread; hardware_concurrency may report 0, which
  // also gives 2.
  return std::max<std::ptrdiff_t>(2, std::thread::hardware_concurrency());
}

std::string addressKey(std::string_view address) { return base::ToLower(base::TrimSpace(address)); }

}  // namespace

Backend::Backend(const maildir::Maildir& store, shared::NowFunc now, shared::LoginLimits limits,
                 std::shared_ptr<shared::DirectoryHolder> directory)
    : store_(store),
      directory_(directory ? std::move(directory) : std::make_shared<shared::DirectoryHolder>()),
      connRate_(kConnectionsPerIP, kConnectionWindow, now),
      loginGuard_(limits, now),
      hashTurns_(hashTurns()) {}

Backend::~Backend() { Close(); }

std::unique_ptr<Backend> NewBackend(const maildir::Maildir& store,
                                    std::shared_ptr<shared::DirectoryHolder> directory) {
  auto backend = std::make_unique<Backend>(store, shared::Clock::now, shared::LoginLimits{},
                                           std::move(directory));
  // The sweep starts only here; a Backend built directly, as tests do, never sweeps.
  backend->connRate_.StartCleanup();
  return backend;
}

void Backend::AddAccount(std::string_view address, std::string hash) {
  directory_->Edit([&](shared::Directory& dir) { dir.AddAccount(address, hash); });
}

base::Result<void> Backend::AllowConnection(const std::string& ip) {
  if (!connRate_.Allow(shared::SourceKey(ip))) {
    return base::Fail("IP rate limit exceeded (30 conns/min per IP)");
  }
  return {};
}

base::Result<Identity> Backend::Authenticate(std::string_view username, std::string_view password,
                                             std::string_view address) {
  const std::string addr = addressKey(username);
  const auto throttled = [&](const base::Error& error) {
    shared::RecordLogin("imap", shared::LoginOutcome::kThrottled, username, address);
    return base::Fail(error);
  };
  auto wait = loginGuard_.Check(address, addr);
  if (!wait) return throttled(wait.error());
  // The wait comes before taking a turn, so a slowed attempt holds no hash slot while it sleeps.
  if (*wait > shared::Clock::duration::zero()) std::this_thread::sleep_for(*wait);
  hashTurns_.acquire();
  // Gives the turn back on every return below, including the throttled one.
  struct Release {
    std::counting_semaphore<>& turns;
    ~Release() { turns.release(); }
  } release{hashTurns_};
  // Failures recorded while this attempt waited for its turn count.
  if (auto again = loginGuard_.Check(address, addr); !again) return throttled(again.error());
  std::string hash;
  bool found = false;
  if (const shared::DirectoryAccount* account = directory_->Current()->FindAccount(addr)) {
    hash = account->PasswordHash;
    found = true;
  }
  if (!found) {
    // The same cost as a real comparison, so timing does not tell which
    // addresses exist.
    (void)shared::ComparePassword(shared::DummyHash(), password);
  } else if (shared::ComparePassword(hash, password)) {
    const size_t at = addr.find('@');
    // An account stored without '@' passes the password check yet gets no identity, and no success
    // is recorded for it.
    if (at == std::string::npos) return base::Fail("invalid email format");
    loginGuard_.Record(address, addr, true);
    shared::RecordLogin("imap", shared::LoginOutcome::kOK, username, address);
    return Identity{addr.substr(0, at), addr.substr(at + 1)};
  }
  loginGuard_.Record(address, addr, false);
  shared::RecordLogin("imap", shared::LoginOutcome::kFailed, username, address,
                      found ? shared::kWrongPassword : shared::kUnknownUser);
  return base::Fail(shared::ErrInvalidCredentials());
}

void Backend::Close() { connRate_.Stop(); }

base::Result<std::shared_ptr<maildir::UIDList>> Backend::OpenUIDList(std::string_view domain,
                                                                     std::string_view user,
                                                                     std::string_view folder) {
  auto path = maildir::UIDListPath(store_.Root(), domain, user, folder);
  if (!path) return base::Fail(path.error());
  std::lock_guard lock(listsMu_);
  // Lists no session holds any more are dropped here, under the lock, so
  // their last save has finished before anyone loads the same file again.
  std::erase_if(lists_, [&](const auto& entry) {
    // A use count of 1 means only this map holds the list. The requested path is kept even then,
    // so it is reused rather than loaded again.
    return entry.first != *path && entry.second.use_count() == 1;
  });
  if (auto it = lists_.find(*path); it != lists_.end()) return it->second;
  auto made = maildir::NewUIDList(store_.Root(), domain, user, folder);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<maildir::UIDList> list = std::move(*made);
  // Cached before returning, so the next session opening this path shares this list.
  lists_[*path] = list;
  return list;
}

}  // namespace imap
