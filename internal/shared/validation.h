// Input rules for what administrators create: domain names and account
// passwords.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace shared {

// A host name of at least two labels, ASCII letters, digits and inner
// hyphens only, 253 bytes at most, no trailing dot.
bool IsValidDomainName(std::string_view name);

// Nothing, or an error naming the first rule the password breaks: at least
// 12 characters (code points, not bytes), an upper-case letter, a lower-case
// letter, a decimal digit of any script, and a character that is neither a
// letter, nor a decimal digit, nor white space.
base::Result<void> ValidatePassword(std::string_view password);

}  // namespace shared
