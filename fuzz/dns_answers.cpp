// DNS answers as they come off the wire: the A, AAAA, MX and TXT readers over
// one raw reply (header, question and records), exactly as a name server or
// anyone spoofing one sends it.
#include <sys/socket.h>

#include <span>

#include "internal/dns/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const unsigned char> reply(data, size);
  dns::ParseAddresses(reply, AF_INET);
  dns::ParseAddresses(reply, AF_INET6);
  dns::ParseMX(reply);
  dns::ParseTXT(reply);
  return 0;
}
