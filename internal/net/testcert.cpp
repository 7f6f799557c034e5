/*
 * Makes throw-away certificates with OpenSSL and hands them back as PEM text. NewKey and
 * NewCertificate build an unsigned certificate with its key, serial, validity and common name.
 * Each public maker then sets the issuer, adds extensions through AddExtension, signs with the
 * issuer's key and converts the result with ToPEM. MakeTestTLS chains these steps: it makes a CA,
 * then a leaf signed by it, then a server configuration from the leaf and a client configuration
 * that trusts that CA.
 */
#include "internal/net/testcert.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "internal/base/ip.h"
#include "internal/net/tls.h"

namespace net {
namespace {

// Lets unique_ptr free the memory BIOs that ToPEM writes into.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// On failure the message carries the drained OpenSSL error queue.
base::Result<EvpPkeyPtr> NewKey() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail("generate key: " + TakeOpenSSLErrors());
  return key;
}

// The issuer goes into the context so that extensions such as the authority key identifier can be
// taken from it. On failure nothing is added and the errors stay queued for the caller's
// TakeOpenSSLErrors. The extension is freed here whether or not adding it succeeded.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

base::Result<X509Ptr> NewCertificate(std::string_view common_name, EVP_PKEY* key,
                                     std::chrono::seconds valid_for) {
  X509Ptr cert(X509_new());
  // The value is zero-based, so 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit random serial positive when it is encoded as a DER
  // INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity starts an hour back, so the certificate is already valid on a clock running slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(valid_for.count()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The certificate is left unsigned; each caller sets the issuer and extensions first and signs
  // last.
  if (X509_set_pubkey(cert.get(), key) != 1) {
    return base::Fail("set public key: " + TakeOpenSSLErrors());
  }
  return cert;
}

base::Result<TestCertificate> ToPEM(X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail("write PEM: " + TakeOpenSSLErrors());
  }
  auto text = [](BIO* bio) {
    char* data = nullptr;
    // The memory buffer has no terminating zero, so the string is built from the returned length.
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
  };
  return TestCertificate{text(cert_bio.get()), text(key_bio.get())};
}

// Decides between IP: and DNS: entries in the subject alternative names.
bool IsIP(const std::string& name) { return base::ParseIP(name).has_value(); }

}  // namespace

base::Result<TestCertificate> MakeTestCA(std::string_view common_name) {
  auto key = NewKey();
  if (!key) return base::Fail(key.error());
  auto cert = NewCertificate(common_name, key->get(), std::chrono::hours(24 * 30));
  if (!cert) return base::Fail(cert.error());
  // Self-signed: the issuer is the certificate's own subject, and the certificate also serves as
  // its own issuer for the extensions.
  X509_set_issuer_name(cert->get(), X509_get_subject_name(cert->get()));
  if (!AddExtension(cert->get(), cert->get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert->get(), cert->get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(cert->get(), cert->get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert->get(), key->get(), EVP_sha256()) == 0) {
    return base::Fail("make CA: " + TakeOpenSSLErrors());
  }
  return ToPEM(cert->get(), key->get());
}

base::Result<TestCertificate> MakeTestLeaf(const TestCertificate& ca,
                                           const std::vector<std::string>& names,
                                           std::chrono::seconds valid_for) {
  if (names.empty()) return base::Fail("make leaf: no names");
  // Parses the CA back into a Certificate so that its certificate and key can sign the leaf.
  auto issuer = Certificate::FromPEM(ca.cert_pem, ca.key_pem);
  if (!issuer) return base::Fail(issuer.error().Wrap("make leaf: CA"));
  auto key = NewKey();
  if (!key) return base::Fail(key.error());
  auto cert = NewCertificate(names.front(), key->get(), valid_for);
  if (!cert) return base::Fail(cert.error());
  X509_set_issuer_name(cert->get(), X509_get_subject_name((*issuer)->Leaf()));
  std::string san;
  for (const auto& name : names) {
    if (!san.empty()) san += ",";
    san += fmt::format("{}:{}", IsIP(name) ? "IP" : "DNS", name);
  }
  X509* ca_cert = (*issuer)->Leaf();
  if (!AddExtension(cert->get(), ca_cert, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert->get(), ca_cert, NID_ext_key_usage, "serverAuth,clientAuth") ||
      !AddExtension(cert->get(), ca_cert, NID_subject_alt_name, san) ||
      !AddExtension(cert->get(), ca_cert, NID_authority_key_identifier, "keyid:always") ||
      X509_sign(cert->get(), (*issuer)->Key(), EVP_sha256()) == 0) {
    return base::Fail("make leaf: " + TakeOpenSSLErrors());
  }
  return ToPEM(cert->get(), key->get());
}

base::Result<TestTLS> MakeTestTLS(const std::vector<std::string>& names) {
  auto ca = MakeTestCA("Test CA");
  if (!ca) return base::Fail(ca.error());
  auto leaf = MakeTestLeaf(*ca, names);
  if (!leaf) return base::Fail(leaf.error());
  auto cert = Certificate::FromPEM(leaf->cert_pem, leaf->key_pem);
  if (!cert) return base::Fail(cert.error());
  auto server = TLSServerConfig::New(*cert);
  if (!server) return base::Fail(server.error());
  // The client verifies peers and trusts only the throw-away CA's certificate.
  auto client = TLSClientConfig::New({.verify = true, .root_certificates_pem = ca->cert_pem});
  if (!client) return base::Fail(client.error());
  return TestTLS{*server, *client, ca->cert_pem};
}

}  // namespace net
