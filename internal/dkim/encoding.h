// SHA-256 over OpenSSL, and the strict Base64 of base that DKIM texts use.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/encoding.h"

namespace dkim {

// The 32-byte SHA-256 digest.
std::string sha256(std::string_view data);

}  // namespace dkim
