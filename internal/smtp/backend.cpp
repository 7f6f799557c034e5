// The submission back end's directory, settings, sending limits and
// session creation.
#include "internal/smtp/backend.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/shared/bcrypt.h"
#include "internal/smtp/session.h"

namespace smtp {
namespace {

constexpr auto kRateWindow = std::chrono::seconds(60);

std::string addressKey(std::string_view address) { return base::ToLower(base::TrimSpace(address)); }

}  // namespace

Backend::Backend(std::shared_ptr<const maildir::Maildir> maildir,
                 std::shared_ptr<shared::AuthGuard> authGuard, BackendOptions options)
    : maildir_(std::move(maildir)),
      authGuard_(std::move(authGuard)),
      options_(std::move(options)) {}

std::unique_ptr<Backend> NewBackend(std::shared_ptr<const maildir::Maildir> maildir,
                                    std::shared_ptr<shared::AuthGuard> authGuard,
                                    BackendOptions options) {
  return std::make_unique<Backend>(std::move(maildir), std::move(authGuard), std::move(options));
}

// --- directory and settings ---

void Backend::Directory::Add(const Account& account) {
  const std::string_view address = base::TrimSpace(account.Address);
  const std::string key = base::ToLower(address);
  accounts.insert_or_assign(key, account.PasswordHash);
  if (account.QuotaMB > 0) {
    quotas.insert_or_assign(key, account.QuotaMB);
  } else {
    quotas.erase(key);
  }
  // A domain name holds no "@", so the last one separates the two parts.
  const size_t at = address.rfind('@');
  Mailbox mailbox;
  mailbox.LocalPart = address.substr(0, at);
  if (at != std::string_view::npos) mailbox.Domain = address.substr(at + 1);
  mailboxes.insert_or_assign(key, std::move(mailbox));
}

void Backend::SetHostname(std::string_view name) {
  std::unique_lock lock(mu_);
  hostname_ = name;
}

void Backend::AddAccount(std::string_view address, std::string_view hash, int64_t quotaMB) {
  Account account{std::string(address), std::string(hash), quotaMB};
  std::unique_lock lock(mu_);
  directory_.Add(account);
}

void Backend::AddDomain(std::string_view name) {
  std::string key = base::ToLower(name);
  std::unique_lock lock(mu_);
  directory_.domains.insert(std::move(key));
}

void Backend::SetDirectory(const std::vector<std::string>& domains,
                           const std::vector<Account>& accounts) {
  // Built outside the lock; only the swap happens under it.
  Directory fresh;
  for (const std::string& domain : domains) fresh.domains.insert(base::ToLower(domain));
  for (const Account& account : accounts) fresh.Add(account);
  std::unique_lock lock(mu_);
  std::swap(directory_, fresh);
  lock.unlock();
  // The old tables are freed here, outside the lock.
}

void Backend::SetOutbound(std::shared_ptr<Enqueuer> queue, std::shared_ptr<DatabaseLookup> db) {
  std::unique_lock lock(mu_);
  outbound_ = std::move(queue);
  db_ = std::move(db);
}

// --- lookups ---

std::string Backend::getHostname() const {
  std::shared_lock lock(mu_);
  return hostname_.empty() ? "localhost" : hostname_;
}

bool Backend::IsLocalDomain(std::string_view name) {
  const std::string key = base::ToLower(name);
  std::shared_lock lock(mu_);
  return directory_.domains.contains(key);
}

bool Backend::HasUser(std::string_view address) {
  const std::string key = addressKey(address);
  std::shared_lock lock(mu_);
  return directory_.accounts.contains(key);
}

base::Result<std::optional<std::vector<std::string>>> Backend::GroupMembers(std::string_view domain,
                                                                            std::string_view name) {
  const std::shared_ptr<DatabaseLookup> lookup = db();
  if (!lookup) return std::nullopt;
  auto found = lookup->GroupMembers(domain, name);
  if (!found) return base::Fail(found.error());
  if (!found->Found) return std::nullopt;
  return std::move(found->Members);
}

std::optional<Mailbox> Backend::mailboxFor(std::string_view address) const {
  const std::string key = addressKey(address);
  std::shared_lock lock(mu_);
  auto found = directory_.mailboxes.find(key);
  if (found == directory_.mailboxes.end()) return std::nullopt;
  return found->second;
}

int64_t Backend::quotaFor(std::string_view address) const {
  const std::string key = addressKey(address);
  std::shared_lock lock(mu_);
  auto found = directory_.quotas.find(key);
  return found == directory_.quotas.end() ? 0 : found->second;
}

std::optional<std::string> Backend::passwordHash(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto found = directory_.accounts.find(name);
  if (found == directory_.accounts.end()) return std::nullopt;
  return found->second;
}

std::shared_ptr<Enqueuer> Backend::outbound() const {
  std::shared_lock lock(mu_);
  return outbound_;
}

std::shared_ptr<DatabaseLookup> Backend::db() const {
  std::shared_lock lock(mu_);
  return db_;
}

bool Backend::comparePassword(std::string_view hash, std::string_view password) const {
  if (options_.comparePassword) return options_.comparePassword(hash, password);
  return shared::ComparePassword(hash, password);
}

// --- sending limits ---

base::Result<void> Backend::CountMessage(const std::string& user) {
  const shared::Clock::time_point now = options_.now();
  const shared::Clock::time_point cutoff = now - kRateWindow;
  {
    std::lock_guard lock(rateMu_);
    std::erase_if(rates_, [&](const auto& entry) {
      return entry.second.empty() || entry.second.back() < cutoff;
    });
    auto& times = rates_[user];
    while (!times.empty() && times.front() <= cutoff) times.pop_front();
    if (times.size() >= static_cast<size_t>(options_.maxPerMin)) {
      return base::Fail(
          fmt::format("rate limit exceeded ({} msg/min per user)", options_.maxPerMin));
    }
    times.push_back(now);
  }
  std::lock_guard lock(globalRateMu_);
  while (!globalRates_.empty() && globalRates_.front() <= cutoff) globalRates_.pop_front();
  if (globalRates_.size() >= static_cast<size_t>(options_.maxGlobalPerMin)) {
    return base::Fail(
        fmt::format("system-wide rate limit exceeded ({} msg/min)", options_.maxGlobalPerMin));
  }
  globalRates_.push_back(now);
  return {};
}

smtpd::SessionResult<std::unique_ptr<smtpd::Session>> Backend::NewSession(
    const smtpd::Connection& conn) {
  return std::make_unique<Session>(*this, smtpd::TraceOf(conn));
}

}  // namespace smtp
