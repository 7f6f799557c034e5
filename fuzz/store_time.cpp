// The time texts read back from the shared database, which other programs
// write too: every accepted form, and the round trip of what we write.
#include <cstdlib>

#include "internal/store/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = store::ParseTime(text);
  if (!parsed) return 0;
  // What we write must read back as the same moment.
  auto again = store::ParseTime(store::FormatLongTime(*parsed, store::Zone::kUTC));
  if (!again || *again != *parsed) std::abort();
  return 0;
}
