// The DNS records an administrator publishes for a new mail domain, as one
// text block in zone-file style relative to the domain.
#pragma once

#include <string>
#include <string_view>

namespace onboard {

std::string DNSBlock(std::string_view domain, std::string_view mailHost,
                     std::string_view dkimSelector, std::string_view dkimTXT,
                     std::string_view serverAddress, std::string_view mtaSTSID);

}  // namespace onboard
