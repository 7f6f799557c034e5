// Test helper: runs an outside program with input on its standard input
// and collects what it writes, under a deadline after which it is killed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base::testutil {

struct ProgramOutput {
  int exitCode = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv, std::string_view input,
                                 std::chrono::milliseconds timeout);
// The same with exactly the given environment ("NAME=value" entries) in
// place of this process's own.
Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv, std::string_view input,
                                 std::chrono::milliseconds timeout,
                                 const std::vector<std::string>& env);

// Debian's own interpreter, where python3-dkim and friends are installed;
// the python3 first on PATH may be another one.
inline constexpr std::string_view kSystemPython = "/usr/bin/python3";

}  // namespace base::testutil
