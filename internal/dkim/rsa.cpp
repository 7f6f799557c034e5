// RSA key handling and signatures for DKIM on OpenSSL 3 (no deprecated RSA_*
// calls). A parse takes one DER object and nothing after it.
#include "internal/dkim/rsa.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace dkim {
namespace {

struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* ctx) const { OSSL_ENCODER_CTX_free(ctx); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

PKey own(EVP_PKEY* key) { return PKey(key, EVP_PKEY_free); }

// Senders sign with few keys, and OpenSSL's decoder costs more than the
// signature check itself, so parsed public keys are kept, keyed by their
// DER. A key is only ever read once parsed, which OpenSSL allows from many
// threads at once. The bound keeps a flood of distinct keys from growing
// the cache; past it, it starts over.
constexpr size_t kPublicKeyCacheSize = 256;

struct PublicKeyCache {
  std::mutex mu;
  std::unordered_map<std::string, PKey> keys;
};

PublicKeyCache& publicKeyCache() {
  static PublicKeyCache cache;
  return cache;
}

// The reason text of the oldest queued OpenSSL error (or the fallback when
// the queue is empty), and an empty queue afterwards. Reason texts name the
// fault, never the data, so they are safe in messages about private keys.
std::string takeOpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  std::string text(fallback);
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code); reason != nullptr) text = reason;
  }
  ERR_clear_error();
  return text;
}

// Decodes exactly one DER object of `structure` ("type-specific",
// "PrivateKeyInfo", "SubjectPublicKeyInfo"); keyType may be null for any.
base::Result<PKey> decodeDER(std::string_view der, const char* structure, const char* keyType,
                             int selection) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, keyType, selection, nullptr, nullptr));
  if (!ctx) return base::Fail(takeOpenSSLError("no decoder for this key form"));
  const unsigned char* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(ctx.get(), &data, &left);
  PKey key = own(raw);
  // Decoders queue errors from every attempt that did not match, even on
  // success, and their texts ("unsupported") say little; ours says more.
  ERR_clear_error();
  if (ok != 1 || !key) return base::Fail("malformed key data");
  if (left != 0) return base::Fail("trailing data after key");
  return key;
}

base::Result<std::string> encodeDER(const PKey& key, int selection, const char* structure) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), selection, "DER", structure, nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
    return base::Fail(takeOpenSSLError("no encoder for this key"));
  }
  unsigned char* data = nullptr;
  size_t length = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) {
    return base::Fail(takeOpenSSLError("key encoding failed"));
  }
  std::string out(reinterpret_cast<const char*>(data), length);
  OPENSSL_clear_free(data, length);
  return out;
}

// A digest context set up for RSASSA-PKCS1-v1_5 with SHA-256, for signing
// or verifying with `key`.
base::Result<std::unique_ptr<EVP_MD_CTX, MDCtxFree>> rsaSHA256Context(const PKey& key, bool sign) {
  if (!key) return base::Fail("no key");
  if (!isRSA(key)) return base::Fail("key is not RSA");
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return base::Fail(takeOpenSSLError("out of memory"));
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  const int ok =
      sign ? EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key.get(), nullptr)
           : EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key.get(),
                                     nullptr);
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return base::Fail(takeOpenSSLError("cannot set up RSA with SHA-256"));
  }
  return ctx;
}

}  // namespace

base::Result<PKey> generateRSAKey(int bits) {
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    EVP_PKEY_free(raw);
    return base::Fail(takeOpenSSLError("RSA key generation failed"));
  }
  return own(raw);
}

base::Result<PKey> parsePKCS1PrivateKey(std::string_view der) {
  return decodeDER(der, "type-specific", "RSA", EVP_PKEY_KEYPAIR);
}

base::Result<PKey> parsePKCS8PrivateKey(std::string_view der) {
  return decodeDER(der, "PrivateKeyInfo", nullptr, EVP_PKEY_KEYPAIR);
}

base::Result<PKey> parseSPKIPublicKey(std::string_view der) {
  PublicKeyCache& cache = publicKeyCache();
  const std::string id(der);
  {
    std::lock_guard lock(cache.mu);
    if (const auto it = cache.keys.find(id); it != cache.keys.end()) return it->second;
  }
  // d2i_PUBKEY reads the SubjectPublicKeyInfo template and nothing else,
  // unlike the decoder API, which also takes a bare RSAPublicKey.
  const unsigned char* data = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = data + der.size();
  PKey key = own(d2i_PUBKEY_ex(nullptr, &data, static_cast<long>(der.size()), nullptr, nullptr));
  ERR_clear_error();
  if (!key) return base::Fail("malformed key data");
  if (data != end) return base::Fail("trailing data after key");
  std::lock_guard lock(cache.mu);
  if (cache.keys.size() >= kPublicKeyCacheSize) cache.keys.clear();
  cache.keys.emplace(id, key);
  return key;
}

bool isRSA(const PKey& key) { return key && EVP_PKEY_is_a(key.get(), "RSA") == 1; }

base::Result<std::string> marshalPKCS1PrivateKey(const PKey& key) {
  if (!isRSA(key)) return base::Fail("key is not RSA");
  return encodeDER(key, EVP_PKEY_KEYPAIR, "type-specific");
}

base::Result<std::string> marshalSPKIPublicKey(const PKey& key) {
  if (!key) return base::Fail("no key");
  return encodeDER(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
}

base::Result<std::string> signRSASHA256(const PKey& key, std::string_view data) {
  auto ctx = rsaSHA256Context(key, /*sign=*/true);
  if (!ctx) return base::Fail(ctx.error());
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t length = 0;
  if (EVP_DigestSign(ctx->get(), nullptr, &length, in, data.size()) != 1) {
    return base::Fail(takeOpenSSLError("signing failed"));
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx->get(), reinterpret_cast<unsigned char*>(signature.data()), &length, in,
                     data.size()) != 1) {
    return base::Fail(takeOpenSSLError("signing failed"));
  }
  signature.resize(length);
  return signature;
}

base::Result<void> verifyRSASHA256(const PKey& key, std::string_view data,
                                   std::string_view signature) {
  auto ctx = rsaSHA256Context(key, /*sign=*/false);
  if (!ctx) return base::Fail(ctx.error());
  const int ok = EVP_DigestVerify(
      ctx->get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (ok != 1) return base::Fail(takeOpenSSLError("verification error"));
  ERR_clear_error();
  return {};
}

void scrub(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace dkim
