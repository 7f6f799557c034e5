// The author fields of a submitted message (From, and Sender when present)
// read as lists of addresses, so that the service can hold a logged-in user
// to the addresses that are theirs. smtpd::HeaderFieldValues finds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace smtp {

// The addresses of an address-list field value (RFC 5322 3.4): each
// mailbox's address without display name, comments or angle brackets, the
// members of a group among them, in order. Nothing when the value does not
// parse or names something that is no address, so that nothing hides an
// address from the caller.
std::optional<std::vector<std::string>> parseAddressList(std::string_view value);

}  // namespace smtp
