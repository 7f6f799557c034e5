/*
 * Supplies a TLS certificate per server name from an ACME CA, with an in-memory table and a
 * directory cache in front of it. GetCertificate checks the host list, then memory, then the cache
 * files, and only then calls obtain. obtain sets up the Client and account once, issues with a
 * fresh key, and writes the key and chain to the cache. The State object is shared by pointer and
 * holds the certificates, the per-name locks and the open HTTP-01 tokens. obtain's responder
 * writes tokens there and the Handler closure reads them, so the plain-HTTP server can answer the
 * CA while issuance runs.
 */
#include "internal/acme/manager.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "internal/acme/cache.h"
#include "internal/acme/client.h"
#include "internal/acme/jws.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace acme {
namespace {

// One account key file for the whole cache, shared by all names.
constexpr std::string_view kAccountKeyFile = "acme_account.key";
// After a failed renewal, a still-valid certificate is served this long
// before the next attempt, so handshakes do not queue behind a CA that is
// down.
constexpr std::chrono::minutes kRenewRetry{10};

struct X509ReqFree {
  void operator()(X509_REQ* req) const { X509_REQ_free(req); }
};

// Names reach these already lowercased, so the file names do not depend on the case a client used.
std::string keyFile(const std::string& name) { return name + ".key"; }
std::string chainFile(const std::string& name) { return name + ".crt"; }

// timegm reads the broken-down time as UTC, matching the certificate's time.
std::chrono::system_clock::time_point notAfter(X509* cert) {
  tm t{};
  ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t);
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

// A DER certificate request for one name, with CN and a subjectAltName DNS entry, signed with the
// certificate's own key using SHA-256.
base::Result<std::string> makeCSR(EVP_PKEY* key, const std::string& name) {
  std::unique_ptr<X509_REQ, X509ReqFree> req(X509_REQ_new());
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  if (ext) sk_X509_EXTENSION_push(exts, ext);
  // The && chain stops at the first failed step. The extension stack is freed on both paths, after
  // X509_REQ_add_extensions has encoded it into the request.
  bool ok = ext && X509_REQ_add_extensions(req.get(), exts) == 1 &&
            X509_REQ_set_pubkey(req.get(), key) == 1 &&
            X509_REQ_sign(req.get(), key, EVP_sha256()) > 0;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok) return base::Fail("acme: make CSR: " + net::TakeOpenSSLErrors());
  // The first i2d call with a null pointer only measures the length; the second writes the bytes
  // and advances out.
  int length = i2d_X509_REQ(req.get(), nullptr);
  std::string der(static_cast<size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &out);
  return der;
}

}  // namespace

// Reached through a shared_ptr so the challenge handler can keep it alive on its own.
struct Manager::State {
  std::mutex mu;  // guards everything below
  struct Entry {
    std::shared_ptr<const net::Certificate> cert;
    std::chrono::system_clock::time_point notAfter;
    // Defaults to the epoch, so a new entry allows an immediate renewal attempt.
    std::chrono::system_clock::time_point nextTry;  // after a failed renewal
  };
  std::map<std::string, Entry> certs;
  // One lock per name, held through a cache read or an issuance, so callers
  // asking for one name at once share the work.
  std::map<std::string, std::shared_ptr<std::mutex>> issuing;
  std::map<std::string, std::string> tokens;  // open HTTP-01 token -> key authorization
  std::unique_ptr<Client> client;             // made on first issuance
  bool registered = false;
};

