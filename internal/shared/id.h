// Random identifiers for new domains, accounts and groups, and the random
// source behind them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace shared {

// Fills the buffer from the kernel's cryptographic random source.
base::Result<void> RandomBytes(std::span<uint8_t> out);

// 32 random bytes as 64 lower-case hex digits.
base::Result<std::string> GenerateID();

// Lower-case hex digits of the bytes.
std::string HexString(std::span<const uint8_t> bytes);

}  // namespace shared
