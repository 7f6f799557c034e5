#include "internal/base/log.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace base {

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
  std::string line = LogPrefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write(2) per line keeps concurrent lines whole; loop only for the
  // rare short write on a pipe.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace base
