// The account key and the JSON Web Signatures every ACME request carries:
// ECDSA P-256 with SHA-256 (ES256), the key as a JWK, its thumbprint, and
// the flattened JWS form.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/tls.h"

namespace acme {

class AccountKey {
 public:
  static base::Result<AccountKey> Generate();
  static base::Result<AccountKey> FromPEM(std::string_view pem);

  // PKCS#8 PEM of the private key.
  base::Result<std::string> PEM() const;
  // {"crv":"P-256","kty":"EC","x":...,"y":...}: members in the order the
  // thumbprint needs, no blanks.
  const std::string& JWK() const { return jwk_; }
  // base64url(SHA-256(JWK)).
  const std::string& Thumbprint() const { return thumbprint_; }

  // The flattened JWS of payload (empty for POST-as-GET) with a protected
  // header naming url and nonce, and either the key itself (no kid) or the
  // account URL.
  base::Result<std::string> Sign(std::string_view url, std::string_view nonce, std::string_view kid,
                                 std::string_view payload) const;

  EVP_PKEY* Key() const { return key_.get(); }

 private:
  explicit AccountKey(net::EvpPkeyPtr key) : key_(std::move(key)) {}
  base::Result<void> describe();

  std::shared_ptr<EVP_PKEY> key_;
  std::string jwk_;
  std::string thumbprint_;
};

// A new ECDSA P-256 key.
base::Result<net::EvpPkeyPtr> GenerateP256();

// The PKCS#8 PEM text of a private key.
base::Result<std::string> PrivateKeyPEM(EVP_PKEY* key);

}  // namespace acme
