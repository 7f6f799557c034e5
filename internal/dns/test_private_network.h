// Test support: moves the calling process into private mount and network
// namespaces, where tests may bind any port (53 for a DNS server, the mail
// ports) and the system resolver asks a server on 127.0.0.1. Programs the
// test starts afterwards live in the same private network.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace dns {

// Must be called while the process has one thread only. Brings up the
// loopback interface, adds each IPv4 address to it (as addresses that are
// not loopback ones, so they count as this machine's own) and puts a
// resolv.conf naming 127.0.0.1 over /etc/resolv.conf.
base::Result<void> EnterPrivateNetwork(const std::vector<std::string>& extraAddresses);

}  // namespace dns
