// The header check of submitted messages: the header/body split, the field
// lookup and the Date / Message-ID completion, the author addresses and the
// hop count. A message with both fields passes unchanged; any other comes
// out with both. Every author address read has a local part and a domain.
#include <chrono>
#include <cstdlib>

#include "internal/smtp/authors.h"
#include "internal/smtp/headers.h"
#include "internal/smtpd/header_fields.h"
#include "internal/smtpd/trace.h"

namespace {

void checkAddresses(std::string_view value) {
  const auto addresses = smtp::parseAddressList(value);
  if (!addresses) return;
  for (const std::string& address : *addresses) {
    const size_t at = address.rfind('@');
    if (at == 0 || at == std::string::npos || at + 1 == address.size()) std::abort();
  }
}

}  // namespace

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

  checkAddresses(message);
  for (const std::string& value : smtpd::HeaderFieldValues(message, "from")) checkAddresses(value);
  if (smtpd::HopLimitRefusal(message).has_value() !=
      (smtpd::CountReceivedFields(message) > smtpd::kMaxReceivedFields)) {
    std::abort();
  }
  return 0;
}
