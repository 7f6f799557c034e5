#include "internal/shared/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

namespace shared {
namespace {

// bcrypt's input: the first 72 bytes, as a C string.
std::string_view cut(std::string_view password) { return password.substr(0, kBcryptMaxPassword); }

// crypt_rn over a heap work area (struct crypt_data is about 32 KiB, too big
// for a connection thread's small stack). Empty on failure.
std::string runCrypt(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password) {
  const std::string phrase(cut(password));
  if (phrase.find('\0') != std::string::npos) return base::Fail("password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws the salt from the kernel itself.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof(setting)) == nullptr) {
    return base::Fail("bcrypt: cannot make a salt");
  }
  std::string hash = runCrypt(phrase, setting);
  if (hash.empty()) return base::Fail("bcrypt: hashing failed");
  return hash;
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  const std::string phrase(cut(password));
  if (phrase.find('\0') != std::string::npos) return false;
  const std::string setting(hash);
  if (setting.find('\0') != std::string::npos || !setting.starts_with("$2")) return false;
  const std::string computed = runCrypt(phrase, setting);
  return !computed.empty() && computed.size() == setting.size() &&
         CRYPTO_memcmp(computed.data(), setting.data(), setting.size()) == 0;
}

std::string_view DummyHash() {
  // Made once from 32 random bytes that were then thrown away.
  return "$2b$12$P7SKi8r1CLe9XyBRV3fkTO55vTeiH2VM91HOEk4eBF/e4cOfzyw/K";
}

}  // namespace shared
