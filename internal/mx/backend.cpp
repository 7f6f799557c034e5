// The MX back end's settings, directory lookups and session admission.
#include "internal/mx/backend.h"

#include <algorithm>
#include <mutex>

#include "internal/antispam/rspamd.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/mx/session.h"
#include "internal/net/address.h"
#include "internal/shared/loginguard.h"

namespace mx {

// A null directory gets a fresh empty holder, so the lookups below can use directory_ without
// checking it for null.
Backend::Backend(std::shared_ptr<DomainResolver> store,
                 std::shared_ptr<const maildir::Maildir> maildir,
                 std::shared_ptr<shared::DirectoryHolder> directory)
    : store_(std::move(store)),
      maildir_(std::move(maildir)),
      limiter_(kSessionsPerIP, kSessionWindow),
      directory_(directory ? std::move(directory) : std::make_shared<shared::DirectoryHolder>()) {
  // Settings start from the platform's DNS resolvers, and every later setter copies this object
  // rather than building a new one.
  auto initial = std::make_shared<Settings>();
  initial->resolvers = PlatformResolvers();
  settings_ = std::move(initial);
  // The limiter's cleanup runs until the destructor calls Stop, so each Backend needs its own
  // matching Stop.
  limiter_.StartCleanup();
}

Backend::~Backend() { limiter_.Stop(); }

std::unique_ptr<Backend> NewBackend(std::shared_ptr<DomainResolver> store,
                                    std::shared_ptr<const maildir::Maildir> maildir,
                                    std::shared_ptr<shared::DirectoryHolder> directory) {
  return std::make_unique<Backend>(std::move(store), std::move(maildir), std::move(directory));
}

// --- settings ---

base::Context Settings::checkContext(std::chrono::steady_clock::duration limit) const {
  // Each check gets a fresh background context that ends at the settings' stop token or after
  // limit, whichever comes first.
  return base::Context::Background().WithStopToken(stop).WithTimeout(limit);
}

// Copy-on-write: the current Settings is copied, changed and swapped in under the lock. A reader
// that already holds a snapshot from settings() never sees it change partway through.
template <typename Change>
void Backend::updateSettings(Change change) {
  std::lock_guard lock(settingsMu_);
  auto fresh = std::make_shared<Settings>(*settings_);
  // change runs under settingsMu_, so it must not call settings() or any setter, or it would lock
  // the mutex twice.
  change(*fresh);
  settings_ = std::move(fresh);
}

std::shared_ptr<const Settings> Backend::settings() const {
  std::lock_guard lock(settingsMu_);
  return settings_;
}

void Backend::SetHostname(std::string_view name) {
  updateSettings([name](Settings& s) { s.hostname = name; });
}

void Backend::SetRspamd(std::string_view url, std::string_view password) {
  std::shared_ptr<const antispam::Scanner> scanner;
  // A blank or all-whitespace URL turns scanning off: SetScanner gets null.
  if (!base::TrimSpace(url).empty()) {
    auto rspamd = std::make_shared<antispam::RspamdScanner>();
    rspamd->URL = url;
    rspamd->Password = password;
    scanner = std::move(rspamd);
  }
  SetScanner(std::move(scanner));
}

void Backend::SetScanner(std::shared_ptr<const antispam::Scanner> scanner) {
  // Capturing by reference and moving is sound because change runs before updateSettings returns;
  // the same holds for the setters below.
  updateSettings([&scanner](Settings& s) { s.scanner = std::move(scanner); });
}

void Backend::SetOutbound(std::shared_ptr<Enqueuer> enqueuer) {
  updateSettings([&enqueuer](Settings& s) { s.enqueuer = std::move(enqueuer); });
}

void Backend::SetSRS(std::shared_ptr<const srs::Signer> signer) {
  updateSettings([&signer](Settings& s) { s.srs = std::move(signer); });
}

void Backend::SetDMARCEnforce(bool enforce) {
  updateSettings([enforce](Settings& s) { s.dmarcEnforce = enforce; });
}

void Backend::SetDNSBL(bool enable, std::vector<std::string> zones) {
  updateSettings([enable, &zones](Settings& s) {
    s.dnsblEnable = enable;
    s.dnsblZones = std::move(zones);
  });
}

void Backend::SetResolvers(CheckResolvers resolvers) {
  updateSettings([&resolvers](Settings& s) { s.resolvers = std::move(resolvers); });
}

void Backend::SetStopToken(std::stop_token stop) {
  updateSettings([&stop](Settings& s) { s.stop = std::move(stop); });
}

void Backend::AddDomain(std::string_view name) {
  directory_->Edit([&](shared::Directory& dir) { dir.AddDomain(name); });
}

void Backend::AddLocalUser(std::string_view address) {
  // A mailbox for mail only: it has no password to log in with.
  directory_->Edit([&](shared::Directory& dir) { dir.AddAccount(address, ""); });
}

// --- lookups ---

bool Backend::HasDomain(std::string_view name) const {
  // Each lookup reads the directory snapshot current at the time of the call, so edits made
  // through AddDomain or AddLocalUser show up in later lookups.
  return directory_->Current()->HasDomain(name);
}

bool Backend::HasUser(std::string_view address) {
  return directory_->Current()->FindAccount(address) != nullptr;
}

std::optional<Mailbox> Backend::mailboxFor(std::string_view address) const {
  // Holding the shared_ptr keeps the snapshot alive for as long as the account pointer into it is
  // used.
  const std::shared_ptr<const shared::Directory> dir = directory_->Current();
  const shared::DirectoryAccount* account = dir->FindAccount(address);
  if (!account) return std::nullopt;
  return Mailbox{.LocalPart = account->LocalPart, .Domain = account->Domain};
}

base::Result<std::optional<std::vector<std::string>>> Backend::GroupMembers(
    std::string_view domain, std::string_view local_part) {
  // With no store, every address counts as not a group rather than as a failure.
  if (!store_) return std::nullopt;
  auto lookup = store_->GroupMembers(domain, local_part);
  if (!lookup) return base::Fail(lookup.error());
  // A name that is not a group gives success with no value; only a store failure gives an error.
  if (!lookup->Found) return std::nullopt;
  return std::move(lookup->Members);
}

// --- sessions ---

base::Result<void> Backend::AllowConnection(const std::string& address) {
  // A client address counts as shared::SourceKey has it: an IPv6 host by
  // its /64, which one host commonly holds whole.
  if (!limiter_.Allow(shared::SourceKey(address))) {
    return base::Fail("IP rate limit exceeded (60 conns/min per IP)");
  }
  return {};
}

smtpd::SessionResult<std::unique_ptr<smtpd::Session>> Backend::NewSession(
    const smtpd::Connection& conn) {
  const std::string& remote = conn.RemoteAddr();
  auto split = net::SplitHostPort(remote);
  // When the address cannot be split into host and port, the whole remote address is used as the
  // key.
  const std::string address = split ? split->host : remote;
  if (auto allowed = AllowConnection(address); !allowed) {
    base::Logf("[mx] rate limit hit for {}: {}", address, allowed.error());
    return base::Fail(allowed.error());
  }
  // The session records "tls" when the connection is already TLS, and "opportunistic" otherwise.
  return std::make_unique<Session>(*this, address, conn.Hostname(),
                                   conn.IsTLS() ? "tls" : "opportunistic", conn.ServerName());
}

}  // namespace mx
