// The result of checking one DKIM signature, apart from the verifier that
// makes it: DMARC alignment and the Authentication-Results field read these
// types without linking the verifier (target lumend_dkim_result).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dkim {

// What checking one signature concluded; it becomes its word only where it
// leaves the code (header fields, logs, the database).
enum class Verdict { kPass, kFail, kPermError, kTempError, kNone };

// The verdict's word: "pass", "fail", "permerror", "temperror" or "none".
constexpr std::string_view VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass:
      return "pass";
    case Verdict::kFail:
      return "fail";
    case Verdict::kPermError:
      return "permerror";
    case Verdict::kTempError:
      return "temperror";
    case Verdict::kNone:
      return "none";
  }
  return "none";
}

struct VerificationResult {
  std::string Domain;     // d= as written
  std::string Selector;   // s=
  std::string Algorithm;  // a=, "rsa-sha256" when absent or empty
  Verdict Result = Verdict::kNone;
  std::string Reason;                // short explanation, may be empty
  std::optional<base::Error> Error;  // the underlying error, if any
};

}  // namespace dkim
