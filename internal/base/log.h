// The process log: one line per event on standard error, each prefixed with
// the local date and time to the microsecond ("2026/03/01 14:05:09.250113 ").
// A line is written with a single write so lines from many threads never mix.
// The lines go through a replaceable sink, so that tests can keep them.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace base {

// Where log lines go. Write gets one whole line as it appears in the log:
// the time prefix, the text and a newline. It is called from many threads
// at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Sends the lines that follow to sink, or to standard error when sink is
// null, and returns the sink it replaces (null for standard error). A line
// being written through the old sink is finished before this returns, so the
// caller may destroy the old sink then.
LogSink* SetLogSink(LogSink* sink);

// Writes one log line; a trailing newline is added when missing.
void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The prefix for the current moment, with its trailing space.
std::string LogPrefix();

}  // namespace base
