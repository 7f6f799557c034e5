// DKIM key generation, import and export. Error texts describe what is
// wrong with a key, never its contents.
#include "internal/dkim/key.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/dkim/encoding.h"
#include "internal/dkim/pem.h"

namespace dkim {
namespace {

Key makeKey(PKey pkey, std::string_view domain, std::string_view selector) {
  return Key{
      .Domain = std::string(domain),
      .Selector = std::string(selector),
      .Algorithm = std::string(kAlgorithm),
      .Private = pkey,
      .Public = pkey,
  };
}

}  // namespace

base::Result<Key> NewKey(std::string_view domain, std::string_view selector) {
  auto pkey = generateRSAKey(kKeyBits);
  if (!pkey) return base::Fail(pkey.error().Wrap("generate RSA key"));
  return makeKey(*pkey, domain, selector);
}

base::Result<Key> NewKeyFromPEM(std::string_view pem, std::string_view domain,
                                std::string_view selector) {
  std::optional<pemBlock> block = decodePEM(pem);
  if (!block) return base::Fail("no PEM block found");
  if (block->headers.find("DEK-Info") != std::string::npos) {
    scrub(block->der);
    return base::Fail("encrypted PEM not supported (decrypt with passphrase first)");
  }

  base::Result<PKey> pkey = base::Fail("");
  if (block->type == "RSA PRIVATE KEY") {
    pkey = parsePKCS1PrivateKey(block->der);
  } else if (block->type == "PRIVATE KEY") {
    pkey = parsePKCS8PrivateKey(block->der);
    if (pkey && !isRSA(*pkey)) {
      scrub(block->der);
      return base::Fail("PKCS8 key is not RSA");
    }
  } else {
    scrub(block->der);
    return base::Fail(fmt::format("unsupported PEM block type {}", base::Quote(block->type)));
  }
  scrub(block->der);
  if (!pkey) return base::Fail(pkey.error().Wrap("parse private key"));
  return makeKey(*pkey, domain, selector);
}

base::Result<std::string> PublicKeyPEM(const Key& key) {
  auto der = marshalSPKIPublicKey(key.Public);
  if (!der) return base::Fail(der.error().Wrap("encode public key"));
  return encodePEM("PUBLIC KEY", *der);
}

base::Result<std::string> DNSRecord(const Key& key) {
  auto der = marshalSPKIPublicKey(key.Public);
  if (!der) return base::Fail(der.error().Wrap("encode public key"));
  // The PEM body without armour and white space is exactly the Base64 of
  // the DER, so encode that directly.
  return fmt::format("v=DKIM1; k=rsa; p={}", base::Base64Encode(*der));
}

base::Result<std::string> privateKeyPEM(const Key& key) {
  auto der = marshalPKCS1PrivateKey(key.Private);
  if (!der) return base::Fail(der.error().Wrap("encode private key"));
  auto pem = encodePEM("RSA PRIVATE KEY", *der);
  scrub(*der);
  return pem;
}

}  // namespace dkim
