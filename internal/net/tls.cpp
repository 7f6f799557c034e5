#include "internal/net/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace net {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Reads every certificate of a PEM text, in order.
base::Result<std::vector<X509Ptr>> ParseCertificates(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  // The loop ends at the end of the text, which OpenSSL reports as an error.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
  } else if (last != 0) {
    return base::Fail("parse certificate: " + TakeOpenSSLErrors());
  }
  if (certs.empty()) return base::Fail("parse certificate: no certificate found");
  return certs;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return text.str();
}

// Settings both sides share: the version floor and the write behaviour our
// non-blocking loops rely on (a write may complete partly and be retried
// from a moved buffer).
base::Result<SslCtxPtr> NewContext(const SSL_METHOD* method) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return base::Fail("tls: create context: " + TakeOpenSSLErrors());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return base::Fail("tls: set minimum version: " + TakeOpenSSLErrors());
  }
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Renegotiation only costs the server work; nothing here needs it.
  // A peer that closes without close_notify simply ends the stream: SMTP and
  // IMAP frame their own data, so there is no truncation to detect.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

base::Result<SslCtxPtr> NewServerContext() {
  auto ctx = NewContext(TLS_server_method());
  if (!ctx) return ctx;
  static constexpr unsigned char kSessionContext[] = "lumend";
  SSL_CTX_set_session_id_context(ctx->get(), kSessionContext, sizeof kSessionContext - 1);
  return ctx;
}

}  // namespace

std::string CertificateDER(X509* cert) {
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &out);
  return der;
}

std::string TakeOpenSSLErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown error" : text;
}

Certificate::Certificate(X509Ptr leaf, X509StackPtr intermediates, EvpPkeyPtr key)
    : leaf_(std::move(leaf)), intermediates_(std::move(intermediates)), key_(std::move(key)) {
  chain_der_.push_back(CertificateDER(leaf_.get()));
  for (int i = 0; i < sk_X509_num(intermediates_.get()); ++i) {
    chain_der_.push_back(CertificateDER(sk_X509_value(intermediates_.get(), i)));
  }
}

base::Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view chain_pem,
                                                                      std::string_view key_pem) {
  auto certs = ParseCertificates(chain_pem);
  if (!certs) return base::Fail(certs.error());
  BioPtr bio = MemoryBio(key_pem);
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Fail("parse private key: " + TakeOpenSSLErrors());
  X509Ptr leaf = std::move(certs->front());
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("private key does not match the certificate");
  }
  X509StackPtr intermediates(sk_X509_new_null());
  for (size_t i = 1; i < certs->size(); ++i) {
    sk_X509_push(intermediates.get(), (*certs)[i].release());
  }
  return std::make_shared<const Certificate>(std::move(leaf), std::move(intermediates),
                                             std::move(key));
}

base::Result<std::shared_ptr<const Certificate>> Certificate::LoadFiles(
    const std::string& chain_file, const std::string& key_file) {
  auto chain = ReadFile(chain_file);
  if (!chain) return base::Fail(chain.error());
  auto key = ReadFile(key_file);
  if (!key) return base::Fail(key.error());
  return FromPEM(*chain, *key);
}

TLSServerConfig::TLSServerConfig(SslCtxPtr ctx, std::shared_ptr<const Certificate> fixed,
                                 CertificateFunc func)
    : ctx_(std::move(ctx)), fixed_(std::move(fixed)), func_(std::move(func)) {}

base::Result<std::shared_ptr<const TLSServerConfig>> TLSServerConfig::New(
    std::shared_ptr<const Certificate> certificate) {
  if (!certificate) return base::Fail("tls: no certificate");
  auto ctx = NewServerContext();
  if (!ctx) return base::Fail(ctx.error());
  if (SSL_CTX_use_cert_and_key(ctx->get(), certificate->Leaf(), certificate->Key(),
                               certificate->Intermediates(), 1) != 1) {
    return base::Fail("tls: use certificate: " + TakeOpenSSLErrors());
  }
  return std::make_shared<const TLSServerConfig>(std::move(*ctx), std::move(certificate), nullptr);
}

base::Result<std::shared_ptr<const TLSServerConfig>> TLSServerConfig::New(
    CertificateFunc get_certificate) {
  if (!get_certificate) return base::Fail("tls: no certificate function");
  auto ctx = NewServerContext();
  if (!ctx) return base::Fail(ctx.error());
  auto config =
      std::make_shared<TLSServerConfig>(std::move(*ctx), nullptr, std::move(get_certificate));
  SSL_CTX_set_cert_cb(config->ctx_.get(), &TLSServerConfig::OnCertificateNeeded, config.get());
  return config;
}

