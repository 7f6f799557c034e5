#include "internal/antispam/test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "internal/base/text.h"

namespace antispam {
namespace {

// Binds a TCP socket to an ephemeral loopback port.
int BindLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Waits until fd is readable or the stop pipe fires; false on stop.
bool WaitReadable(int fd, int stop) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

TestHTTPServer::TestHTTPServer(std::optional<std::string> reply) : reply_(std::move(reply)) {
  listen_fd_ = BindLoopback(&port_);
  if (listen(listen_fd_, 16) != 0) throw std::runtime_error("listen failed");
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  stop_read_ = pipe_fds[0];
  stop_write_ = pipe_fds[1];
  thread_ = std::thread([this] { Serve(); });
}

TestHTTPServer::~TestHTTPServer() {
  (void)!write(stop_write_, "x", 1);
  thread_.join();
  close(listen_fd_);
  close(stop_read_);
  close(stop_write_);
}

std::string TestHTTPServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<RecordedRequest> TestHTTPServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string TestHTTPServer::Reply(int status, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {} Canned\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

void TestHTTPServer::Serve() {
  while (WaitReadable(listen_fd_, stop_read_)) {
    const int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Handle(conn);
    close(conn);
  }
}

namespace {

// Fills method, target and headers from the text before the blank line.
void ParseHead(std::string_view head, RecordedRequest& request) {
  const std::vector<std::string> lines = base::Split(head, '\n');
  const std::vector<std::string> first = base::Split(base::TrimSpace(lines[0]), ' ');
  request.method = first[0];
  request.target = first.size() > 1 ? first[1] : "";
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    request.headers[base::ToLower(lines[i].substr(0, colon))] =
        std::string(base::TrimSpace(lines[i].substr(colon + 1)));
  }
}

}  // namespace

void TestHTTPServer::Handle(int conn) {
  std::string data;
  size_t header_end = std::string::npos;
  size_t body_length = 0;
  RecordedRequest request;
  while (header_end == std::string::npos || data.size() < header_end + 4 + body_length) {
    if (!WaitReadable(conn, stop_read_)) return;
    char buf[4096];
    const ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      ParseHead(std::string_view(data).substr(0, header_end), request);
      if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        body_length = std::strtoull(it->second.c_str(), nullptr, 10);
      }
    }
  }
  request.body = data.substr(header_end + 4, body_length);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  if (!reply_) {
    // Hold the connection open, unanswered, until the server stops.
    pollfd stop = {stop_read_, POLLIN, 0};
    while (poll(&stop, 1, -1) < 0) {
    }
    return;
  }
  std::string_view rest = *reply_;
  while (!rest.empty()) {
    const ssize_t n = send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

RefusingPort::RefusingPort() { fd_ = BindLoopback(&port_); }
RefusingPort::~RefusingPort() { close(fd_); }

}  // namespace antispam
