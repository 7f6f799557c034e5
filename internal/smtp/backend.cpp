// The submission back end's directory, settings, sending limits and
// session creation.
#include "internal/smtp/backend.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/shared/bcrypt.h"
#include "internal/smtp/session.h"

namespace smtp {
namespace {

// The length of both sliding windows in CountMessage. A time stamp counts only while it is later
// than now minus this.
constexpr auto kRateWindow = std::chrono::seconds(60);

}  // namespace

// Without a holder the back end makes an empty one of its own, so directory_ is never null and
// every lookup below may dereference it.
Backend::Backend(std::shared_ptr<const maildir::Maildir> maildir,
                 std::shared_ptr<shared::AuthGuard> authGuard, BackendOptions options,
                 std::shared_ptr<shared::DirectoryHolder> directory)
    : maildir_(std::move(maildir)),
      authGuard_(std::move(authGuard)),
      options_(std::move(options)),
      directory_(directory ? std::move(directory) : std::make_shared<shared::DirectoryHolder>()) {}

std::unique_ptr<Backend> NewBackend(std::shared_ptr<const maildir::Maildir> maildir,
                                    std::shared_ptr<shared::AuthGuard> authGuard,
                                    BackendOptions options,
                                    std::shared_ptr<shared::DirectoryHolder> directory) {
  return std::make_unique<Backend>(std::move(maildir), std::move(authGuard), std::move(options),
                                   std::move(directory));
}

// --- directory and settings ---

void Backend::SetHostname(std::string_view name) {
  std::unique_lock lock(mu_);
  hostname_ = name;
}

void Backend::AddAccount(std::string_view address, std::string_view hash, int64_t quotaMB) {
  directory_->Edit([&](shared::Directory& dir) { dir.AddAccount(address, hash, quotaMB); });
}

void Backend::AddDomain(std::string_view name) {
  directory_->Edit([&](shared::Directory& dir) { dir.AddDomain(name); });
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
  return directory_->Current()->HasDomain(name);
}

bool Backend::HasUser(std::string_view address) {
  return directory_->Current()->FindAccount(address) != nullptr;
}

base::Result<std::optional<std::vector<std::string>>> Backend::GroupMembers(std::string_view domain,
                                                                            std::string_view name) {
  // The lookup is copied out under the shared lock, so a SetOutbound during the query cannot free
  // it. With no database set yet, no name is a group.
  const std::shared_ptr<DatabaseLookup> lookup = db();
  if (!lookup) return std::nullopt;
  auto found = lookup->GroupMembers(domain, name);
  if (!found) return base::Fail(found.error());
  if (!found->Found) return std::nullopt;
  return std::move(found->Members);
}

std::optional<Mailbox> Backend::mailboxFor(std::string_view address) const {
  // The shared_ptr to the current directory stays held while the raw account pointer is used, so a
  // reload that replaces the directory cannot free the account under it.
  const std::shared_ptr<const shared::Directory> dir = directory_->Current();
  const shared::DirectoryAccount* account = dir->FindAccount(address);
  if (!account) return std::nullopt;
  return Mailbox{.LocalPart = account->LocalPart, .Domain = account->Domain};
}

int64_t Backend::QuotaFor(std::string_view address) const {
  const std::shared_ptr<const shared::Directory> dir = directory_->Current();
  const shared::DirectoryAccount* account = dir->FindAccount(address);
  // A missing account and a quota of zero or less both come out as 0, no quota.
  return account && account->QuotaMB > 0 ? account->QuotaMB : 0;
}

std::optional<std::string> Backend::passwordHash(const std::string& name) const {
  const std::shared_ptr<const shared::Directory> dir = directory_->Current();
  const shared::DirectoryAccount* account = dir->FindAccount(name);
  if (!account) return std::nullopt;
  return account->PasswordHash;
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
  // An injected comparison replaces bcrypt, so a test can record which hashes were compared.
  if (options_.comparePassword) return options_.comparePassword(hash, password);
  return shared::ComparePassword(hash, password);
}

// --- sending limits ---

base::Result<void> Backend::CountMessage(const std::string& user) {
  // One clock reading serves both windows. With maxPerMin 60, a 61st message within the minute
  // finds 60 stamps after the cutoff and is refused. Sixty seconds after the first stamp, that
  // stamp equals the cutoff and drops out.
  const shared::Clock::time_point now = options_.now();
  const shared::Clock::time_point cutoff = now - kRateWindow;
  {
    std::lock_guard lock(rateMu_);
    // Forgets each user whose newest stamp lies outside the window, and any empty list, so the map
    // does not grow with users who stopped sending.
    std::erase_if(rates_, [&](const auto& entry) {
      return entry.second.empty() || entry.second.back() < cutoff;
    });
    auto& times = rates_[user];
    while (!times.empty() && times.front() <= cutoff) times.pop_front();
    // The check comes before the push, so a message refused here is not counted and a list never
    // holds more than maxPerMin stamps.
    if (times.size() >= static_cast<size_t>(options_.maxPerMin)) {
      return base::Fail(
          fmt::format("rate limit exceeded ({} msg/min per user)", options_.maxPerMin));
    }
    // The user's stamp is kept before the global check, so a message the system-wide limit refuses
    // still uses one of the user's slots.
    times.push_back(now);
  }
  // The user lock was released at the closing brace above, so the two mutexes are never held at
  // once.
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
