// What the harnesses share: a reader that takes an input apart piece by
// piece, and a socket pair that plays the peer of a connection, sending the
// input and swallowing every reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/net/conn.h"

namespace fuzz {

// Reads an input front to back; past the end every read is empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  bool Empty() const { return rest_.empty(); }
  // The next byte, 0 at the end.
  uint8_t Byte();
  // Up to (not including) the next line feed, which is consumed.
  std::string_view Line();
  // Up to the next occurrence of separator, which is consumed; everything
  // left when there is none.
  std::string_view Until(std::string_view separator);
  std::string_view Rest();

 private:
  std::string_view rest_;
};

// With LUMEND_FUZZ_ECHO set in the environment, writes text to standard
// error: what the served side answered, or a harness's result, for reading
// what an input does while reproducing a finding.
void Echo(std::string_view text);

// A folder of the harness's own below the temporary directory, made on
// first use and removed when the process ends normally (a replay run; the
// fuzzer kills its runs, and scripts/fuzz removes their temporary directory).
const std::string& ScratchDir(std::string_view name);

// Runs `serve` on one end of a connected socket pair while a thread on the
// other end sends `input`, then half-closes, and reads and drops whatever
// comes back until the connection ends. Both directions flow at once, so a
// side that writes much never stalls the other. The Conn has a deadline of
// a few seconds, so a dialogue that waits for more input ends anyway.
void WithPeer(std::string_view input, const std::function<void(net::Conn&)>& serve);

}  // namespace fuzz
