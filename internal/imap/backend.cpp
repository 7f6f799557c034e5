#include "internal/imap/backend.h"

#include "internal/base/text.h"
#include "internal/shared/bcrypt.h"

namespace imap {
namespace {

constexpr char kGlobalKey[] = "_global";

std::string addressKey(std::string_view address) { return base::ToLower(base::TrimSpace(address)); }

}  // namespace

Backend::Backend(const maildir::Maildir& store, shared::NowFunc now)
    : store_(store),
      connRate_(kConnectionsPerIP, kConnectionWindow, now),
      global_(kConnectionsInAll, kConnectionWindow, now),
      authGuard_(kFailuresPerAddress, kFailureWindow, kFailuresInAll, kGlobalFailureWindow, now) {}

Backend::~Backend() { Close(); }

std::unique_ptr<Backend> NewBackend(const maildir::Maildir& store) {
  auto backend = std::make_unique<Backend>(store);
  backend->connRate_.StartCleanup();
  backend->global_.StartCleanup();
  return backend;
}

void Backend::AddAccount(std::string_view address, std::string hash) {
  std::unique_lock lock(mu_);
  accounts_[base::ToLower(address)] = std::move(hash);
}

void Backend::RemoveAccount(std::string_view address) {
  std::unique_lock lock(mu_);
  accounts_.erase(base::ToLower(address));
}

void Backend::SetAccounts(const std::map<std::string, std::string>& accounts) {
  std::unordered_map<std::string, std::string> table;
  for (const auto& [address, hash] : accounts) table[base::ToLower(address)] = hash;
  std::unique_lock lock(mu_);
  accounts_.swap(table);
}

base::Result<void> Backend::AllowConnection(const std::string& ip) {
  if (!connRate_.Allow(ip)) return base::Fail("IP rate limit exceeded (30 conns/min per IP)");
  if (!global_.Allow(kGlobalKey)) {
    return base::Fail("system-wide rate limit exceeded (500 conns/min)");
  }
  return {};
}

base::Result<Identity> Backend::Authenticate(std::string_view username, std::string_view password) {
  const std::string addr = addressKey(username);
  shared::AuthGuard::Attempt attempt(authGuard_, addr);
  if (const auto& allowed = attempt.Allowed(); !allowed) return base::Fail(allowed.error());
  std::string hash;
  bool found = false;
  {
    std::shared_lock lock(mu_);
    if (const auto it = accounts_.find(addr); it != accounts_.end()) {
      hash = it->second;
      found = true;
    }
  }
  if (!found) {
    // The same cost as a real comparison, so timing does not tell which
    // addresses exist.
    (void)shared::ComparePassword(shared::DummyHash(), password);
  } else if (shared::ComparePassword(hash, password)) {
    const size_t at = addr.find('@');
    if (at == std::string::npos) return base::Fail("invalid email format");
    authGuard_.Record(addr, true);
    return Identity{addr.substr(0, at), addr.substr(at + 1)};
  }
  authGuard_.Record(addr, false);
  return base::Fail(shared::ErrInvalidCredentials());
}

void Backend::Close() {
  connRate_.Stop();
  global_.Stop();
}

base::Result<std::shared_ptr<maildir::UIDList>> Backend::OpenUIDList(std::string_view domain,
                                                                     std::string_view user,
                                                                     std::string_view folder) {
  auto path = maildir::UIDListPath(store_.Root(), domain, user, folder);
  if (!path) return base::Fail(path.error());
  std::lock_guard lock(listsMu_);
  // Lists no session holds any more are dropped here, under the lock, so
  // their last save has finished before anyone loads the same file again.
  std::erase_if(lists_, [&](const auto& entry) {
    return entry.first != *path && entry.second.use_count() == 1;
  });
  if (auto it = lists_.find(*path); it != lists_.end()) return it->second;
  auto made = maildir::NewUIDList(store_.Root(), domain, user, folder);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<maildir::UIDList> list = std::move(*made);
  lists_[*path] = list;
  return list;
}

}  // namespace imap