Manager::Manager(ManagerOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {}

Manager::~Manager() = default;

base::Result<std::shared_ptr<Manager>> Manager::New(ManagerOptions options) {
  if (options.DirectoryURL.empty()) return base::Fail("acme: no directory URL");
  if (options.CacheDir.empty()) return base::Fail("acme: cache dir: empty directory name");
  // 0700 keeps the cached private keys readable by the owner only.
  if (auto ok = base::MakeDirs(options.CacheDir, 0700); !ok) {
    return base::Fail(ok.error().Wrap("acme: cache dir"));
  }
  // Hosts are lowercased because Admits compares exactly against GetCertificate's lowercased name.
  for (auto& host : options.Hosts) host = base::ToLower(host);
  return std::make_shared<Manager>(std::move(options));
}

std::chrono::system_clock::time_point Manager::now() const {
  return options_.Now ? options_.Now() : std::chrono::system_clock::now();
}

void Manager::SetHosts(std::vector<std::string> hosts) {
  for (auto& host : hosts) host = base::ToLower(host);
  std::lock_guard lock(hostsMu_);
  options_.Hosts = std::move(hosts);
}

bool Manager::Admits(std::string_view name) const {
  std::lock_guard lock(hostsMu_);
  // Exact match only; a wildcard entry matches nothing but itself.
  return std::find(options_.Hosts.begin(), options_.Hosts.end(), name) != options_.Hosts.end();
}

std::optional<std::chrono::system_clock::time_point> Manager::NotAfter(
    std::string_view name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->certs.find(std::string(name));
  if (it == state_->certs.end()) return std::nullopt;
  return it->second.notAfter;
}

base::Result<std::shared_ptr<const net::Certificate>> Manager::GetCertificate(
    const base::Context& ctx, std::string_view serverName) {
  std::string name = base::ToLower(base::TrimSpace(serverName));
  if (name.empty()) return base::Fail("acme: missing server name");
  if (!Admits(name)) {
    return base::Fail(
        base::Errorf("acme: host {} not configured in the host policy", base::Quote(name)));
  }
  // Fresh means more than RenewBefore is left. For example, with RenewBefore at 30 days and
  // notAfter 20 days away, the entry is not fresh but still valid, so it is served while a renewal
  // is tried.
  auto fresh = [&](const State::Entry& e) { return now() + options_.RenewBefore < e.notAfter; };
  std::shared_ptr<std::mutex> nameLock;
  std::shared_ptr<const net::Certificate> stillValid;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->certs.find(name);
    if (it != state_->certs.end()) {
      if (fresh(it->second)) return it->second.cert;
      if (now() < it->second.notAfter) stillValid = it->second.cert;
    }
    // Lock entries are never removed. The caller copies the shared pointer so the mutex outlives
    // the state lock.
    auto& slot = state_->issuing[name];
    if (!slot) slot = std::make_shared<std::mutex>();
    nameLock = slot;
  }
  // While one caller renews, the others (handshakes, mostly) go on with the
  // certificate that is still valid instead of queueing behind the CA.
  std::unique_lock issuing(*nameLock, std::defer_lock);
  // With a still-valid certificate, a caller that cannot take the name lock returns at once.
  // Without one, every caller waits, and those after the first find the fresh entry below.
  if (stillValid) {
    if (!issuing.try_lock()) return stillValid;
  } else {
    issuing.lock();
  }
  // Read again under the name lock, since the previous holder may have just stored a new
  // certificate.
  std::optional<State::Entry> current;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->certs.find(name);
    if (it != state_->certs.end()) current = it->second;
  }
  if (current && fresh(*current)) return current->cert;  // another caller just did the work

  DirCache cache(options_.CacheDir);
  // The disk cache is read only when memory has nothing for the name. The key and chain must parse
  // together and the leaf must match the name; otherwise issuance follows.
  if (!current) {
    auto chain = cache.Get(chainFile(name));
    auto key = cache.Get(keyFile(name));
    if (chain && key) {
      auto cert = net::Certificate::FromPEM(*chain, *key);
      if (cert && X509_check_host((*cert)->Leaf(), name.data(), name.size(), 0, nullptr) == 1) {
        current = State::Entry{*cert, notAfter((*cert)->Leaf()), {}};
        std::lock_guard lock(state_->mu);
        state_->certs[name] = *current;
        if (fresh(*current)) return current->cert;
      }
    }
  }
  bool valid = current && now() < current->notAfter;
  // Inside the kRenewRetry window after a failed renewal, a valid certificate is served without
  // contacting the CA.
  if (valid && now() < current->nextTry) return current->cert;

  // IssueTimeout bounds the whole issuance, including every poll.
  auto issued = obtain(ctx.WithTimeout(options_.IssueTimeout), name);
  if (!issued) {
    if (!valid) return base::Fail(issued.error());
    base::Logf("[acme] renewing the certificate for {} failed ({}); the current one stays in use",
               name, issued.error().Message());
    std::lock_guard lock(state_->mu);
    // The entry exists here: a valid current was either read from certs or stored there from the
    // cache.
    state_->certs[name].nextTry = now() + kRenewRetry;
    return current->cert;
  }
  return issued;
}