// Runs inside OpenSSL's handshake; the connection may have left a string in
// the SSL's app data where the reason for a refusal is kept for its error.
int TLSServerConfig::OnCertificateNeeded(SSL* ssl, void* self) {
  const auto* config = static_cast<const TLSServerConfig*>(self);
  auto* reason = static_cast<std::string*>(SSL_get_app_data(ssl));
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  ClientHello hello{name ? name : ""};
  base::Result<std::shared_ptr<const Certificate>> chosen = base::Fail("no certificate");
  try {
    chosen = config->func_(hello);
  } catch (const std::exception& e) {
    chosen = base::Fail(fmt::format("certificate callback failed: {}", e.what()));
  }
  if (!chosen || !*chosen) {
    if (reason) *reason = chosen ? "no certificate" : chosen.error().Message();
    return 0;
  }
  const Certificate& cert = **chosen;
  if (SSL_use_cert_and_key(ssl, cert.Leaf(), cert.Key(), cert.Intermediates(), 1) != 1) {
    if (reason) *reason = "use certificate: " + TakeOpenSSLErrors();
    return 0;
  }
  return 1;
}

base::Result<std::shared_ptr<const TLSClientConfig>> TLSClientConfig::New(
    const TLSClientOptions& options) {
  auto ctx = NewContext(TLS_client_method());
  if (!ctx) return base::Fail(ctx.error());
  // Handshakes that bring TLSA records need it; the others are unchanged.
  if (SSL_CTX_dane_enable(ctx->get()) <= 0) {
    return base::Fail("tls: enable DANE: " + TakeOpenSSLErrors());
  }
  if (options.verify) {
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
    if (options.root_certificates_pem.empty()) {
      if (SSL_CTX_set_default_verify_paths(ctx->get()) != 1) {
        return base::Fail("tls: load system roots: " + TakeOpenSSLErrors());
      }
    } else {
      auto roots = ParseCertificates(options.root_certificates_pem);
      if (!roots) return base::Fail(roots.error().Wrap("tls: roots"));
      X509_STORE* store = SSL_CTX_get_cert_store(ctx->get());
      for (const auto& root : *roots) {
        if (X509_STORE_add_cert(store, root.get()) != 1) {
          return base::Fail("tls: add root: " + TakeOpenSSLErrors());
        }
      }
    }
  } else {
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  }
  return std::make_shared<const TLSClientConfig>(std::move(*ctx), options.verify);
}

namespace {

// Enough for every peer a busy server talks to; beyond it, a name is dropped.
constexpr size_t kMaxSessions = 4096;

}  // namespace

TLSClientConfig::TLSClientConfig(SslCtxPtr ctx, bool verify)
    : ctx_(std::move(ctx)), verify_(verify) {
  // OpenSSL's own client cache is never looked up; the sessions come here.
  SSL_CTX_set_session_cache_mode(ctx_.get(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_set_app_data(ctx_.get(), this);
  SSL_CTX_sess_set_new_cb(ctx_.get(), OnNewSession);
}

// Runs inside OpenSSL when a server hands out a session (with TLS 1.3,
// after the handshake, on a later read). Returns 1 when it keeps the
// reference it was given.
int TLSClientConfig::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* self =
      static_cast<const TLSClientConfig*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (self == nullptr || name == nullptr || *name == '\0' || !SSL_SESSION_is_resumable(session)) {
    return 0;
  }
  // A session from a handshake that let an unverified certificate pass
  // would hand that certificate to a later handshake that must verify it;
  // one verified by a TLSA record would skip the records of the next.
  if (self->verify_ && SSL_get_verify_result(ssl) != X509_V_OK) return 0;
  if (SSL_get0_dane_authority(ssl, nullptr, nullptr) >= 0) return 0;
  std::lock_guard lock(self->sessions_mu_);
  auto found = self->sessions_.find(std::string_view(name));
  if (found != self->sessions_.end()) {
    found->second.reset(session);
    return 1;
  }
  if (self->sessions_.size() >= kMaxSessions) self->sessions_.erase(self->sessions_.begin());
  self->sessions_.emplace(name, SslSessionPtr(session));
  return 1;
}

SslSessionPtr TLSClientConfig::Session(std::string_view server_name) const {
  std::lock_guard lock(sessions_mu_);
  auto found = sessions_.find(server_name);
  if (found == sessions_.end()) return nullptr;
  SSL_SESSION* session = found->second.get();
  if (SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <= std::time(nullptr)) {
    sessions_.erase(found);
    return nullptr;
  }
  SSL_SESSION_up_ref(session);
  return SslSessionPtr(session);
}

base::Result<std::shared_ptr<const TLSClientConfig>> TLSClientConfig::System() {
  static const auto config = New(TLSClientOptions{});
  return config;
}

base::Result<std::shared_ptr<const TLSClientConfig>> TLSClientConfig::Insecure() {
  static const auto config = New(TLSClientOptions{.verify = false, .root_certificates_pem = {}});
  return config;
}

}  // namespace net
