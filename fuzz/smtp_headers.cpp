// The header check of submitted messages: the header/body split, the field
// lookup and the Date / Message-ID completion. A message with both fields
// passes unchanged; any other comes out with both.
#include <chrono>
#include <cstdlib>

#include "internal/smtp/headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797253000));
  smtp::domainOfAddr(message);

  const smtp::HeaderSplit split = smtp::splitHeaders(message);
  const bool complete =
      smtp::hasHeader(split.header, "Date") && smtp::hasHeader(split.header, "Message-ID");
  const std::string out = smtp::ensureSubmissionHeaders(message, "mail.example.test", now);
  if (complete && out != message) std::abort();
  const smtp::HeaderSplit after = smtp::splitHeaders(out);
  if (!smtp::hasHeader(after.header, "Date") || !smtp::hasHeader(after.header, "Message-ID")) {
    std::abort();
  }
  return 0;
}
