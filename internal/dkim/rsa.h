// The RSA operations DKIM needs, over OpenSSL 3's EVP and decoder APIs:
// 2048-bit key generation, PKCS#1 / PKCS#8 / SubjectPublicKeyInfo DER in and
// out, and RSASSA-PKCS1-v1_5 with SHA-256. OpenSSL's per-thread error queue
// is always drained here, so a failure never lingers for the next caller on
// the same thread (a TLS connection, say) to trip over.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dkim {

// A key handle; copies share one OpenSSL key, which is safe to use from
// several threads at once.
using PKey = std::shared_ptr<EVP_PKEY>;

base::Result<PKey> generateRSAKey(int bits);

// RSAPrivateKey (PKCS#1) DER. OpenSSL's decoder takes the form as a hint
// only, so either private key parser also reads the other form.
base::Result<PKey> parsePKCS1PrivateKey(std::string_view der);
// PrivateKeyInfo (unencrypted PKCS#8) DER of any algorithm; see isRSA.
base::Result<PKey> parsePKCS8PrivateKey(std::string_view der);
// SubjectPublicKeyInfo DER of any algorithm (strictly that structure); see isRSA.
base::Result<PKey> parseSPKIPublicKey(std::string_view der);

bool isRSA(const PKey& key);

// RSAPrivateKey (PKCS#1) DER of a private RSA key.
base::Result<std::string> marshalPKCS1PrivateKey(const PKey& key);
// SubjectPublicKeyInfo DER of the key's public half.
base::Result<std::string> marshalSPKIPublicKey(const PKey& key);

// RSASSA-PKCS1-v1_5 signature over SHA-256(data).
base::Result<std::string> signRSASHA256(const PKey& key, std::string_view data);
// Checks such a signature; the error says why it does not hold.
base::Result<void> verifyRSASHA256(const PKey& key, std::string_view data,
                                   std::string_view signature);

// Overwrites a buffer that held key material before it is released.
void scrub(std::string& secret);

}  // namespace dkim
