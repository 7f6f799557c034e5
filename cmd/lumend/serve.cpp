// The daemon: builds every service once from the configuration and the open
// store, starts the listeners, the delivery worker and the directory
// reloader, and runs until SIGINT or SIGTERM. Start-up errors before the
// listeners exist end it with exit code 1; a listener that cannot serve only
// logs why, and the others go on.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/lumend/admin.h"
#include "cmd/lumend/commands.h"
#include "cmd/lumend/directory.h"
#include "cmd/lumend/metrics_endpoint.h"
#include "cmd/lumend/notify.h"
#include "cmd/lumend/signals.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/dane/validator.h"
#include "internal/dkim/keystore.h"
#include "internal/dkim/sign.h"
#include "internal/dns/resolver.h"
#include "internal/imap/backend.h"
#include "internal/imap/server.h"
#include "internal/maildir/maildir.h"
#include "internal/mailtls/mailtls.h"
#include "internal/mtasts/resolver.h"
#include "internal/tlsrpt/results.h"
#include "internal/mx/backend.h"
#include "internal/mx/server.h"
#include "internal/mx/store_resolver.h"
#include "internal/net/admission.h"
#include "internal/net/dial.h"
#include "internal/outbound/constructor.h"
#include "internal/outbound/lookup.h"
#include "internal/outbound/queue.h"
#include "internal/outbound/signer.h"
#include "internal/shared/authguard.h"
#include "internal/shared/directory.h"
#include "internal/smtp/backend.h"
#include "internal/smtp/server.h"
#include "internal/smtp/store_lookup.h"
#include "internal/srs/srs.h"

