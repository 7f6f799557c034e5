/*
 * ReadAll drains any DataReader through repeated Read calls until one returns 0. StringDataReader
 * serves a fixed string from a moving offset and yields fewer bytes as it nears the end.
 */
#include <algorithm>
#include <cstring>

#include "internal/smtpd/backend.h"

namespace smtpd {

base::Result<std::string> DataReader::ReadAll() {
  std::string out;
  char chunk[32 * 1024];
  for (;;) {
    auto n = Read(chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(chunk, *n);
  }
}

base::Result<size_t> StringDataReader::Read(std::span<char> out) {
  // offset_ never passes message_.size(), so n falls to 0 at the end, which ReadAll takes as the
  // message's end.
  size_t n = std::min(out.size(), message_.size() - offset_);
  std::memcpy(out.data(), message_.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace smtpd
