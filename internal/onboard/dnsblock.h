// The DNS records an administrator publishes for a new mail domain, as one
// text block in zone-file style relative to the domain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace onboard {

std::string DNSBlock(std::string_view domain, std::string_view mailHost,
                     std::string_view dkimSelector, std::string_view dkimTXT,
                     std::string_view serverAddress, std::string_view mtaSTSID);

// The reverse DNS the addresses outgoing mail leaves from need: one PTR
// record each, naming the mail host. Set where the address is hosted, not
// in the domain's zone; empty when no source address is configured.
std::string OutboundBlock(const std::vector<std::string>& sourceIPs, std::string_view mailHost);

}  // namespace onboard
