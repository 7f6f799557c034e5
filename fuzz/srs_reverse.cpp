// SRS: reversing an address a bounce arrives at (anyone may send mail to
// any SRS0= address of ours), and the forward rewrite of an envelope sender
// followed by its reversal, which must give the sender back.
#include <chrono>
#include <cstdlib>

#include "fuzz/support.h"
#include "internal/base/text.h"
#include "internal/srs/srs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto signer = srs::New("fuzz-secret", "older-secret", 21);
  // A fixed moment, so a finding replays the same way on any day.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1790000000));
  fuzz::Input input(data, size);
  const bool forward = input.Byte() & 1;
  const std::string_view address = input.Rest();

  srs::IsSRS(address);
  signer->Reverse(address, now);
  if (forward) {
    if (auto rewritten = signer->Forward(address, "forward.example", now)) {
      auto back = signer->Reverse(*rewritten, now);
      // The rewrite keeps the sender trimmed and in lower case.
      const std::string sender = base::ToLower(base::TrimSpace(address));
      if (back && srs::IsSRS(*rewritten) && !srs::IsSRS(address) && *back != sender) std::abort();
    }
  }
  return 0;
}
