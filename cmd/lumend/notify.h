// Tells the service manager how the daemon is doing (the sd_notify
// protocol): READY=1 once every listener is bound, RELOADING=1 and READY=1
// around a reload asked for by SIGHUP, STOPPING=1 at shutdown, and a one-line
// STATUS= summary. Without NOTIFY_SOCKET in the environment nothing is sent.
#pragma once

#include <string_view>

namespace serve {

void NotifyReady(std::string_view status);
void NotifyReloading();
void NotifyStatus(std::string_view status);
void NotifyStopping();

}  // namespace serve
