/*
 * Buffers a session's connection. ReadLine and ReadExact consume the same in_ from start_ and
 * refill only once it is used up. Writes gather in out_ up to 4096 bytes, and the first failed
 * write, kept in writeError_, makes every later Send or Flush refuse.
 */
#include "internal/imap/wire.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace imap {
namespace {

// Past this, the write buffer goes out before more is added.
constexpr size_t kWriteBuffer = 4096;

}  // namespace

// Only called when in_ is used up, so overwriting it loses nothing.
base::Result<void> Wire::fill() {
  auto n = conn_.Read(std::span<char>(in_.data(), in_.size()));
  if (!n) return base::Fail(n.error());
  bytesRead_ += *n;
  start_ = 0;
  end_ = *n;
  return {};
}

base::Result<void> Wire::write(std::string_view data) {
  conn_.SetWriteDeadline(std::chrono::steady_clock::now() + writeTimeout_);
  auto written = conn_.Write(data);
  if (written) bytesWritten_ += data.size();
  return written;
}

// With max 10, "abcdefghij\r\n" passes the 11-byte check and returns 10 bytes. "abcdefghijk\n"
// passes it too, but with no CR to drop, 11 > 10 returns nothing.
base::Result<std::optional<std::string>> Wire::ReadLine(size_t max) {
  for (;;) {
    if (start_ == end_) {
      if (auto filled = fill(); !filled) return base::Fail(filled.error());
    }
    const char* begin = in_.data() + start_;
    const size_t avail = end_ - start_;
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', avail));
    const size_t take = lf ? static_cast<size_t>(lf - begin) : avail;
    if (!skipping_) {
      // max + 1 leaves room for the CR before the LF.
      if (line_.size() + take > max + 1) {
        // Freeing line_ bounds an overlong line's memory; the rest is discarded up to its LF.
        skipping_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(begin, take);
      }
    }
    start_ += lf ? take + 1 : take;
    if (!lf) continue;
    if (skipping_) {
      skipping_ = false;
      return std::optional<std::string>();
    }
    std::string line;
    line.swap(line_);
    if (line.ends_with('\r')) line.pop_back();
    if (line.size() > max) return std::optional<std::string>();
    return std::optional<std::string>(std::move(line));
  }
}

base::Result<void> Wire::ReadExact(
    size_t n, const std::function<base::Result<void>(std::string_view)>& sink) {
  while (n > 0) {
    if (start_ == end_) {
      if (auto filled = fill(); !filled) return base::Fail(filled.error());
    }
    const size_t take = std::min(n, end_ - start_);
    const std::string_view piece(in_.data() + start_, take);
    start_ += take;
    n -= take;
    if (auto taken = sink(piece); !taken) return taken;
  }
  return {};
}

bool Wire::Send(std::string_view data) {
  if (writeError_) return false;
  // Flushing first keeps order: with 3000 bytes buffered, 2000 more flushes the 3000 and buffers
  // the 2000, while 5000 more flushes and goes straight out.
  if (out_.size() + data.size() > kWriteBuffer && !out_.empty()) (void)Flush();
  if (writeError_) return false;
  if (data.size() >= kWriteBuffer) {
    if (auto written = write(data); !written) writeError_ = written.error();
    return !writeError_;
  }
  out_.append(data);
  return true;
}

base::Result<void> Wire::Flush() {
  if (writeError_) return base::Fail(*writeError_);
  if (out_.empty()) return {};
  auto written = write(out_);
  // Cleared even on failure; capacity shrinks above 8192 bytes.
  out_.clear();
  if (out_.capacity() > 2 * kWriteBuffer) out_.shrink_to_fit();
  if (!written) {
    writeError_ = written.error();
    return written;
  }
  return {};
}

}  // namespace imap
