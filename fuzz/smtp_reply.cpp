// The SMTP client's reply reader, fed what a remote server sends: replies
// are read one after another until the stream ends or one is malformed.
#include <chrono>

#include "fuzz/support.h"
#include "internal/smtpclient/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::WithPeer(input, [](net::Conn& conn) {
    for (int i = 0; i < 64; ++i) {
      auto reply =
          smtpclient::ReadReply(conn, std::chrono::steady_clock::now() + std::chrono::seconds(5));
      if (!reply) break;
      smtpclient::ReplyError(*reply);
      smtpclient::Expect(*reply, 25);
    }
  });
  return 0;
}
