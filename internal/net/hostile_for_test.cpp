/*
 * Builds deliberately unusual clients for tests. DialFrom parses two IPv4 texts, binds a blocking
 * socket to the chosen source, connects it, and only then makes it non-blocking, which Conn
 * requires. ClientHello runs a client handshake over memory buffers and returns what it wrote
 * before needing the server's reply.
 */
#include "internal/net/hostile_for_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/net/address.h"
#include "internal/net/tls.h"

namespace net {

base::Result<std::unique_ptr<Conn>> DialFrom(std::string_view source_ip, std::string_view address) {
  auto parts = SplitHostPort(address);
  if (!parts) return base::Fail(parts.error());
  auto port = ParsePort(parts->port);
  if (!port) return base::Fail(port.error());
  sockaddr_in source{};
  source.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // The port must be in network byte order, as must the address that inet_pton writes.
  target.sin_port = htons(static_cast<uint16_t>(*port));
  if (inet_pton(AF_INET, std::string(source_ip).c_str(), &source.sin_addr) != 1 ||
      inet_pton(AF_INET, parts->host.c_str(), &target.sin_addr) != 1) {
    return base::Fail(fmt::format("dial from {} to {}: not IPv4 addresses", source_ip, address));
  }
  // This socket blocks, so connect returns only once the connection is made or has failed.
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Fail(fmt::format("socket: {}", std::strerror(errno)));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    return base::Fail(
        fmt::format("dial from {} to {}: {}", source_ip, address, std::strerror(errno)));
  }
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
  return std::make_unique<Conn>(std::move(fd));
}

std::string ClientHello() {
  auto config = TLSClientConfig::Insecure();
  // An empty string means the client configuration could not be built.
  if (!config) return "";
  SSL* ssl = SSL_new((*config)->Context());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);  // the SSL owns both now
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // wants the server's answer; the hello is written
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  // A negative size is treated as nothing written.
  std::string hello(data, static_cast<size_t>(size > 0 ? size : 0));
  // data points into the output buffer, which SSL_free releases, so the copy above has to come
  // first.
  SSL_free(ssl);
  return hello;
}

}  // namespace net
