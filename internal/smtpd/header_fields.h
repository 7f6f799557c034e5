// The header fields of a message as it arrived: the one reading of the
// header block that the services share for the fields they check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace smtpd {

// The values of every field of the message's header block (up to the first
// empty line) with this name, in any letter case and with white space
// allowed before the colon; unfolded (only the line breaks go) and
// trimmed, in order.
std::vector<std::string> HeaderFieldValues(std::string_view message, std::string_view name);

}  // namespace smtpd
