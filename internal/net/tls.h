// TLS building blocks over OpenSSL 3: a certificate chain with its key, the
// server configuration (one fixed certificate, or a callback that picks one
// per handshake from the server name the client asked for) and the client
// configuration (with or without verification, keeping the sessions
// servers hand out so that the next handshake with the same name can resume
// one). TLS 1.2 is the lowest version either side speaks.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace net {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
struct SslSessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

// The DER encoding of a certificate.
std::string CertificateDER(X509* cert);

// Takes every error OpenSSL queued on this thread and joins their texts with
// "; ". Returns "unknown error" when the queue was empty.
std::string TakeOpenSSLErrors();

// A leaf certificate, the intermediates that follow it, and the private key
// that matches the leaf. Immutable once built, so one instance can serve any
// number of handshakes at once.
class Certificate {
 public:
  // Parses a PEM chain (leaf first) and a PEM private key; fails when either
  // does not parse or the key does not belong to the leaf.
  static base::Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view chain_pem,
                                                                  std::string_view key_pem);
  // Reads the two PEM files, then as FromPEM.
  static base::Result<std::shared_ptr<const Certificate>> LoadFiles(const std::string& chain_file,
                                                                    const std::string& key_file);

  X509* Leaf() const { return leaf_.get(); }
  STACK_OF(X509) * Intermediates() const { return intermediates_.get(); }
  EVP_PKEY* Key() const { return key_.get(); }
  // The DER bytes of the leaf, then of each intermediate.
  const std::vector<std::string>& ChainDER() const { return chain_der_; }

  Certificate(X509Ptr leaf, X509StackPtr intermediates, EvpPkeyPtr key);

 private:
  X509Ptr leaf_;
  X509StackPtr intermediates_;
  EvpPkeyPtr key_;
  std::vector<std::string> chain_der_;
};

// What the certificate callback learns of a handshake.
struct ClientHello {
  std::string server_name;  // the SNI name, empty when the client sent none
};

// Picks the certificate for one handshake; an error fails the handshake.
using CertificateFunc =
    std::function<base::Result<std::shared_ptr<const Certificate>>(const ClientHello&)>;

class TLSServerConfig {
 public:
  // Always serves the given certificate.
  static base::Result<std::shared_ptr<const TLSServerConfig>> New(
      std::shared_ptr<const Certificate> certificate);
  // Asks the function on every handshake. It runs on the connection's own
  // thread and may block (it is under the handshake's deadline).
  static base::Result<std::shared_ptr<const TLSServerConfig>> New(CertificateFunc get_certificate);

  SSL_CTX* Context() const { return ctx_.get(); }

  TLSServerConfig(SslCtxPtr ctx, std::shared_ptr<const Certificate> fixed, CertificateFunc func);
  TLSServerConfig(const TLSServerConfig&) = delete;
  TLSServerConfig& operator=(const TLSServerConfig&) = delete;

 private:
  static int OnCertificateNeeded(SSL* ssl, void* self);

  SslCtxPtr ctx_;
  std::shared_ptr<const Certificate> fixed_;
  CertificateFunc func_;
};

struct TLSClientOptions {
  // Verify the server's chain and that it names the server; off accepts any
  // certificate (opportunistic encryption).
  bool verify = true;
  // Trust anchors in PEM; empty means the system's store.
  std::string root_certificates_pem;
};

class TLSClientConfig {
 public:
  static base::Result<std::shared_ptr<const TLSClientConfig>> New(const TLSClientOptions& options);
  // Verifying against the system's trust store; built once and shared.
  static base::Result<std::shared_ptr<const TLSClientConfig>> System();
  // Accepting any certificate; built once and shared.
  static base::Result<std::shared_ptr<const TLSClientConfig>> Insecure();

  bool Verify() const { return verify_; }
  SSL_CTX* Context() const { return ctx_.get(); }

  // The newest session a server with this name (sent as SNI) handed out
  // under this configuration, while it is valid; null when there is none.
  // A resumed handshake spares both sides the certificate and its
  // signature; the session was verified for the same name when it was made
  // (a handshake that did not enforce verification keeps its session only
  // when the certificate verified all the same).
  // It is offered until a newer one replaces it, as servers that take a
  // session only once simply fall back to a full handshake.
  SslSessionPtr Session(std::string_view server_name) const;

  TLSClientConfig(SslCtxPtr ctx, bool verify);
  TLSClientConfig(const TLSClientConfig&) = delete;
  TLSClientConfig& operator=(const TLSClientConfig&) = delete;

 private:
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);

  SslCtxPtr ctx_;
  bool verify_;
  mutable std::mutex sessions_mu_;
  mutable std::map<std::string, SslSessionPtr, std::less<>> sessions_;  // by server name
};

// One TLSA record (RFC 6698): certificate usage, selector, matching type
// and the association data (raw bytes).
struct TLSARecord {
  uint8_t usage = 0;
  uint8_t selector = 0;
  uint8_t matching = 0;
  std::string data{};
  bool operator==(const TLSARecord&) const = default;
};

// How one client handshake treats the server's certificate.
struct PeerCheck {
  // Fail the handshake when the chain or the server name does not verify.
  // Off, a verifying configuration still checks both and reports the
  // outcome in TLSState (opportunistic encryption that logs what it got).
  bool enforce = true;
  // DANE (RFC 7672): the server is authenticated by these records instead
  // of the trust store. Only DANE-TA(2) and DANE-EE(3) are used (the PKIX
  // usages are no use for SMTP); DANE-EE skips the name check, DANE-TA
  // checks the server name. Such a handshake never resumes a session and
  // leaves none for a later handshake to resume.
  std::vector<TLSARecord> tlsa{};
};

// What a finished handshake agreed on.
struct TLSState {
  std::string version;      // "TLSv1.2", "TLSv1.3"
  std::string cipher;       // the OpenSSL cipher name
  std::string server_name;  // the SNI name: asked for (server side) or sent (client side)
  std::vector<std::string> peer_certificates;  // DER, the peer's leaf first
  bool resumed = false;                        // an earlier session was resumed
  // Client side: the server's chain verified for the server name under a
  // verifying configuration; when not, why (OpenSSL's words).
  bool verified = false;
  std::string verify_error;
  // Verified by a TLSA record rather than by the trust store.
  bool dane = false;
};

}  // namespace net
