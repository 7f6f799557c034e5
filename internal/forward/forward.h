// Group expansion: a group address stands for a list of members, which may be
// local mailboxes, other groups or addresses outside the system. Expand walks
// the groups depth first and sorts every address it reaches into one list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace forward {

// What expansion needs to know about the system's addresses.
class Directory {
 public:
  virtual ~Directory() = default;
  // The members of the group local@domain, or nothing when it is no group.
  virtual base::Result<std::optional<std::vector<std::string>>> GroupMembers(
      std::string_view domain, std::string_view local_part) = 0;
  // True when the (lower-cased) address is a local mailbox.
  virtual bool HasUser(std::string_view address) = 0;
  // True when the domain is hosted here.
  virtual bool IsLocalDomain(std::string_view domain) = 0;
};

struct Expansion {
  std::vector<std::string> Local;     // mailboxes to deliver to
  std::vector<std::string> External;  // addresses in domains not hosted here
  std::vector<std::string> Unknown;   // hosted-domain addresses that are neither
};

// Groups nested deeper than this are not followed.
inline constexpr int kMaxDepth = 10;

Expansion Expand(Directory& directory, std::string_view address);

}  // namespace forward
