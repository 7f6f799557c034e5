#include "internal/acme/test_pebble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "internal/acme/client.h"
#include "internal/net/testcert.h"

namespace acme {
namespace {

constexpr const char* kPebble = "/usr/bin/pebble";
// The last line pebble prints once it serves.
constexpr std::string_view kReadyLine = "ACME directory available at";

base::Result<int> freeTCPPort() {
  const base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(fmt::format("bind: {}", std::strerror(errno)));
  }
  return ntohs(addr.sin_port);
}

}  // namespace

base::Result<std::unique_ptr<TestPebble>> TestPebble::Start(const Options& options) {
  auto pebble = std::make_unique<TestPebble>();
  try {
    pebble->tmp_ = std::make_unique<base::testutil::TempDir>("lumend-pebble");
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  pebble->dir_ = pebble->tmp_->Path();
  // Its ports are picked free a moment before pebble binds them; another
  // process may take one meanwhile, so a failed start is tried again.
  base::Error last("pebble did not start");
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto ok = pebble->launch(options);
    if (ok) return pebble;
    last = ok.error();
    pebble->stop();
  }
  return base::Fail(last);
}

base::Result<void> TestPebble::launch(const Options& options) {
  auto ca = net::MakeTestCA("pebble listener test CA");
  if (!ca) return base::Fail(ca.error());
  auto leaf = net::MakeTestLeaf(*ca, {"127.0.0.1", "localhost"});
  if (!leaf) return base::Fail(leaf.error());
  tlsRoot_ = ca->cert_pem;
  std::ofstream(dir_ + "/cert.pem") << leaf->cert_pem;
  std::ofstream(dir_ + "/key.pem") << leaf->key_pem;
  auto port = freeTCPPort();
  auto management = freeTCPPort();
  auto tlsPort = freeTCPPort();
  if (!port || !management || !tlsPort) return base::Fail("no free port");
  port_ = *port;
  managementPort_ = *management;
  std::ofstream(dir_ + "/pebble.json") << fmt::format(
      R"({{"pebble":{{"listenAddress":"127.0.0.1:{}","managementListenAddress":"127.0.0.1:{}",)"
      R"("certificate":"{}/cert.pem","privateKey":"{}/key.pem","httpPort":{},"tlsPort":{},)"
      R"("ocspResponderURL":"","externalAccountBindingRequired":false}}}})",
      port_, managementPort_, dir_, dir_, options.httpPort, *tlsPort);

  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0)
    return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  base::Fd readEnd(pipe[0]);
  base::Fd writeEnd(pipe[1]);
  std::string config = dir_ + "/pebble.json";
  std::string arg0 = "pebble", arg1 = "-config", arg3 = "-dnsserver";
  char* argv[] = {arg0.data(),
                  arg1.data(),
                  config.data(),
                  arg3.data(),
                  const_cast<char*>(options.dnsServer.c_str()),
                  nullptr};
  // No random sleeps before validation, and good nonces turned away only
  // when a test asks: tests want the same run every time.
  std::string env0 = "PEBBLE_VA_NOSLEEP=1";
  std::string env1 = fmt::format("PEBBLE_WFE_NONCEREJECT={}", options.nonceRejectPercent);
  std::string env2 = "PATH=/usr/bin:/bin";
  char* envp[] = {env0.data(), env1.data(), env2.data(), nullptr};
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) return base::Fail(fmt::format("fork: {}", std::strerror(errno)));
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(writeEnd.Get(), 1);
    ::dup2(writeEnd.Get(), 2);
    ::execve(kPebble, argv, envp);
    ::_exit(127);
  }
  writeEnd.Reset();
  out_ = std::move(readEnd);

  // Read its output until it says it serves, or it ends, or 30 s pass.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  while (log_.find(kReadyLine) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out_.Get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return base::Fail("pebble did not start within 30 seconds; log: " + log_);
    }
    ssize_t n = ::read(out_.Get(), buf, sizeof buf);
    if (n <= 0) return base::Fail("pebble exited; log: " + log_);
    log_.append(buf, static_cast<size_t>(n));
  }
  // Pebble says it listens just before it does, and brings up its
  // management interface on the side: ask both until they answer.
  http::Client transport(TransportOptions(tlsRoot_));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail("pebble does not answer; log: " + log_);
    auto ctx = base::Context::Background().WithTimeout(left);
    auto dir = transport.Do(ctx, {.URL = DirectoryURL()});
    auto roots = transport.Do(ctx, {.URL = managementURL("/roots/0")});
    if (dir && dir->Status == 200 && roots && roots->Status == 200) break;
    // Paces the next try, and notices a pebble that ended meanwhile.
    pollfd p{out_.Get(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      ssize_t n = ::read(out_.Get(), buf, sizeof buf);
      if (n <= 0) return base::Fail("pebble exited; log: " + log_);
      log_.append(buf, static_cast<size_t>(n));
    }
  }
  reader_ = std::thread([this] { drain(); });
  return {};
}

// Every read of the pipe happens under mu_ and takes only the bytes already
// there, so Log() can collect what pebble printed before it answered a
// request: a test that counts requests right after its client got a reply
// sees them all, however far behind this thread is.
bool TestPebble::readAvailableLocked() const {
  int available = 0;
  if (::ioctl(out_.Get(), FIONREAD, &available) != 0 || available <= 0) return false;
  std::string buf(static_cast<size_t>(available), '\0');
  ssize_t n = ::read(out_.Get(), buf.data(), buf.size());
  if (n <= 0) return false;
  log_.append(buf.data(), static_cast<size_t>(n));
  return true;
}

void TestPebble::drain() {
  for (;;) {
    pollfd p{out_.Get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    bool got = readAvailableLocked();
    // Hang-up with nothing left: pebble has ended.
    if (!got && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
  }
}

void TestPebble::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  if (reader_.joinable()) reader_.join();  // the pipe ends with the process
  out_.Reset();
  std::lock_guard lock(mu_);
  log_.clear();
}

TestPebble::~TestPebble() { stop(); }

std::string TestPebble::managementURL(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", managementPort_, path);
}

std::string TestPebble::DirectoryURL() const {
  return fmt::format("https://127.0.0.1:{}/dir", port_);
}

base::Result<std::string> TestPebble::IssuerRootPEM() const {
  http::Client transport(TransportOptions(tlsRoot_));
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto r = transport.Do(ctx, {.URL = managementURL("/roots/0")});
  if (!r) return base::Fail(r.error());
  if (r->Status != 200) return base::Fail(fmt::format("pebble roots: HTTP {}", r->Status));
  return r->Body;
}

std::string TestPebble::Log() const {
  std::lock_guard lock(mu_);
  if (out_.Valid()) readAvailableLocked();
  return log_;
}

int TestPebble::Requests(std::string_view methodAndPath) const {
  std::string needle = fmt::format("{} -> calling handler()", methodAndPath);
  std::string log = Log();
  int count = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace acme
