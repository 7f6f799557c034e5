/*
 * Moves the calling process into new mount and network namespaces, using a user namespace that
 * maps the caller to root when a plain unshare is refused. It then brings up lo, adds each extra
 * address as an alias with a single-host mask, and bind-mounts a generated resolv.conf over
 * /etc/resolv.conf. The namespaces must come first so that the interface and mount changes only
 * touch the private copies.
 */
#include "internal/dns/test_private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "internal/base/fd.h"
#include "internal/base/tempdir_for_test.h"

namespace dns {
namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite it.
base::Error sysError(std::string_view op) {
  return base::Error(fmt::format("{}: {}", op, std::strerror(errno)));
}

// Without root, a user namespace makes us root inside it.
base::Result<void> unshareAsRoot() {
  // Only EPERM leads to the user-namespace fallback; any other failure is returned as is.
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) return {};
  if (errno != EPERM) return base::Fail(sysError("unshare"));
  // The ids are read before the second unshare, because the new user namespace has no id mapping
  // until uid_map is written.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return base::Fail(sysError("unshare with a user namespace"));
  }
  // An unprivileged process must deny setgroups before it may write gid_map; "0 1000 1" makes uid
  // 1000 root inside.
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << fmt::format("0 {} 1", uid);
  std::ofstream("/proc/self/gid_map") << fmt::format("0 {} 1", gid);
  return {};
}

base::Result<void> setInterface(int sock, const std::string& name, const std::string& address) {
  ifreq req{};
  // The ifreq is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays terminated.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // An empty address only brings the interface up.
  if (!address.empty()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
    in->sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) {
      return base::Fail(fmt::format("not an IPv4 address: {}", address));
    }
    if (ioctl(sock, SIOCSIFADDR, &req) != 0) return base::Fail(sysError("set address " + name));
    ifreq mask{};
    std::strncpy(mask.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto* m = reinterpret_cast<sockaddr_in*>(&mask.ifr_netmask);
    m->sin_family = AF_INET;
    m->sin_addr.s_addr = INADDR_NONE;  // 255.255.255.255: this address alone
    if (ioctl(sock, SIOCSIFNETMASK, &mask) != 0) return base::Fail(sysError("set mask " + name));
  }
  // The flags are read first so that setting IFF_UP keeps the others.
  if (ioctl(sock, SIOCGIFFLAGS, &req) != 0) return base::Fail(sysError("get flags " + name));
  req.ifr_flags |= IFF_UP;
  if (ioctl(sock, SIOCSIFFLAGS, &req) != 0) return base::Fail(sysError("bring up " + name));
  return {};
}

}  // namespace

base::Result<void> EnterPrivateNetwork(const std::vector<std::string>& extraAddresses) {
  if (auto entered = unshareAsRoot(); !entered) return entered;
  // Mounts made here must not leak back into the parent's namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::Fail(sysError("make mounts private"));
  }

  {
    const base::Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.Valid()) return base::Fail(sysError("socket"));
    base::Result<void> up = setInterface(sock.Get(), "lo", "");
    for (size_t i = 0; up && i < extraAddresses.size(); ++i) {
      up = setInterface(sock.Get(), fmt::format("lo:{}", i + 1), extraAddresses[i]);
    }
    if (!up) return up;
  }

  // The bind keeps the file's contents reachable; the directory is not
  // needed once it is made.
  std::optional<base::testutil::TempDir> dir;
  try {
    dir.emplace("lumend-resolv");
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  const std::string path = dir->Path() + "/resolv.conf";
  if (!(std::ofstream(path) << "nameserver 127.0.0.1\n")) {
    return base::Fail(sysError("write resolv.conf"));
  }
  if (mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return base::Fail(sysError("bind resolv.conf"));
  }
  return {};
}

}  // namespace dns
