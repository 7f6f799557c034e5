// Wire: the session's buffered view of its connection. Reads come through a
// 4096-byte buffer; a line is collected only up to a cap, so a client can
// never make a session hold more than that. Responses gather in a write
// buffer that the session flushes once per command (more often for large
// literals); each write has its own time limit, so a long IDLE or a slow
// APPEND never leaves an expired deadline behind. A line cut off by a read time-out stays pending,
// so the next read carries on where this one stopped.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace imap {

class Wire {
 public:
  // Every write to the client must finish within writeTimeout.
  Wire(net::Conn& conn, std::chrono::milliseconds writeTimeout)
      : conn_(conn), writeTimeout_(writeTimeout) {}

  void SetReadDeadline(net::Deadline deadline) { conn_.SetReadDeadline(deadline); }

  // One line without its line end, or nothing when it was longer than max
  // bytes: such a line is read to its end and dropped.
  base::Result<std::optional<std::string>> ReadLine(size_t max);

  // Hands exactly n bytes to sink, in pieces; fails if the connection ends
  // first or sink fails.
  base::Result<void> ReadExact(size_t n,
                               const std::function<base::Result<void>(std::string_view)>& sink);

  // Buffers data; once a write has failed, everything is dropped, Send
  // answers false and Flush reports the failure.
  bool Send(std::string_view data);
  base::Result<void> Flush();
  bool Broken() const { return writeError_.has_value(); }
  // What crossed the connection so far, for the session's log line.
  uint64_t BytesRead() const { return bytesRead_; }
  uint64_t BytesWritten() const { return bytesWritten_; }

 private:
  base::Result<void> fill();
  base::Result<void> write(std::string_view data);

  net::Conn& conn_;
  const std::chrono::milliseconds writeTimeout_;
  std::array<char, 4096> in_{};
  size_t start_ = 0;
  size_t end_ = 0;
  std::string line_;       // the line being collected
  bool skipping_ = false;  // inside a line that is too long
  std::string out_;
  std::optional<base::Error> writeError_;
  uint64_t bytesRead_ = 0;
  uint64_t bytesWritten_ = 0;
};

}  // namespace imap
