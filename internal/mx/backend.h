// The MX back end: the state every MX connection shares. It knows the hosted
// domains and mailboxes (the daemon's shared directory, read on every
// lookup, so a reload applies at once), limits how often one client
// address may open a session, holds the settings of the message checks and
// the optional forwarding pieces, and opens one Session per client.
//
// It is also the directory that group expansion walks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/antispam/scanner.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/forward/forward.h"
#include "internal/maildir/maildir.h"
#include "internal/mx/enqueuer.h"
#include "internal/mx/resolvers.h"
#include "internal/shared/directory.h"
#include "internal/shared/ratelimit.h"
#include "internal/smtpd/backend.h"
#include "internal/srs/srs.h"
#include "internal/store/store.h"

namespace mx {

// The record lives with the store, which writes it.
using InboundAuth = store::InboundAuth;

// What the MX service needs of the database.
class DomainResolver {
 public:
  virtual ~DomainResolver() = default;
  virtual base::Result<store::GroupLookup> GroupMembers(std::string_view domain,
                                                        std::string_view local_part) = 0;
  virtual base::Result<bool> IsLocalDomain(std::string_view domain) = 0;
  // Megabytes; 0 for no quota.
  virtual base::Result<int64_t> QuotaFor(std::string_view local_part, std::string_view domain) = 0;
  virtual base::Result<void> RecordInboundAuth(const InboundAuth& record) = 0;
};

// Sessions per client address allowed within the window.
inline constexpr int kSessionsPerIP = 60;
inline constexpr std::chrono::seconds kSessionWindow{60};


// A mailbox as the database spells it, which is how its directory is named.
struct Mailbox {
  std::string LocalPart;
  std::string Domain;
};

// The settings one session works with, taken once when it starts: a change
// applies to the sessions that start after it.
struct Settings {
  std::string hostname;
  bool dmarcEnforce = false;
  bool dnsblEnable = false;
  std::vector<std::string> dnsblZones;
  CheckResolvers resolvers;
  std::shared_ptr<const antispam::Scanner> scanner;  // null: no content scan
  std::shared_ptr<const srs::Signer> srs;            // null: no forwarding, no relay
  std::shared_ptr<Enqueuer> enqueuer;                // null: nowhere to forward to
  std::stop_token stop;                              // the daemon's shutdown

  // The name in Authentication-Results: the host name, "localhost" while
  // there is none.
  std::string authservID() const { return hostname.empty() ? "localhost" : hostname; }
  // The context of one message check: its time limit and the stop token.
  base::Context checkContext(std::chrono::steady_clock::duration limit) const;
  bool stopping() const { return stop.stop_requested(); }
};

class Backend final : public smtpd::Backend, public forward::Directory {
 public:
  // store may be null: then there are no groups, no quotas and no records.
  // The checks use the system's resolver until SetResolvers says otherwise.
  // Without a directory holder the back end starts one of its own, empty.
  Backend(std::shared_ptr<DomainResolver> store, std::shared_ptr<const maildir::Maildir> maildir,
          std::shared_ptr<shared::DirectoryHolder> directory = nullptr);
  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // --- settings, made before the listener starts ---
  void SetHostname(std::string_view name);
  // A blank url removes the scanner; otherwise rspamd at url answers.
  void SetRspamd(std::string_view url, std::string_view password);
  void SetScanner(std::shared_ptr<const antispam::Scanner> scanner);
  void SetOutbound(std::shared_ptr<Enqueuer> enqueuer);
  void SetSRS(std::shared_ptr<const srs::Signer> signer);
  void SetDMARCEnforce(bool enforce);
  void SetDNSBL(bool enable, std::vector<std::string> zones);
  void SetResolvers(CheckResolvers resolvers);
  // The daemon's shutdown: the message checks end when it fires, each still
  // under its own time limit otherwise.
  void SetStopToken(std::stop_token stop);
  // These two add to the directory, for a back end set up piece by piece.
  void AddDomain(std::string_view name);
  // address is the local part, "@" and the domain, spelled as stored.
  void AddLocalUser(std::string_view address);

  // --- lookups ---
  bool HasDomain(std::string_view name) const;
  bool IsLocalDomain(std::string_view domain) override { return HasDomain(domain); }
  bool HasUser(std::string_view address) override;
  base::Result<std::optional<std::vector<std::string>>> GroupMembers(
      std::string_view domain, std::string_view local_part) override;

  // --- what the pipeline reads ---
  DomainResolver* db() const { return store_.get(); }
  const maildir::Maildir& mailStore() const { return *maildir_; }
  // The settings as they are now, which never change afterwards.
  std::shared_ptr<const Settings> settings() const;

  // Counts a session of the client address against its limit.
  base::Result<void> AllowConnection(const std::string& address);

  // smtpd::Backend
  smtpd::SessionResult<std::unique_ptr<smtpd::Session>> NewSession(
      const smtpd::Connection& conn) override;

 private:
  // What only the sessions read.
  friend class Session;
  // The stored spelling of a local mailbox address matched without regard
  // to case; nothing for an address that is no mailbox here.
  std::optional<Mailbox> mailboxFor(std::string_view address) const;

  const std::shared_ptr<DomainResolver> store_;
  const std::shared_ptr<const maildir::Maildir> maildir_;
  shared::RateLimiter limiter_;

  // Replaces the settings by a copy that change has been applied to.
  template <typename Change>
  void updateSettings(Change change);

  const std::shared_ptr<shared::DirectoryHolder> directory_;

  mutable std::mutex settingsMu_;  // guards the pointer only; a Settings never changes
  std::shared_ptr<const Settings> settings_;
};

// The back end over the directory (its own, empty, when null) with the
// session limiter running.
std::unique_ptr<Backend> NewBackend(std::shared_ptr<DomainResolver> store,
                                    std::shared_ptr<const maildir::Maildir> maildir,
                                    std::shared_ptr<shared::DirectoryHolder> directory = nullptr);

}  // namespace mx