base::Result<std::shared_ptr<const net::Certificate>> Manager::obtain(const base::Context& ctx,
                                                                      const std::string& name) {
  DirCache cache(options_.CacheDir);
  Client* client = nullptr;
  {
    std::lock_guard lock(state_->mu);
    client = state_->client.get();
  }
  if (!client) {
    // The account key is made once and kept: the CA knows the account by it.
    base::Result<AccountKey> key = base::Fail("");
    // A cache read error other than not-found stops issuance instead of generating a key. A new
    // key would register a new account.
    if (auto pem = cache.Get(kAccountKeyFile); pem) {
      key = AccountKey::FromPEM(*pem);
    } else if (pem.error().Is(base::ErrorKind::kNotFound)) {
      key = AccountKey::Generate();
      if (key) {
        auto text = key->PEM();
        if (!text) return base::Fail(text.error());
        if (auto ok = cache.Put(kAccountKeyFile, *text); !ok) return base::Fail(ok.error());
      }
    } else {
      return base::Fail(pem.error());
    }
    if (!key) return base::Fail(key.error());
    std::lock_guard lock(state_->mu);
    // Two callers may build a key at once; only the first to reach this lock installs its Client.
    if (!state_->client) {
      state_->client = std::make_unique<Client>(options_.DirectoryURL,
                                                http::Client(TransportOptions(options_.RootCAsPEM)),
                                                std::move(*key));
    }
    client = state_->client.get();
  }
  bool registered;
  {
    std::lock_guard lock(state_->mu);
    registered = state_->registered;
  }
  // Register finds the existing account for the key, so two callers that both register end up with
  // the same account.
  if (!registered) {
    if (auto ok = client->Register(ctx, options_.Email); !ok) return base::Fail(ok.error());
    std::lock_guard lock(state_->mu);
    state_->registered = true;
  }

  // Each issuance gets its own certificate key, separate from the account key.
  auto certKey = GenerateP256();
  if (!certKey) return base::Fail(certKey.error());
  auto csr = makeCSR(certKey->get(), name);
  if (!csr) return base::Fail(csr.error());
  // Weak references keep the Client's responder from holding State alive. Once the Manager's State
  // is gone, Publish and Withdraw do nothing.
  std::weak_ptr<State> weak = state_;
  ChallengeResponder responder{[weak](const std::string& token, const std::string& keyAuth) {
                                 if (auto s = weak.lock()) {
                                   std::lock_guard lock(s->mu);
                                   s->tokens[token] = keyAuth;
                                 }
                               },
                               [weak](const std::string& token) {
                                 if (auto s = weak.lock()) {
                                   std::lock_guard lock(s->mu);
                                   s->tokens.erase(token);
                                 }
                               }};
  auto chain = client->Issue(ctx, name, *csr, responder);
  if (!chain) return base::Fail(chain.error());
  auto keyPEM = PrivateKeyPEM(certKey->get());
  if (!keyPEM) return base::Fail(keyPEM.error());
  // The chain is checked against the new key and the name before anything is cached or served.
  auto cert = net::Certificate::FromPEM(*chain, *keyPEM);
  if (!cert) return base::Fail(cert.error().Wrap("acme: issued certificate"));
  if (X509_check_host((*cert)->Leaf(), name.data(), name.size(), 0, nullptr) != 1) {
    return base::Fail(base::Errorf("acme: issued certificate does not name {}", name));
  }
  // Key before chain: a crash in between leaves a pair that does not match,
  // which reads as no certificate, never as a wrong one.
  if (auto ok = cache.Put(keyFile(name), *keyPEM); !ok) return base::Fail(ok.error());
  if (auto ok = cache.Put(chainFile(name), *chain); !ok) return base::Fail(ok.error());
  std::lock_guard lock(state_->mu);
  // nextTry is reset, so a later failed renewal starts a fresh kRenewRetry window.
  state_->certs[name] = State::Entry{*cert, notAfter((*cert)->Leaf()), {}};
  return *cert;
}

HTTPHandler Manager::Handler(HTTPHandler fallback) const {
  std::shared_ptr<State> state = state_;
  // The rest of the path after the prefix is the token. A known token gets its key authorization
  // with status 200; anything else under the prefix gets 404.
  return [state, fallback = std::move(fallback)](const HTTPRequest& req) -> HTTPResponse {
    if (!req.Path.starts_with(kChallengePathPrefix)) return fallback(req);
    std::string token = req.Path.substr(kChallengePathPrefix.size());
    std::lock_guard lock(state->mu);
    auto it = state->tokens.find(token);
    if (it == state->tokens.end()) {
      return HTTPResponse{404, "text/plain; charset=utf-8", "acme: unknown challenge token\n"};
    }
    return HTTPResponse{200, "text/plain", it->second};
  };
}

}  // namespace acme
