// The content scanner over an rspamd server's HTTP interface: the message
// is posted to /checkv2 and rspamd's action becomes our verdict. Every
// failure fails open with one log line, so mail flows while rspamd is down.
// The password is a secret: it goes only into its request header.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/antispam/http_client.h"
#include "internal/antispam/scanner.h"

namespace antispam {

inline constexpr std::chrono::milliseconds kDefaultScanTimeout = std::chrono::seconds(10);

class RspamdScanner : public Scanner {
 public:
  std::string URL;       // base address of the HTTP interface, e.g. http://127.0.0.1:11333
  std::string Password;  // sent in the "Password" header when not empty
  std::shared_ptr<const HTTPClient> Client;  // DefaultHTTPClient() when null
  std::chrono::milliseconds Timeout{0};      // per scan; not positive means 10 seconds

  Verdict Scan(const base::Context& ctx, std::string_view message) const override;
};

// The shared failure path of Scan: logs the reason and accepts.
Verdict failOpenText(std::string reason);
template <typename... Args>
Verdict failOpen(fmt::format_string<Args...> format, Args&&... args) {
  return failOpenText(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace antispam
