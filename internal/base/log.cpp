#include "internal/base/log.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

namespace base {
namespace {

// Held shared while a line is written, so a sink is never replaced, and
// then destroyed, under a writer. Both are constant-initialized, so a line
// logged while the process starts or ends finds them ready.
constinit std::shared_mutex sinkMu;
constinit LogSink* sink = nullptr;

// One write(2) per line keeps concurrent lines whole; loop only for the
// rare short write on a pipe.
void writeStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

LogSink* SetLogSink(LogSink* replacement) {
  std::unique_lock lock(sinkMu);
  LogSink* previous = sink;
  sink = replacement;
  return previous;
}

std::string LogPrefix() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     static_cast<long>(now.tv_usec));
}

void LogLine(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string line = LogPrefix();
  // Lines carry names and texts from outside (addresses, HELO names, DNS
  // texts); escaping every control character keeps one event on one line,
  // so no client can write a line of its own into the log.
  line.reserve(line.size() + text.size() + 1);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      line += fmt::format("\\x{:02x}", byte);
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  std::shared_lock lock(sinkMu);
  if (sink != nullptr) {
    sink->Write(line);
  } else {
    writeStderr(line);
  }
}

}  // namespace base
