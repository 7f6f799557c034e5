/*
 * Fills buffers from getrandom and turns them into hex ids.
 */
#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/encoding.h"

namespace base {

Result<void> RandomBytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked for, or fail with EINTR, so the loop resumes at
    // filled until the span is full.
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read random source: {}", std::strerror(errno)));
    }
    filled += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> RandomHex(size_t byte_count) {
  std::vector<uint8_t> bytes(byte_count);
  if (auto filled = RandomBytes(bytes); !filled) return Fail(filled.error());
  return HexString(bytes);
}

}  // namespace base
