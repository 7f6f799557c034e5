// Input reader and socket-pair peer for the harnesses.
#include "fuzz/support.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/tempdir_for_test.h"

namespace fuzz {

uint8_t Input::Byte() {
  if (rest_.empty()) return 0;
  const auto byte = static_cast<uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return byte;
}

std::string_view Input::Line() { return Until("\n"); }

std::string_view Input::Until(std::string_view separator) {
  const size_t at = rest_.find(separator);
  if (at == std::string_view::npos) return Rest();
  std::string_view piece = rest_.substr(0, at);
  rest_.remove_prefix(at + separator.size());
  return piece;
}

std::string_view Input::Rest() {
  std::string_view all = rest_;
  rest_ = {};
  return all;
}

void Echo(std::string_view text) {
  static const bool enabled = std::getenv("LUMEND_FUZZ_ECHO") != nullptr;
  if (enabled) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
  }
}

const std::string& ScratchDir(std::string_view name) {
  // A static goes away when the process ends normally, and takes the
  // directory with it.
  static const base::testutil::TempDir dir("lumend-fuzz-" + std::string(name));
  return dir.Path();
}

namespace {

// Sends input on fd, half-closes, and reads until the other end closes.
void PlayPeer(int fd, std::string_view input) {
  bool sending = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  char sink[16384];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 10000) <= 0) return;  // the served side is stuck: give up
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n > 0) Echo(std::string_view(sink, static_cast<size_t>(n)));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
  }
}

}  // namespace

void WithPeer(std::string_view input, const std::function<void(net::Conn&)>& serve) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  base::Fd peer(fds[1]);
  std::thread player(PlayPeer, peer.Get(), input);
  {
    net::Conn conn{base::Fd(fds[0])};
    conn.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    serve(conn);
  }  // closing our end ends the player's read loop
  player.join();
}

}  // namespace fuzz
