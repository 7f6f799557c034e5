/*
 * Builds the daemon's TLS identity and keeps it current. resolveWith picks the mode from the
 * config. Static mode loads a certificate pair from files and serves it through a callback that
 * reads leafCert_. ACME mode builds a certificate manager and starts the HTTP listener for
 * challenges and well-known documents, then obtains a certificate for every host before returning.
 * Its handshake callback, getCertificate, asks the manager by SNI and falls back to leafCert_.
 * Reload, check and Monitor later refresh the leaf's logged details (leafNotAfter_, leafIssuer_),
 * the host lists and the expiry metrics, under three separate mutexes.
 */
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>

#include "internal/acme/manager.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/http/server.h"
#include "internal/mailtls/mailtls.h"
#include "internal/metrics/lumend.h"
#include "internal/mailtls/wellknown.h"
#include "internal/net/address.h"
#include "internal/net/listener.h"

namespace mailtls {
namespace {

// How long Close waits for open challenge requests.
constexpr std::chrono::seconds kCloseGrace{5};

// Deleter so the subject-alternative-name stack returned by X509_get_ext_d2i is freed with
// GENERAL_NAMES_free on every return path of dnsNames.
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// Used by describeLeaf when the served certificate cannot be read; the process ends with status 1
// without atexit handlers or static destructors.
[[noreturn]] void fatal(const std::string& line) {
  base::LogLine(line);
  // The log line is written with one unbuffered write; nothing else needs
  // flushing, and running static destructors under live threads would only
  // risk a crash on the way out.
  std::_Exit(1);
}

// Returns only the DNS entries of the subject alternative name extension, in certificate order; IP
// or email entries are skipped, and a certificate without the extension gives an empty list.
std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> names;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!sans) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans.get(), i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    // The string is built from the ASN.1 data pointer and its length, so it does not depend on a
    // terminating NUL.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<size_t>(ASN1_STRING_length(dns)));
  }
  return names;
}

// The issuer's common name, or the whole issuer name (RFC 2253 form) when it
// has none.
std::string issuerText(X509* cert) {
  X509_NAME* issuer = X509_get_issuer_name(cert);
  // Starting from -1 finds the first common-name entry; when the issuer has several, only the
  // first is used.
  int index = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
  if (index >= 0) {
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, index));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    // A failed conversion (negative) or an empty common name falls through to the full issuer
    // name; the UTF-8 buffer is freed on both branches.
    if (length > 0) {
      std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
      OPENSSL_free(utf8);
      return cn;
    }
    OPENSSL_free(utf8);
  }
  // The whole issuer is printed into a memory BIO; BIO_get_mem_data yields a pointer and length
  // with no terminator, so the string is built from both.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), issuer, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::chrono::system_clock::time_point notAfter(X509* cert) {
  tm t{};
  ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t);
  // timegm reads the broken-down time as UTC, matching what ASN1_TIME_to_tm fills in, unlike
  // mktime, which would apply the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  time_t seconds = std::chrono::system_clock::to_time_t(t);
  tm utc{};
  gmtime_r(&seconds, &utc);
  // Whole seconds only; tm_year counts from 1900 and tm_mon from 0, hence the two adjustments.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// What a file looks like from outside: which file it is, its size and its
// change time; empty when it cannot be looked at. A certificate renewed by
// another tool is written anew or renamed into place, so one of these moves.
std::string fileStamp(const std::string& path) {
  // Device and inode change when a file is renamed into place even if size and times happen to
  // match; a file that cannot be stat'ed contributes an empty stamp.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// Only the first element of the chain, the leaf, is parsed; d2i_X509 advances the local pointer
// der, not the vector. Null on an empty chain or a parse failure.
net::X509Ptr parseLeaf(const std::vector<std::string>& chainDER) {
  if (chainDER.empty()) return nullptr;
  const auto* der = reinterpret_cast<const unsigned char*>(chainDER.front().data());
  return net::X509Ptr(d2i_X509(nullptr, &der, static_cast<long>(chainDER.front().size())));
}

// Whole days, rounded toward zero.
long wholeDays(std::chrono::system_clock::duration remaining) {
  // Hours are truncated, then divided: 47 hours gives 1, and -25 hours gives -1, so an expired
  // certificate shows negative days.
  return static_cast<long>(std::chrono::duration_cast<std::chrono::hours>(remaining).count() / 24);
}

}  // namespace

