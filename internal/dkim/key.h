// A domain's DKIM signing key and the texts made from it: the stored PEM
// forms and the TXT record a domain publishes. A Key deliberately has no
// text form of its own, so it cannot end up in a log line by accident.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/dkim/rsa.h"

namespace dkim {

inline constexpr std::string_view kAlgorithm = "rsa-sha256";
inline constexpr int kKeyBits = 2048;

struct Key {
  std::string Domain;  // the signing domain, lower case
  std::string Selector;
  std::string Algorithm;  // always "rsa-sha256"
  PKey Private;           // the RSA private key
  PKey Public;            // its public key (the same OpenSSL key, which holds both)
};

// A fresh 2048-bit RSA key.
base::Result<Key> NewKey(std::string_view domain, std::string_view selector);

// Imports the first PEM block of the text: "RSA PRIVATE KEY" (PKCS#1) or
// "PRIVATE KEY" (unencrypted PKCS#8 holding an RSA key).
base::Result<Key> NewKeyFromPEM(std::string_view pem, std::string_view domain,
                                std::string_view selector);

// The "PUBLIC KEY" PEM text (SubjectPublicKeyInfo).
base::Result<std::string> PublicKeyPEM(const Key& key);

// The TXT record to publish: "v=DKIM1; k=rsa; p=<Base64 of the SPKI DER>".
base::Result<std::string> DNSRecord(const Key& key);

// The "RSA PRIVATE KEY" PEM text (PKCS#1) the key store keeps.
base::Result<std::string> privateKeyPEM(const Key& key);

}  // namespace dkim
