/*
 * Loopback UDP endpoints for DNS tests: a bound socket that only takes in queries, and a server
 * that passes each query to a function the test supplies and runs on its own thread. ReplyTo
 * builds the replies such functions return. Start binds the socket, creates the stop eventfd and
 * then launches the thread. The destructor signals that eventfd and joins the thread, so the
 * serving thread never outlives the object it points into.
 */
#include "internal/dns/test_stub_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dns {

Bytes ReplyTo(const Bytes& query, uint16_t flags, uint16_t answer_count, const Bytes& answers) {
  // The question ends after the name's zero label and four bytes of type and class.
  size_t end = 12;
  while (end < query.size() && query[end] != 0) end += query[end] + 1;
  // Example: a question for the name "a" is the bytes 1,'a',0 at offset 12. The loop stops with
  // end at 14, and end becomes 19, which covers the zero byte plus type and class. A query shorter
  // than that is cut at its own size.
  end = std::min(end + 5, query.size());
  flags |= 0x8000;
  const unsigned char id_high = query.size() > 1 ? query[0] : 0;
  const unsigned char id_low = query.size() > 1 ? query[1] : 0;
  // The question count is fixed at one, and the authority and additional counts at zero, whatever
  // the query held.
  Bytes reply = {id_high,
                 id_low,
                 static_cast<unsigned char>(flags >> 8),
                 static_cast<unsigned char>(flags),
                 0,
                 1,
                 static_cast<unsigned char>(answer_count >> 8),
                 static_cast<unsigned char>(answer_count),
                 0,
                 0,
                 0,
                 0};
  // A query of twelve bytes or fewer carries no question, so the reply is only the header followed
  // by the answers.
  if (end > 12)
    reply.insert(reply.end(), query.begin() + 12, query.begin() + static_cast<long>(end));
  reply.insert(reply.end(), answers.begin(), answers.end());
  return reply;
}

base::Result<std::unique_ptr<SilentSocket>> SilentSocket::Bind() {
  auto sock = std::make_unique<SilentSocket>();
  sock->fd_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int fd = sock->fd_.Get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port zero in addr lets the kernel choose a free port, which getsockname then reads back into
  // addr.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(fmt::format("bind UDP: {}", std::strerror(errno)));
  }
  sock->port_ = ntohs(addr.sin_port);
  return sock;
}

std::string SilentSocket::Address() const { return fmt::format("127.0.0.1:{}", port_); }

Bytes SilentSocket::Receive() const {
  Bytes buf(4096);
  const ssize_t n = recv(fd_.Get(), buf.data(), buf.size(), 0);
  // A failed or empty receive yields an empty buffer, and a datagram longer than 4096 bytes is cut
  // to that size.
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

base::Result<std::unique_ptr<StubServer>> StubServer::Start(Answer answer) {
  auto server = std::make_unique<StubServer>();
  auto sock = SilentSocket::Bind();
  if (!sock) return base::Fail(sock.error());
  server->socket_ = std::move(*sock);
  server->answer_ = std::move(answer);
  server->stop_fd_.Reset(eventfd(0, EFD_CLOEXEC));
  if (!server->stop_fd_.Valid())
    return base::Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  // The thread holds a raw pointer to the server, and the destructor joins it before any member is
  // destroyed.
  server->thread_ = std::thread([s = server.get()] { s->Serve(); });
  return server;
}

void StubServer::Serve() {
  const int fd = socket_->fd_.Get();
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before the socket, so once the destructor has signalled, a pending query is
    // not served.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Bytes query(4096);
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        recvfrom(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    query.resize(static_cast<size_t>(n));
    // An empty optional from the answer function sends nothing; a reply goes back to the address
    // the query came from.
    if (auto reply = answer_(query)) {
      sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
}

StubServer::~StubServer() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_.Get(), &one, sizeof one);
    thread_.join();
  }
}

}  // namespace dns
