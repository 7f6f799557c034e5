// The date form of mail header fields (RFC 5322), the one place it is written.
#pragma once

#include <chrono>
#include <string>

namespace base {

// "Mon, 02 Jan 2006 15:04:05 +0000", in UTC.
std::string MailDateUTC(std::chrono::system_clock::time_point t);

}  // namespace base
