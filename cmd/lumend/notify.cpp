#include "cmd/lumend/notify.h"

#include <systemd/sd-daemon.h>

#include <string>

#include "internal/base/log.h"

namespace serve {
namespace {

void send(const std::string& state) {
  // 0: no service manager listens; below 0: it could not be told, which
  // must not stop the daemon, only be seen.
  if (const int sent = sd_notify(0, state.c_str()); sent < 0) {
    base::Logf("[lumend] notify service manager: error {}", -sent);
  }
}

// One line, as the service manager shows it.
std::string statusLine(std::string_view status) {
  std::string line(status);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

void NotifyReady(std::string_view status) {
  send("READY=1\nSTATUS=" + statusLine(status));
}

void NotifyReloading() { send("RELOADING=1"); }

void NotifyStatus(std::string_view status) { send("STATUS=" + statusLine(status)); }

void NotifyStopping() { send("STOPPING=1\nSTATUS=shutting down"); }

}  // namespace serve
