// One record of every login attempt on submission and IMAP: counted by
// service and outcome for the metrics endpoint, and, when refused, logged in
// one fixed shape that log watchers (fail2ban) can match:
//
//   [auth] login failed for "<name>" from <ip> service=<smtp|imap> reason=<reason>
//   [auth] login throttled for "<name>" from <ip> service=<smtp|imap>
//
// The name is the client's, so it is always quoted with its quotes and
// control characters escaped: no name can end the quoted part early and
// make the line name another address.
#pragma once

#include <string_view>

namespace shared {

enum class LoginOutcome { kOK, kFailed, kThrottled };

void RecordLogin(std::string_view service, LoginOutcome outcome, std::string_view name,
                 std::string_view ip, std::string_view reason = "");

// The reasons the services give.
inline constexpr std::string_view kUnknownUser = "unknown_user";
inline constexpr std::string_view kWrongPassword = "wrong_password";

}  // namespace shared
