#include "internal/shared/id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace shared {

base::Result<void> RandomBytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("read random source: {}", std::strerror(errno)));
    }
    filled += static_cast<size_t>(n);
  }
  return {};
}

std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

base::Result<std::string> GenerateID() {
  std::array<uint8_t, 32> bytes{};
  if (auto filled = RandomBytes(bytes); !filled) {
    return base::Fail(base::Wrapped(filled, "generate id"));
  }
  return HexString(bytes);
}

}  // namespace shared
