#include "internal/dns/test_nsd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/text.h"

namespace dns {
namespace {

constexpr const char* kNsd = "/usr/sbin/nsd";

// A port free for both UDP and TCP on 127.0.0.1 right now. nsd binds it a
// moment later; Start retries with another port if someone took it.
base::Result<uint16_t> FreePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (udp >= 0) close(udp);
      return base::Fail(fmt::format("bind UDP: {}", std::strerror(errno)));
    }
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool tcp_free =
        tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (tcp >= 0) close(tcp);
    close(udp);
    if (tcp_free) return ntohs(addr.sin_port);
  }
  return base::Fail("no free port on 127.0.0.1");
}

base::Result<void> WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) return base::Fail(fmt::format("write {}", path));
  return {};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A plain SOA query for origin with the given id.
std::vector<unsigned char> SoaQuery(const std::string& origin, uint16_t id) {
  std::vector<unsigned char> q = {static_cast<unsigned char>(id >> 8),
                                  static_cast<unsigned char>(id),
                                  0,
                                  0,
                                  0,
                                  1,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0};
  for (const std::string& label : base::Split(origin, '.')) {
    if (label.empty()) continue;
    q.push_back(static_cast<unsigned char>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 6, 0, 1});
  return q;
}

}  // namespace

base::Result<std::unique_ptr<TestNsd>> TestNsd::Start(const std::vector<Zone>& zones) {
  return StartOnPort(zones, 0);
}

base::Result<std::unique_ptr<TestNsd>> TestNsd::StartOnPort(const std::vector<Zone>& zones,
                                                            uint16_t port) {
  if (zones.empty()) return base::Fail("nsd needs at least one zone");
  auto server = std::make_unique<TestNsd>();
  server->fixed_port_ = port;
  try {
    server->tmp_ = std::make_unique<base::testutil::TempDir>("lumend-nsd");
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  server->dir_ = server->tmp_->Path();

  // A port can be taken between FreePort and nsd's bind; try a few.
  base::Error last("nsd did not start");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto launched = server->Launch(zones); !launched) {
      last = launched.error();
      server->Stop();
      continue;
    }
    if (auto ready = server->AwaitReady(zones.front().origin); !ready) {
      last = ready.error();
      server->Stop();
      continue;
    }
    return server;
  }
  return base::Fail(last);
}

base::Result<void> TestNsd::Launch(const std::vector<Zone>& zones) {
  if (fixed_port_ != 0) {
    port_ = fixed_port_;
  } else {
    auto port = FreePort();
    if (!port) return base::Fail(port.error());
    port_ = *port;
  }

  // Running as root, nsd would switch to its system user and chroot; both
  // are switched off so it stays within this directory.
  std::string conf = fmt::format(
      "server:\n"
      "  ip-address: 127.0.0.1@{port}\n"
      "  username: \"\"\n"
      "  chroot: \"\"\n"
      "  zonesdir: \"{dir}\"\n"
      "  pidfile: \"{dir}/nsd.pid\"\n"
      "  xfrdfile: \"{dir}/xfrd.state\"\n"
      "  zonelistfile: \"{dir}/zone.list\"\n"
      "  database: \"\"\n"
      "  logfile: \"{dir}/nsd.log\"\n"
      "  server-count: 1\n"
      "  verbosity: 1\n"
      // Tests ask many questions quickly; rate limiting would drop some.
      "  rrl-ratelimit: 0\n"
      "  rrl-whitelist-ratelimit: 0\n"
      "remote-control:\n"
      "  control-enable: no\n",
      fmt::arg("port", port_), fmt::arg("dir", dir_));
  for (size_t i = 0; i < zones.size(); ++i) {
    const std::string file = fmt::format("{}/zone{}.zone", dir_, i);
    if (auto ok = WriteFile(
            file, fmt::format("$ORIGIN {}.\n$TTL 300\n{}", zones[i].origin, zones[i].text));
        !ok) {
      return ok;
    }
    conf += fmt::format("zone:\n  name: \"{}\"\n  zonefile: \"{}\"\n", zones[i].origin, file);
  }
  const std::string conf_path = dir_ + "/nsd.conf";
  if (auto ok = WriteFile(conf_path, conf); !ok) return ok;

  // Everything the child needs is prepared before fork.
  std::string arg0 = "nsd", arg1 = "-d", arg2 = "-c";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), const_cast<char*>(conf_path.c_str()),
                  nullptr};
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) return base::Fail(fmt::format("fork: {}", std::strerror(errno)));
  if (pid_ == 0) {
    // Take nsd down with the test process, even if the test crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(kNsd, argv);
    _exit(127);
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) return base::Fail(fmt::format("pidfd_open: {}", std::strerror(errno)));
  return {};
}

base::Result<void> TestNsd::AwaitReady(const std::string& origin) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  base::Result<void> result = base::Fail("nsd did not answer within 20 seconds");
  // One id for every try: queries sent before nsd was serving may be
  // answered late, and any answer shows it serves now.
  const uint16_t id = 0x4c55;
  const std::vector<unsigned char> query = SoaQuery(origin, id);
  while (std::chrono::steady_clock::now() < deadline) {
    // Until nsd has bound the port the query may be lost; the answer wait
    // below paces the next try.
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      result = base::Fail("nsd exited");
      break;
    }
    if (fds[0].revents & POLLIN) {
      unsigned char reply[512];
      const ssize_t n = recv(fd, reply, sizeof reply, 0);
      // A reply for the zone: id matches, QR set, RCODE NOERROR.
      if (n >= 12 && reply[0] == (id >> 8) && reply[1] == (id & 0xff) && (reply[2] & 0x80) &&
          (reply[3] & 0x0f) == 0) {
        result = {};
        break;
      }
    }
  }
  close(fd);
  if (!result)
    return base::Fail(
        fmt::format("{}; log: {}", result.error().Message(), ReadFile(dir_ + "/nsd.log")));
  return result;
}

void TestNsd::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    pollfd exited{pidfd_, POLLIN, 0};
    if (pidfd_ < 0 || poll(&exited, 1, 10'000) <= 0) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
}

TestNsd::~TestNsd() { Stop(); }

std::string TestNsd::Address() const { return fmt::format("127.0.0.1:{}", port_); }

}  // namespace dns