std::string MailHosts::For(std::string_view domain) const {
  // The lookup key is trimmed and lower-cased, so " Example.ORG " finds "example.org"; a domain
  // mapped to an empty host counts as unmapped.
  auto it = by_domain.find(base::ToLower(base::TrimSpace(domain)));
  if (it != by_domain.end() && !it->second.empty()) return it->second;
  return primary;
}

// Only the extras are normalized; the configured name keeps its case. Example: "Mail.A" with
// extras {" mail.a", "MX.b", "mx.b ", ""} gives {"Mail.A", "mx.b"}.
std::vector<std::string> hostList(std::string_view configured,
                                  const std::vector<std::string>& extraHosts) {
  std::vector<std::string> hosts{std::string(configured)};
  std::vector<std::string> seen{base::ToLower(configured)};
  for (const auto& extra : extraHosts) {
    std::string name = base::ToLower(base::TrimSpace(extra));
    if (name.empty() || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    hosts.push_back(name);
  }
  return hosts;
}

bool isPlaceholderHost(std::string_view host) {
  return host.empty() || host == "localhost" || host == config::kDefaultHostname;
}

Provider::Provider() = default;

// Shutting the challenge listener here means dropping the provider also stops it; an explicit
// Close earlier makes this a second call.
Provider::~Provider() { Close(); }

std::string Provider::challengeAddr() const {
  return challengeSrv_ ? challengeSrv_->Addr() : std::string();
}

base::Result<std::unique_ptr<Provider>> resolveStatic(const config::Config& cfg) {
  if (cfg.TLSCertFile.empty() || cfg.TLSKeyFile.empty()) {
    return base::Fail(
        "static TLS needs TOLVEN_MAIL_TLS_CERT and TOLVEN_MAIL_TLS_KEY (or enable "
        "TOLVEN_MAIL_ACME_ENABLE)");
  }
  // Stamps are taken before loading, so a file that changes while it is being read differs at the
  // next reload and is read again.
  const std::string seen = fileStamp(cfg.TLSCertFile) + " " + fileStamp(cfg.TLSKeyFile);
  auto cert = net::Certificate::LoadFiles(cfg.TLSCertFile, cfg.TLSKeyFile);
  if (!cert) return base::Fail(base::Wrapped(cert, "static TLS: load cert/key"));
  auto p = std::make_unique<Provider>();
  // Each handshake takes the certificate served now, so a reload can
  // replace it under running listeners.
  Provider* self = p.get();
  // The callback holds a raw pointer; the provider lives on the heap behind the unique_ptr, so its
  // address survives returning p, and it must outlive every listener using tlsConfig_.
  auto tls = net::TLSServerConfig::New(
      [self](const net::ClientHello&) -> base::Result<std::shared_ptr<const net::Certificate>> {
        return self->staticLeaf();
      });
  if (!tls) return base::Fail(base::Wrapped(tls, "static TLS: load cert/key"));
  p->mode_ = std::string(kModeStatic);
  p->tlsConfig_ = *tls;
  // No lock is needed yet because no listener has this configuration before the provider is
  // returned.
  p->leafCert_ = *cert;
  p->certFile_ = cfg.TLSCertFile;
  p->keyFile_ = cfg.TLSKeyFile;
  p->filesSeen_ = seen;
  // describeLeaf fills the expiry and issuer that check reports; publishExpiries reads leafCert_,
  // so both come after the assignments above.
  p->describeLeaf((*cert)->ChainDER());
  p->publishExpiries();
  return p;
}

base::Result<std::unique_ptr<Provider>> resolveACME(
    const config::Config& cfg, std::vector<std::string> hosts,
    const std::map<std::string, std::string>& hostMap, const acme::ManagerOptions* overrides) {
  for (const auto& host : hosts) {
    if (isPlaceholderHost(host)) {
      return base::Fail(base::Errorf(
          "acme: refusing to issue for placeholder hostname {} — set TOLVEN_MAIL_HOSTNAME to the "
          "public mail name (PTR + MX must match)",
          base::Quote(host)));
    }
  }
  std::string directory =
      cfg.ACMEDirectory.empty() ? std::string(kDefaultACMEDirectory) : cfg.ACMEDirectory;
  if (cfg.ACMECacheDir.empty()) {
    return base::Fail(
        fmt::format("acme: create cache dir {}: empty directory name", cfg.ACMECacheDir));
  }
  if (auto made = base::MakeDirs(cfg.ACMECacheDir, 0700); !made) {
    return base::Fail(
        base::Wrapped(made, fmt::format("acme: create cache dir {}", cfg.ACMECacheDir)));
  }

  acme::ManagerOptions options;
  // Overrides are copied first; the four config-derived fields below then replace whatever the
  // overrides held for them.
  if (overrides) options = *overrides;
  options.DirectoryURL = directory;
  options.Email = cfg.ACMEEmail;
  options.CacheDir = cfg.ACMECacheDir;
  options.Hosts = hosts;
  auto manager = acme::Manager::New(std::move(options));
  if (!manager) return base::Fail(manager.error());

  auto p = std::make_unique<Provider>();
  p->mode_ = std::string(kModeACME);
  p->hosts_ = hosts;
  // hostList always puts the configured name first, so front() exists and is the primary mail
  // host.
  p->mailHosts_ = MailHosts{hosts.front(), hostMap};
  p->wellKnown_ = std::make_shared<WellKnownHosts>(p->hosts_, p->mailHosts_);
  p->manager_ = *manager;
  Provider* self = p.get();
  auto tls = net::TLSServerConfig::New(
      [self](const net::ClientHello& hello) { return self->getCertificate(hello); });
  if (!tls) return base::Fail(tls.error());
  p->tlsConfig_ = *tls;

  std::string addr = net::JoinHostPort(cfg.BindHost, std::to_string(cfg.ACMEHTTPPort));
  auto listener = net::Listener::Listen(addr);
  if (!listener) {
    return base::Fail(base::Errorf(
        "acme: listen {} for HTTP-01 challenges: {} (port 80 must be reachable from the internet)",
        addr, listener.error().Message()));
  }
  // The challenges and the well-known documents are the listener's routes;
  // its limits are the server's defaults: 10 s per read or write and for a
  // whole request, 8 connections per address, 256 in all.
  http::Router routes;
  addWellKnownRoutes(routes, p->wellKnown_);
  // Every path under the challenge prefix goes to the manager's handler; the lambda it is given
  // answers with not found.
  routes.Handle("", std::string(acme::kChallengePathPrefix),
                p->manager_->Handler([](const acme::HTTPRequest&) { return http::NotFound(); }));
  auto srv =
      http::Server::Start(std::move(*listener), std::move(routes), {.Name = "[mailtls] challenge"});
  if (!srv) {
    return base::Fail(base::Errorf(
        "acme: listen {} for HTTP-01 challenges: {} (port 80 must be reachable from the internet)",
        addr, srv.error().Message()));
  }
  // The listener is up before any certificate is requested, because HTTP-01 validation has to
  // reach it while GetCertificate runs.
  p->challengeSrv_ = *srv;

  if (!cfg.TLSCertFile.empty() || !cfg.TLSKeyFile.empty()) {
    base::LogLine(
        "[mailtls] acme is authoritative; static TOLVEN_MAIL_TLS_CERT/KEY files are ignored");
  }
  // Every host must get a certificate at startup; the first failure closes the listener and fails
  // Resolve. Only the first host's certificate becomes leafCert_, the fallback for handshakes
  // whose lookup fails.
  for (size_t i = 0; i < hosts.size(); ++i) {
    auto cert = p->manager_->GetCertificate(base::Context::Background(), hosts[i]);
    if (!cert) {
      p->Close();
      return base::Fail(base::Errorf(
          "acme: obtain certificate for {} via {}: {} (check DNS A record and that port 80 "
          "reaches this host)",
          hosts[i], directory, cert.error().Message()));
    }
    if (i == 0) {
      {
        std::lock_guard lock(p->mu_);
        p->leafCert_ = *cert;
      }
      p->describeLeaf((*cert)->ChainDER());
    }
  }
  p->publishExpiries();
  base::Logf("[mailtls] acme ready: hosts={} directory={} cache={} challenge={}",
             base::ListText(hosts), directory, cfg.ACMECacheDir, p->challengeAddr());
  return p;
}

base::Result<std::unique_ptr<Provider>> resolveWith(
    const config::Config& cfg, const std::vector<std::string>& extraHosts,
    const std::map<std::string, std::string>& hostMap, const acme::ManagerOptions* overrides) {
  std::vector<std::string> hosts = hostList(cfg.Hostname, extraHosts);
  if (cfg.ACMEEnable) return resolveACME(cfg, std::move(hosts), hostMap, overrides);
  return resolveStatic(cfg);
}

base::Result<std::unique_ptr<Provider>> Resolve(const config::Config& cfg,
                                                const std::vector<std::string>& extraHosts,
                                                const std::map<std::string, std::string>& hostMap) {
  return resolveWith(cfg, extraHosts, hostMap, nullptr);
}

base::Result<std::shared_ptr<const net::Certificate>> Provider::getCertificate(
    const net::ClientHello& hello) {
  // Asked on every handshake; on failure the most recently served leaf stands in, and an error is
  // returned only when there has never been one.
  auto cert = manager_->GetCertificate(base::Context::Background(), hello.server_name);
  if (!cert) {
    std::shared_ptr<const net::Certificate> fallback;
    {
      std::lock_guard lock(mu_);
      fallback = leafCert_;
    }
    if (!fallback) return base::Fail(cert.error());
    base::Logf("[mailtls] GetCertificate for SNI {} failed ({}); serving default leaf",
               base::Quote(hello.server_name), cert.error().Message());
    return fallback;
  }
  bool differs;
  {
    std::lock_guard lock(mu_);
    // True when there was no leaf yet or the leaf DER differs. With SNI alternating between hosts
    // A and B, each switch counts as a change, logs the leaf and republishes metrics, and
    // leafCert_ follows the last one served.
    differs = !(leafCert_ && *cert && leafCert_->ChainDER().front() == (*cert)->ChainDER().front());
    leafCert_ = *cert;
  }
  if (differs) {
    // Runs outside mu_; it takes infoMu_ and can end the process.
    describeLeaf((*cert)->ChainDER());
    publishExpiries();
  }
  return *cert;
}

void Provider::describeLeaf(const std::vector<std::string>& chainDER) {
  if (chainDER.empty()) fatal(fmt::format("[mailtls] {}: empty certificate chain", mode_));
  net::X509Ptr leaf = parseLeaf(chainDER);
  if (!leaf) {
    fatal(fmt::format("[mailtls] {}: parse served leaf: {}", mode_, net::TakeOpenSSLErrors()));
  }
  // Expiry and issuer are stored for check; the SAN list is only logged.
  auto expiry = notAfter(leaf.get());
  std::string issuer = issuerText(leaf.get());
  {
    std::lock_guard lock(infoMu_);
    leafNotAfter_ = expiry;
    leafIssuer_ = issuer;
  }
  base::Logf("[mailtls] {} serving: sans={} issuer={} expires={} ({} days)", mode_,
             base::ListText(dnsNames(leaf.get())), base::Quote(issuer), rfc3339UTC(expiry),
             wholeDays(expiry - std::chrono::system_clock::now()));
}

void Provider::check() {
  std::chrono::system_clock::time_point expiry;
  std::string issuer;
  {
    std::lock_guard lock(infoMu_);
    expiry = leafNotAfter_;
    issuer = leafIssuer_;
  }
  // Days come from the stored leaf details, so this reports the leaf as last described, before any
  // renewal below.
  long days = wholeDays(expiry - std::chrono::system_clock::now());
  if (manager_) {
    for (const auto& host : hosts()) {
      // One GetCertificate per host lets the manager renew; the first failure logs and ends the
      // check without the metrics or the expiry line.
      auto cert = manager_->GetCertificate(base::Context::Background(), host);
      if (!cert) {
        base::Logf(
            "[mailtls] WARNING: acme leaf check for {} failed ({}); the certificate manager "
            "retries on every handshake",
            host, cert.error().Message());
        return;
      }
    }
  }
  publishExpiries();
  base::Logf("[mailtls] {} leaf: issuer={} expires in {} days", mode_, base::Quote(issuer), days);
  // Warns at 20 days or fewer, including negative days after expiry; 21 days stays silent. ACME
  // mode never warns here.
  if (mode_ == kModeStatic && days <= 20) {
    base::Logf(
        "[mailtls] WARNING: static certificate expires in {} days and NOTHING renews it — switch "
        "to ACME or replace the files",
        days);
  }
}

std::string Provider::mailHostFor(std::string_view domain) const { return mailHosts().For(domain); }

std::vector<std::string> Provider::hosts() const {
  std::lock_guard lock(hostsMu_);
  return hosts_;
}

std::string Provider::host() const {
  std::lock_guard lock(hostsMu_);
  return mailHosts_.primary;
}

MailHosts Provider::mailHosts() const {
  std::lock_guard lock(hostsMu_);
  return mailHosts_;
}

std::shared_ptr<const net::Certificate> Provider::staticLeaf() const {
  std::lock_guard lock(mu_);
  return leafCert_;
}

void Provider::Reload(const std::vector<std::string>& extraHosts,
                      const std::map<std::string, std::string>& hostMap) {
  // Static mode ignores the host arguments; host changes apply only when a manager exists.
  if (mode_ == kModeStatic) {
    reloadFiles();
  } else if (manager_) {
    reloadHosts(extraHosts, hostMap);
  }
}

void Provider::reloadFiles() {
  const std::string seen = fileStamp(certFile_) + " " + fileStamp(keyFile_);
  // Unchanged stamps mean nothing is read. Two missing files keep producing the same stamp, so
  // their refusal is logged only once.
  if (seen == filesSeen_) return;
  // Remembered whether the pair loads or not: a broken pair is reported
  // once, not at every reload until someone mends it.
  filesSeen_ = seen;
  auto cert = net::Certificate::LoadFiles(certFile_, keyFile_);
  if (!cert) {
    base::Logf("[mailtls] reload: {} and {} not loaded, still serving the certificate loaded "
               "before: {}",
               certFile_, keyFile_, cert.error().Message());
    return;
  }
  // A pair that loads but whose leaf will not parse is refused here, because describeLeaf would
  // end the process on it.
  if (!parseLeaf((*cert)->ChainDER())) {
    base::Logf("[mailtls] reload: {} not loaded, still serving the certificate loaded before: "
               "parse leaf: {}",
               certFile_, net::TakeOpenSSLErrors());
    return;
  }
  {
    std::lock_guard lock(mu_);
    // An identical chain means the files were only touched: the new stamp is kept but nothing is
    // logged or republished.
    if (leafCert_ && leafCert_->ChainDER() == (*cert)->ChainDER()) return;  // same pair, touched
    leafCert_ = *cert;
  }
  describeLeaf((*cert)->ChainDER());
  publishExpiries();
}

void Provider::reloadHosts(const std::vector<std::string>& extraHosts,
                           const std::map<std::string, std::string>& hostMap) {
  std::vector<std::string> admitted;
  for (const auto& extra : extraHosts) {
    // The placeholder test uses the normalized name; the original goes on to hostList, which
    // normalizes it again.
    if (isPlaceholderHost(base::ToLower(base::TrimSpace(extra)))) {
      base::Logf("[mailtls] reload: no certificate for placeholder host name {}",
                 base::Quote(extra));
      continue;
    }
    admitted.push_back(extra);
  }
  const std::vector<std::string> before = hosts();
  // The primary is carried over from the current list, so a reload never changes it and it stays
  // first.
  std::vector<std::string> next = hostList(before.front(), admitted);
  const MailHosts nextMap{before.front(), hostMap};
  {
    std::lock_guard lock(hostsMu_);
    // Compared under the lock: with the same hosts and domain map, the reload does nothing more.
    if (next == hosts_ && nextMap.by_domain == mailHosts_.by_domain) return;
  }
  // The manager's host set is updated before new names are fetched. Only names absent before are
  // requested, and failures are logged without stopping the reload.
  manager_->SetHosts(next);
  for (const auto& host : next) {
    if (std::find(before.begin(), before.end(), host) != before.end()) continue;
    auto cert = manager_->GetCertificate(base::Context::Background(), host);
    if (!cert) {
      base::Logf("[mailtls] WARNING: acme: no certificate yet for new host {}: {} (tried again "
                 "at the next handshake or reload)",
                 host, cert.error().Message());
    }
  }
  {
    std::lock_guard lock(hostsMu_);
    hosts_ = next;
    mailHosts_ = nextMap;
  }
  // The well-known documents take the new lists only after hosts_ and mailHosts_ are replaced.
  wellKnown_->Set(next, nextMap);
  publishExpiries();
  base::Logf("[mailtls] acme hosts now {}", base::ListText(next));
}

void Provider::publishExpiries() {
  std::map<std::string, std::chrono::system_clock::time_point> byName;
  if (manager_) {
    for (const auto& host : hosts()) {
      // The manager is asked by lower-cased name, but the metric keeps the name as stored; hosts
      // without a certificate yet are left out.
      if (auto notAfter = manager_->NotAfter(base::ToLower(host))) byName[host] = *notAfter;
    }
  } else if (auto leaf = staticLeaf()) {
    if (net::X509Ptr parsed = parseLeaf(leaf->ChainDER())) {
      // In static mode every DNS name on the leaf gets the same expiry.
      for (auto& name : dnsNames(parsed.get())) byName[name] = notAfter(parsed.get());
    }
  }
  metrics::SetCertificateExpiries(std::move(byName));
}

void Provider::Monitor(const base::Context& ctx, std::chrono::nanoseconds interval) {
  std::mutex m;
  std::condition_variable_any wake;
  std::stop_token stop = ctx.StopToken();
  for (;;) {
    // Sleeps until the earlier of one interval from now or the context deadline. The predicate is
    // always false and nothing notifies wake, so only the timeout or the stop token ends the wait.
    auto until = std::min(std::chrono::steady_clock::now() + interval, ctx.Deadline());
    std::unique_lock lock(m);
    wake.wait_until(lock, stop, until, [] { return false; });
    // Checked after every wake, so a stop or deadline returns without running one last check.
    if (ctx.Done()) return;
    lock.unlock();
    check();
  }
}

void Provider::Close() {
  // Static mode has no challenge server, so this does nothing there; in ACME mode it waits up to
  // kCloseGrace for open requests.
  if (challengeSrv_) challengeSrv_->Shutdown(kCloseGrace);
}

}  // namespace mailtls
