// PEM armour over OpenSSL's generic PEM reader and writer. Block contents
// can be private keys, so every buffer that held them is wiped.
#include "internal/dkim/pem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>

namespace dkim {
namespace {

struct BIOFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

struct OpenSSLText {
  char* text = nullptr;
  ~OpenSSLText() { OPENSSL_free(text); }
};

}  // namespace

std::optional<pemBlock> decodePEM(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  OpenSSLText name;
  OpenSSLText headers;
  unsigned char* data = nullptr;
  long length = 0;
  const int ok = PEM_read_bio(bio.get(), &name.text, &headers.text, &data, &length);
  ERR_clear_error();
  if (ok != 1) {
    OPENSSL_free(data);
    return std::nullopt;
  }
  pemBlock block{
      .type = name.text != nullptr ? name.text : "",
      .headers = headers.text != nullptr ? headers.text : "",
      .der = std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)),
  };
  OPENSSL_clear_free(data, static_cast<size_t>(length));
  return block;
}

base::Result<std::string> encodePEM(std::string_view type, std::string_view der) {
  if (der.size() > static_cast<size_t>(LONG_MAX)) return base::Fail("PEM data too large");
  std::unique_ptr<BIO, BIOFree> bio(BIO_new(BIO_s_mem()));
  const std::string name(type);
  if (!bio ||
      PEM_write_bio(bio.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    ERR_clear_error();
    return base::Fail("PEM encoding failed");
  }
  char* out = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &out);
  std::string pem(out, static_cast<size_t>(length));
  // The memory BIO still holds the text; wipe it before it is freed.
  OPENSSL_cleanse(out, static_cast<size_t>(length));
  return pem;
}

}  // namespace dkim
