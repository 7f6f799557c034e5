// The content scanner seam of the MX service: one operation that turns a
// message into a verdict. Implementations fail open, so a scanner outage
// never blocks mail.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace antispam {

inline constexpr std::string_view kActionAccept = "accept";
inline constexpr std::string_view kActionReject = "reject";
inline constexpr std::string_view kActionQuarantine = "quarantine";

struct Verdict {
  std::string Action;  // kActionAccept, kActionReject or kActionQuarantine
  double Score = 0;
  std::string Reason;  // may be empty
};

class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual Verdict Scan(const base::Context& ctx, std::string_view message) const = 0;
};

}  // namespace antispam
