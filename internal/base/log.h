// The process log: one line per event on standard error, each prefixed with
// the local date and time to the microsecond ("2026/03/01 14:05:09.250113 ").
// A line is written with a single write so lines from many threads never mix.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace base {

// Writes one log line; a trailing newline is added when missing.
void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The prefix for the current moment, with its trailing space.
std::string LogPrefix();

}  // namespace base
