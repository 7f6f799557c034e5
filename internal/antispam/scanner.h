// The content scanner seam of the MX service: one operation that turns a
// message into a verdict. Implementations fail open, so a scanner outage
// never blocks mail.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace antispam {

// What to do with a message, as the scanner or the DMARC policy decides; it
// becomes its word only in header fields and logs.
enum class Action { kAccept, kReject, kQuarantine };

// The action's word: "accept", "reject" or "quarantine".
constexpr std::string_view ActionText(Action action) {
  switch (action) {
    case Action::kAccept:
      return "accept";
    case Action::kReject:
      return "reject";
    case Action::kQuarantine:
      return "quarantine";
  }
  return "accept";
}

struct Verdict {
  antispam::Action Action = antispam::Action::kAccept;
  double Score = 0;
  std::string Reason;  // may be empty
};

class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual Verdict Scan(const base::Context& ctx, std::string_view message) const = 0;
};

}  // namespace antispam
