// SHA-256 for DKIM.
#include "internal/dkim/encoding.h"

#include <openssl/evp.h>

namespace dkim {

std::string sha256(std::string_view data) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_sha256(), nullptr) != 1) {
    length = 0;  // cannot happen with the built-in digest; an empty hash then matches nothing
  }
  digest.resize(length);
  return digest;
}

}  // namespace dkim
