// The result of an SPF check, apart from the checker that makes it: DMARC
// and the Authentication-Results field read it without linking the checker
// (target lumend_spf_verdict).
#pragma once

#include <string_view>

namespace spf {

// The result of a check; it becomes its word only where it leaves the code
// (header fields, logs, the database).
enum class Verdict { kPass, kFail, kSoftFail, kNeutral, kNone, kPermError, kTempError };

// The verdict's word: "pass", "fail", "softfail", "neutral", "none",
// "permerror" or "temperror".
constexpr std::string_view VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass:
      return "pass";
    case Verdict::kFail:
      return "fail";
    case Verdict::kSoftFail:
      return "softfail";
    case Verdict::kNeutral:
      return "neutral";
    case Verdict::kNone:
      return "none";
    case Verdict::kPermError:
      return "permerror";
    case Verdict::kTempError:
      return "temperror";
  }
  return "none";
}

}  // namespace spf
