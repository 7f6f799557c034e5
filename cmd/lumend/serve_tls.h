// The TLS identity of the mail listeners: one server configuration shared
// by all of them, and the mode it came from for the start-up line.
#pragma once

#include <memory>
#include <string>

#include "cmd/lumend/directory.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/net/tls.h"

namespace serve {

struct TLSIdentity {
  std::shared_ptr<const net::TLSServerConfig> Config;
  std::string Mode;
};

// The certificate and key files of the configuration.
base::Result<TLSIdentity> resolveTLS(const config::Config& cfg, const HostMap& host_map);

}  // namespace serve