namespace serve {
namespace {

// The configured source addresses in the form the dialer takes.
net::LocalAddrs outboundSource(const config::Config& cfg) {
  const config::SourceAddrs source = config::OutboundSource(cfg);
  return {.IPv4 = source.IPv4, .IPv6 = source.IPv6};
}

constexpr auto kReloadInterval = std::chrono::seconds(60);
constexpr int kOwnMappingBytes = 256 * 1024;
// The connection limits of the four listeners, with room for the rest.
constexpr uint64_t kDescriptorsWanted =
    mx::kMaxConnections + 2 * smtp::kMaxConnections + imap::kMaxConnections + 1024;
constexpr auto kShutdownGrace = std::chrono::seconds(10);

// "host:port", with an IPv6 host in brackets.
std::string listenAddress(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<std::shared_ptr<const maildir::Maildir>> openMaildir(const config::Config& cfg) {
  if (auto made = base::MakeDirs(cfg.MailDir, 0750); !made) return base::Fail(made.error());
  return std::make_shared<const maildir::Maildir>(cfg.MailDir);
}

// Publishes a directory to every service that reads it (through the one
// holder they share), and makes the mailboxes of its accounts.
class DirectoryTarget {
 public:
  DirectoryTarget(shared::DirectoryHolder& holder, const maildir::Maildir& mail)
      : holder_(holder), mail_(mail) {}

  void Apply(std::shared_ptr<const shared::Directory> dir) {
    holder_.Replace(dir);
    initMailboxes(dir->Accounts());
  }

 private:
  // Making a mailbox waits on the disk for each directory it creates; made
  // side by side, those waits overlap (the first start with many accounts).
  // A mailbox that is already complete costs no wait.
  void initMailboxes(const std::vector<shared::DirectoryAccount>& accounts) const {
    constexpr size_t kThreads = 16;
    std::atomic<size_t> next = 0;
    auto work = [&] {
      for (size_t i = next++; i < accounts.size(); i = next++) {
        const shared::DirectoryAccount& account = accounts[i];
        if (auto made = mail_.Init(account.Domain, account.LocalPart); !made) {
          base::Logf("[lumend] init maildir {}: {}", account.Address, made.error());
        }
      }
    };
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < std::min(kThreads, accounts.size()); ++t) helpers.emplace_back(work);
    work();
  }

  shared::DirectoryHolder& holder_;
  const maildir::Maildir& mail_;
};

// The directory the services were given last, with the count of accounts
// listed when it was read (those without a password hash included).
struct LoadedDirectory {
  std::shared_ptr<const shared::Directory> Dir;
  size_t AccountsListed = 0;
};

// Loads the directory at start. A listing that fails loads what was read
// before it (domains without accounts) and says why. The error of a failed
// domain listing comes back beside it.
LoadedDirectory syncBackends(store::Store& st, DirectoryTarget& target,
                             std::optional<base::Error>& domains_failure) {
  DirectoryRead read = readDirectory(st);
  if (read.Failure) {
    if (!read.Failure->DomainsRead) {
      base::Logf("[lumend] load domains: {}", read.Failure->Error);
      domains_failure = read.Failure->Error;
      return {std::make_shared<const shared::Directory>(), 0};
    }
    base::Logf("[lumend] load accounts: {}", read.Failure->Error);
  }
  auto dir = std::make_shared<const shared::Directory>(std::move(read.Dir));
  target.Apply(dir);
  if (!read.Failure) {
    base::Logf("[lumend] loaded {} domain(s), {} account(s)", dir->Domains().size(),
               read.AccountsListed);
  }
  return {std::move(dir), read.AccountsListed};
}

// Group mail to members outside the hosted domains is forwarded only with
// an SRS secret; without one each such copy is dropped when mail arrives.
// Said once at start, group by group, so the operator need not find it in
// the per-message lines.
void warnUnforwardedGroups(const config::Config& cfg, store::Store& st) {
  if (srsConfigured(cfg)) return;
  auto groups = groupsWithOutsideMembers(st);
  if (!groups) {
    base::Logf("[lumend] list groups: {}", groups.error());
    return;
  }
  for (const GroupOutside& group : *groups) {
    base::Logf(
        "[lumend] WARNING: group {} has outside member(s) {} but no SRS secret is set "
        "(TOLVEN_MAIL_SRS_SECRET): mail to them is dropped",
        group.Address, base::Join(group.Members, ", "));
  }
}

// Re-reads the directory every minute and when asked (SIGHUP), and swaps it
// into the services when it changed. A failed read keeps what they have.
class Reloader {
 public:
  Reloader(store::Store& st, DirectoryTarget& target, LoadedDirectory current)
      : st_(st), target_(target), current_(std::move(current)) {}

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      wake_.wait_for(lock, stop, kReloadInterval, [this] { return asked_; });
      if (stop.stop_requested()) break;
      // Only a reload someone asked for (SIGHUP, systemctl reload) is one
      // the service manager waits on; the periodic re-read is not.
      const bool asked = std::exchange(asked_, false);
      lock.unlock();
      if (asked) NotifyReloading();
      reloadOnce();
      if (asked) NotifyReady(summary());
      lock.lock();
    }
  }

  // One line for the service manager: what the daemon serves now.
  std::string summary() const {
    return fmt::format("serving {} domain(s), {} account(s)", current_.Dir->Domains().size(),
                       current_.AccountsListed);
  }

  void Ask() {
    {
      std::lock_guard lock(mu_);
      asked_ = true;
    }
    wake_.notify_all();
  }

  // Called after every reload with the directory in force, changed or not:
  // what lives outside the database (certificate files) changes on its own.
  // Set before Run starts.
  void AfterEachReload(std::function<void(const shared::Directory&)> then) {
    afterEach_ = std::move(then);
  }

 private:
  void reloadOnce() {
    readAndSwap();
    if (afterEach_) afterEach_(*current_.Dir);
  }

  void readAndSwap() {
    DirectoryRead read = readDirectory(st_);
    if (read.Failure) {
      base::Logf("[lumend] reload failed, keeping the loaded directory: {}: {}",
                 read.Failure->DomainsRead ? "load accounts" : "load domains", read.Failure->Error);
      return;
    }
    if (read.Dir == *current_.Dir && read.AccountsListed == current_.AccountsListed) return;
    auto dir = std::make_shared<const shared::Directory>(std::move(read.Dir));
    target_.Apply(dir);
    base::Logf("[lumend] reloaded {} domain(s), {} account(s)", dir->Domains().size(),
               read.AccountsListed);
    current_ = {std::move(dir), read.AccountsListed};
  }

