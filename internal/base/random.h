// The kernel's cryptographic random source, and random ids made from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace base {

// Fills the buffer from the kernel's cryptographic random source.
Result<void> RandomBytes(std::span<uint8_t> out);

// `byte_count` random bytes as twice as many lower-case hex digits.
Result<std::string> RandomHex(size_t byte_count);

}  // namespace base
