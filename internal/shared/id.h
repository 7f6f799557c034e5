// Random identifiers for new domains, accounts and groups.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace shared {

// 32 random bytes as 64 lower-case hex digits.
base::Result<std::string> GenerateID();

}  // namespace shared
