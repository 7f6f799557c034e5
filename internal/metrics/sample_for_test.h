// Test support: one sample of the daemon's registry, read from the text the
// endpoint would serve, so a test checks what a scraper sees.
#pragma once

#include <string>
#include <string_view>

#include "internal/metrics/lumend.h"

namespace metrics::testing {

// The value of a series written as in the text ("name{label=\"v\"}"), or 0
// when the registry has no such series yet.
inline double Sample(std::string_view series) {
  const std::string text = Default().Render();
  const std::string line_start = std::string(series) + " ";
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
    if (line.starts_with(line_start)) return std::stod(std::string(line.substr(line_start.size())));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return 0;
}

}  // namespace metrics::testing