  store::Store& st_;
  DirectoryTarget& target_;
  LoadedDirectory current_;  // only the Run thread touches it
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool asked_ = false;
  std::function<void(const shared::Directory&)> afterEach_;
};

// Starts one listener: binds its port here, so that every port accepts
// connections by the time the daemon says it is serving, then serves on a
// thread of its own. A port that cannot be bound, or serving that ends in an
// error, is logged with the stopped prefix; the other listeners go on.
template <typename Server, typename ServeFn>
void startListener(std::vector<std::jthread>& tasks, Server& server,
                   std::string_view listening_line, std::string stopped_prefix, ServeFn serve) {
  if (base::Result<void> bound = server.Listen(); !bound) {
    base::Logf("{}{}", stopped_prefix, bound.error());
    return;
  }
  base::LogLine(listening_line);
  tasks.emplace_back(
      [&server, stopped_prefix = std::move(stopped_prefix), serve = std::move(serve)] {
        if (base::Result<void> served = serve(server); !served) {
          base::Logf("{}{}", stopped_prefix, served.error());
        }
      });
}

}  // namespace

int runServe(const config::Config& cfg, store::Store& st) {
  // Before any thread exists, so that every thread inherits the mask.
  SignalWatcher signals;

  // Messages are held whole while they are checked, in buffers of up to
  // 50 MiB. A fixed threshold keeps every such buffer in its own mapping, so
  // it goes back to the system when freed; the default threshold grows with
  // the buffers freed and then leaves them in the heap after a burst.
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);

  // Every connection takes a descriptor; the listeners' limits together
  // need far more than the customary soft limit.
  if (uint64_t files = net::RaiseDescriptorLimit(); files < kDescriptorsWanted) {
    base::Logf("[lumend] WARNING: open files limited to {}; busy listeners may fail to accept",
               files);
  }

  dns::Configure(cfg.DNSMeshServer, cfg.DNSUpstream, base::Split(cfg.DNSMeshSuffixes, ','),
                 config::kDefaultMeshSuffix);

  auto mail = openMaildir(cfg);
  if (!mail) {
    base::Logf("create maildir root: {}", mail.error());
    return 1;
  }

  auto guard = std::make_shared<shared::AuthGuard>(10, std::chrono::minutes(5), 100,
                                                   std::chrono::minutes(1));
  // The directory every service reads; a reload replaces it whole.
  auto directory = std::make_shared<shared::DirectoryHolder>();
  smtp::BackendOptions submission_options;
  submission_options.hideClientIP = cfg.HideClientIP;
  std::unique_ptr<smtp::Backend> submission_backend =
      smtp::NewBackend(*mail, guard, submission_options, directory);
  submission_backend->SetHostname(cfg.Hostname);
  std::unique_ptr<imap::Backend> imap_backend = imap::NewBackend(**mail, directory);
  // APPEND honours the same quota as delivery, read when needed.
  imap_backend->SetQuotas([&st](std::string_view user, std::string_view domain) {
    return st.QuotaFor(user, domain);
  });

  std::unique_ptr<mx::Backend> mx_backend =
      mx::NewBackend(std::make_shared<mx::StoreResolver>(st), *mail, directory);
  mx_backend->SetDMARCEnforce(cfg.DMARCEnforce);
  mx_backend->SetDNSBL(cfg.DNSBLEnable, cfg.DNSBLZones);
  mx_backend->SetHostname(cfg.Hostname);
  mx_backend->SetRspamd(cfg.RspamdURL, cfg.RspamdPassword);
  mx_backend->SetSRS(srs::New(cfg.SRSSecret, cfg.SRSPreviousSecret, 0));

  DirectoryTarget directory_target(*directory, **mail);
  std::optional<base::Error> domains_failure;
  LoadedDirectory loaded = syncBackends(st, directory_target, domains_failure);
  warnUnforwardedGroups(cfg, st);

  auto queue = std::make_shared<outbound::Queue>(st.Handle());
  auto keys = std::make_shared<dkim::KeyStore>(st.Handle());
  dkim::Signer dkim_signer{
      .GetKey = [keys](std::string_view domain) { return keys->GetForDomain(domain); }};
  std::shared_ptr<outbound::Deliverer> deliverer = outbound::NewDeliverer({
      .Queue = queue,
      .LocalHost = cfg.Hostname,
      .LookupMX = outbound::LookupNetMX,
      .DialTimeout = std::chrono::seconds(30),
      .MaxAttempts = 7,
      .DBLookup = std::make_shared<outbound::StoreLookup>(st),
      .Signer = outbound::NewDKIMSigner(dkim_signer),
      .Smarthost = cfg.Smarthost,
      .SmarthostUser = cfg.SmarthostUser,
      .SmarthostPass = cfg.SmarthostPass,
      .Source = outboundSource(cfg),
  });
  if (auto validator = dane::Validator::New({}); validator) {
    deliverer->DANE = std::make_shared<outbound::ValidatorLookup>(*validator);
  } else {
    base::Logf("[outbound] WARNING: no DANE for outbound mail: {}", validator.error());
  }
  deliverer->TLSResults = std::make_shared<tlsrpt::Results>(st.Handle());
  deliverer->MTASTS = [sts = mtasts::NewResolver(st.Handle())](const base::Context& c,
                                                               std::string_view domain) {
    return sts->ForDomain(c, domain);
  };
  submission_backend->SetOutbound(std::make_shared<smtp::EnqueuerOver<outbound::Queue>>(queue),
                                  std::make_shared<smtp::StoreLookup>(st));
  mx_backend->SetOutbound(std::make_shared<mx::EnqueuerOver<outbound::Queue>>(queue));

  std::stop_source shutdown;
  mx_backend->SetStopToken(shutdown.get_token());
  const std::shared_ptr<const shared::Directory> start_directory = loaded.Dir;
  Reloader reloader(st, directory_target, std::move(loaded));
  signals.Start([&shutdown] { shutdown.request_stop(); }, [&reloader] { reloader.Ask(); });
  // Ends signal handling before what its callbacks use goes away.
  struct SignalRelease {
    SignalWatcher& signals;
    ~SignalRelease() { signals.Release(); }
  } signal_release{signals};
  const base::Context ctx = base::Context::Background().WithStopToken(shutdown.get_token());

  std::unique_ptr<outbound::Worker> worker = outbound::NewWorker(queue, deliverer);
  std::jthread worker_task([&worker, ctx] { worker->Start(ctx); });
  // Whatever way this function ends, the worker has finished first.
  struct WorkerStop {
    outbound::Worker& worker;
    ~WorkerStop() { worker.Stop(); }
  } worker_stop{*worker};

  // The certificate setup's host list comes from the directory loaded at
  // start.
  shared::MailHostMap host_map;
  if (!domains_failure) {
    host_map = start_directory->MailHosts(cfg.Hostname);
  } else {
    base::Logf("[lumend] host map: list domains: {} (single-host mode)", *domains_failure);
  }

  auto resolved = mailtls::Resolve(cfg, host_map.ExtraNames, host_map.Hosts);
  if (!resolved) {
    base::Logf("tls identity: {}", resolved.error());
    return 1;
  }
  // Every listener uses its configuration, so it goes after them.
  std::unique_ptr<mailtls::Provider> tls = std::move(*resolved);

  std::vector<mx::Option> mx_options;
  if (cfg.MXRequireTLS) mx_options.push_back(mx::WithRequireTLS(true));
  mx_options.push_back(mx::WithTLSConfig(tls->Config()));
  // A client that reached a domain's own mail host by SNI is greeted with it.
  mx_options.push_back(mx::WithServerNames(host_map.ExtraNames));
  const std::string mx_address = listenAddress(cfg.BindHost, cfg.MXPort);
  auto mx_server = mx::NewServer(mx_address, *mx_backend, mx_options);
  if (!mx_server) {
    base::Logf("mx server: {}", mx_server.error());
    return 1;
  }

  const std::string smtp_address = listenAddress(cfg.BindHost, cfg.SMTPPort);
  const std::vector<smtp::Option> smtp_options = {smtp::WithTLSConfig(tls->Config()),
                                                  smtp::WithServerNames(host_map.ExtraNames)};
  auto smtp_server = smtp::NewServer(smtp_address, *submission_backend, smtp_options);
  if (!smtp_server) {
    base::Logf("smtp server: {}", smtp_server.error());
    return 1;
  }
  const std::string smtps_address = listenAddress(cfg.BindHost, cfg.SMTPSPort);
  auto smtps_server = smtp::NewServer(smtps_address, *submission_backend, smtp_options);
  if (!smtps_server) {
    base::Logf("smtps server: {}", smtps_server.error());
    return 1;
  }
  const std::string imap_address = listenAddress(cfg.BindHost, cfg.IMAPPort);
  auto imap_server =
      imap::NewServer(imap_address, *imap_backend, {imap::WithTLSConfig(tls->Config())});
  if (!imap_server) {
    base::Logf("imap server: {}", imap_server.error());
    return 1;
  }

  std::vector<std::jthread> listeners;
  startListener(listeners, **mx_server, fmt::format("[lumend] MX listening on {}", mx_address),
                "[lumend] mx stopped: ", [](mx::Server& s) { return s.Start(); });
  startListener(listeners, **smtp_server,
                fmt::format("[lumend] submission listening on {}", smtp_address),
                "[lumend] smtp stopped: ", [](smtp::Server& s) { return s.Start(); });
  startListener(listeners, **smtps_server,
                fmt::format("[lumend] submission (implicit TLS) listening on {}", smtps_address),
                "[lumend] smtps stopped: ", [](smtp::Server& s) { return s.StartImplicitTLS(); });
  startListener(listeners, **imap_server,
                fmt::format("[lumend] imap listening on {}", imap_address),
                "[lumend] imap stopped: ", [ctx](imap::Server& s) { return s.Serve(ctx); });

  std::shared_ptr<http::Server> metrics_server;
  if (!cfg.MetricsAddr.empty()) {
    auto started = StartMetricsEndpoint(cfg.MetricsAddr, st);
    if (!started) {
      base::Logf("[lumend] metrics stopped: {}", started.error());
    } else {
      metrics_server = *started;
      base::Logf("[lumend] metrics listening on {}", metrics_server->Addr());
    }
  }
  base::Logf("[lumend] serving as {} (db {}, tls {})", cfg.Hostname, cfg.DBPath, tls->Mode());
  NotifyReady(reloader.summary());

  std::jthread monitor_task([&tls, ctx] { tls->Monitor(ctx, std::chrono::hours(24)); });
  // A reload takes up renewed certificate files, and in ACME mode the mail
  // hosts of domains added since start.
  reloader.AfterEachReload([&tls, &cfg](const shared::Directory& dir) {
    const shared::MailHostMap hosts = dir.MailHosts(cfg.Hostname);
    tls->Reload(hosts.ExtraNames, hosts.Hosts);
  });
  std::jthread reload_task([&reloader](std::stop_token stop) { reloader.Run(stop); });

  {
    std::mutex mu;
    std::condition_variable_any stopped;
    std::unique_lock lock(mu);
    std::stop_token token = shutdown.get_token();
    stopped.wait(lock, token, [] { return false; });
  }

  base::LogLine("[lumend] shutting down");
  NotifyStopping();
  // Every listener stops at once. A message already being received or
  // stored may finish and be answered within the grace period, so that a
  // stop does not turn a message about to be acknowledged into a retry.
  const auto grace_until = std::chrono::steady_clock::now() + kShutdownGrace;
  (*mx_server)->Drain();
  (*smtp_server)->Drain();
  (*smtps_server)->Drain();
  (*imap_server)->Drain();
  if (auto closed = (*imap_server)->Close(grace_until); !closed) {
    base::Logf("[lumend] imap stopped: {}", closed.error());
  }
  (*mx_server)->Close(grace_until);
  (*smtp_server)->Close(grace_until);
  (*smtps_server)->Close(grace_until);
  for (std::jthread& listener : listeners) listener.join();
  if (metrics_server) metrics_server->Shutdown(std::chrono::seconds(1));
  reload_task.request_stop();
  reload_task.join();
  worker->Stop();
  worker_task.join();
  monitor_task.join();
  tls->Close();
  signals.Release();
  return 0;
}

}  // namespace serve

int RunServeCommand(const config::Config& cfg, store::Store& st, const CommandArgs&) {
  return serve::runServe(cfg, st);
}
