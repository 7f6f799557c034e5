// Reading the records we ask for out of raw DNS replies. c-ares does the
// wire parsing; this layer turns its lists into our values and treats a
// reply that holds none of the asked records as "no such record".
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/dns/system_resolver.h"

namespace dns {

// Addresses as text from a reply to an A (family AF_INET) or AAAA
// (AF_INET6) query.
base::Result<std::vector<std::string>> ParseAddresses(std::span<const unsigned char> reply,
                                                      int family);

// MX records in the order of the reply.
base::Result<std::vector<MX>> ParseMX(std::span<const unsigned char> reply);

// Host names, without the final dot, from a reply to a PTR query.
base::Result<std::vector<std::string>> ParsePTR(std::span<const unsigned char> reply);

// The reverse name of an IP address text ("4.3.2.1.in-addr.arpa", the
// nibble form under ip6.arpa), or an error when the text is no IP address.
base::Result<std::string> ReverseName(std::string_view ip);

// One text per TXT record: its character strings joined without separator.
base::Result<std::vector<std::string>> ParseTXT(std::span<const unsigned char> reply);

}  // namespace dns
