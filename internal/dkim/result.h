// The result of checking one DKIM signature, apart from the verifier that
// makes it: DMARC alignment and the Authentication-Results field read these
// types without linking the verifier (target lumend_dkim_result).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dkim {

// The result words, shared with DMARC, the Authentication-Results field and
// the stored records.
using VerifyResult = std::string;
inline constexpr std::string_view kResultPass = "pass";
inline constexpr std::string_view kResultFail = "fail";
inline constexpr std::string_view kResultPermError = "permerror";
inline constexpr std::string_view kResultTempError = "temperror";
inline constexpr std::string_view kResultNone = "none";

struct VerificationResult {
  std::string Domain;     // d= as written
  std::string Selector;   // s=
  std::string Algorithm;  // a=, "rsa-sha256" when absent or empty
  VerifyResult Result;
  std::string Reason;                // short explanation, may be empty
  std::optional<base::Error> Error;  // the underlying error, if any
};

}  // namespace dkim
