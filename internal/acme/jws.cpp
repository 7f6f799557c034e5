/*
 * Builds the account key's public description and signs ACME requests with it. An AccountKey comes
 * either from a new P-256 key or from a PEM that must hold one. In both cases describe() then
 * derives the JWK text from the public point's coordinates, and the thumbprint from that text, so
 * both are fixed once construction succeeds. Sign puts the protected header and payload into the
 * flattened JWS JSON, turning OpenSSL's DER signature into the fixed 64-byte form ES256 uses.
 */
#include "internal/acme/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"

namespace acme {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

// Reads one public-point coordinate and left-pads it to 32 big-endian bytes, the P-256 field size.
// A coordinate that happens to be 31 bytes gets one zero byte in front. BN_bn2binpad returns -1
// when the number needs more than 32 bytes.
base::Result<std::string> coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    return base::Fail("acme: account key: " + net::TakeOpenSSLErrors());
  }
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  std::string out(32, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), 32) != 32) {
    return base::Fail("acme: account key: coordinate too long");
  }
  return out;
}

// The raw digest bytes, not hex; EVP_Digest reports the length, which is 32 for SHA-256.
std::string sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

base::Result<net::EvpPkeyPtr> GenerateP256() {
  net::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail("acme: generate key: " + net::TakeOpenSSLErrors());
  return key;
}

base::Result<std::string> PrivateKeyPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail("acme: encode key: " + net::TakeOpenSSLErrors());
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string copies it before bio is freed at return.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

base::Result<AccountKey> AccountKey::Generate() {
  auto key = GenerateP256();
  if (!key) return base::Fail(key.error());
  AccountKey account(std::move(*key));
  if (auto ok = account.describe(); !ok) return base::Fail(ok.error());
  return account;
}

base::Result<AccountKey> AccountKey::FromPEM(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  net::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Fail("acme: parse account key: " + net::TakeOpenSSLErrors());
  // OpenSSL names P-256 prime256v1. Any other curve, or a non-EC key such as RSA, is refused here
  // because Sign always declares ES256.
  char group[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &length) != 1 ||
      std::string_view(group) != "prime256v1") {
    return base::Fail("acme: account key is not an ECDSA P-256 key");
  }
  AccountKey account(std::move(key));
  if (auto ok = account.describe(); !ok) return base::Fail(ok.error());
  return account;
}

base::Result<void> AccountKey::describe() {
  auto x = coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return base::Fail(x.error());
  auto y = coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return base::Fail(y.error());
  // Built by hand rather than through the JSON library so the members stay in the order crv, kty,
  // x, y with no whitespace. The thumbprint hash is taken over exactly this text (RFC 7638).
  jwk_ = R"({"crv":"P-256","kty":"EC","x":")" + base::Base64URLEncode(*x) + R"(","y":")" +
         base::Base64URLEncode(*y) + R"("})";
  // 32 hash bytes encode to 43 base64url characters.
  thumbprint_ = base::Base64URLEncode(sha256(jwk_));
  return {};
}

base::Result<std::string> AccountKey::PEM() const { return PrivateKeyPEM(key_.get()); }

base::Result<std::string> AccountKey::Sign(std::string_view url, std::string_view nonce,
                                           std::string_view kid, std::string_view payload) const {
  nlohmann::json header = {{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  // An empty kid is used before the account URL is known, as when creating the account; the header
  // then embeds the public JWK. Afterwards it names the account by kid, never both.
  if (kid.empty()) {
    header["jwk"] = nlohmann::json::parse(jwk_);
  } else {
    header["kid"] = kid;
  }
  std::string protected64 = base::Base64URLEncode(header.dump());
  std::string payload64 = base::Base64URLEncode(payload);
  std::string input = protected64 + "." + payload64;

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  size_t size = 0;
  // The first EVP_DigestSign with a null buffer only reports the largest possible signature size.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return base::Fail("acme: sign: " + net::TakeOpenSSLErrors());
  }
  std::string der(size, '\0');
  // The real signing pass sets size to the actual DER length, which can be shorter than that
  // maximum.
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return base::Fail("acme: sign: " + net::TakeOpenSSLErrors());
  }
  // JWS wants r and s as two 32-byte big-endian numbers, not DER.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Parses the DER SEQUENCE of r and s, reading only the bytes the signing pass produced.
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
  if (!sig) return base::Fail("acme: sign: " + net::TakeOpenSSLErrors());
  // r goes at offset 0 and s at offset 32, each zero-padded. The 64 bytes encode to 86 base64url
  // characters.
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32) {
    return base::Fail("acme: sign: signature value too long");
  }
  nlohmann::json jws = {{"protected", protected64},
                        {"payload", payload64},
                        {"signature", base::Base64URLEncode(raw)}};
  return jws.dump();
}

}  // namespace acme
