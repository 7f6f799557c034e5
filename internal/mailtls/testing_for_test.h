// Test support for this package: files written in one call, and the raw
// HTTP over loopback of the server's own test support.
#pragma once

#include <fstream>
#include <string>

#include "internal/http/testing_for_test.h"

namespace mailtls::testing {

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

using http::testing::ConnectLoopback;
using http::testing::RawHTTP;

}  // namespace mailtls::testing
