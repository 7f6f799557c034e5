// Password hashes for the mail logins: bcrypt at cost 12. bcrypt reads at
// most 72 bytes of a password, so both operations cut the password there;
// two passwords that share their first 72 bytes are the same password.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace shared {

inline constexpr int kBcryptCost = 12;
inline constexpr size_t kBcryptMaxPassword = 72;

// A new "$2b$12$..." hash with a fresh random salt.
base::Result<std::string> HashPassword(std::string_view password);

// True when the password matches the hash. A malformed hash, or a password
// holding a NUL byte in its first 72 (the hash routine reads C strings, so
// it would see a different password), never matches.
bool ComparePassword(std::string_view hash, std::string_view password);

// A valid cost-12 hash that matches no password anyone knows: comparing
// against it makes a login for an unknown name cost as much as a real one.
std::string_view DummyHash();

}  // namespace shared
