// The result of a DMARC evaluation, apart from the evaluator that makes it:
// the Authentication-Results field reads it without linking the report
// machinery (target lumend_dmarc_verdict).
#pragma once

#include <string_view>

namespace dmarc {

// What the evaluation of one message concluded; it becomes its word only
// where it leaves the code (header fields, logs, the database).
enum class Verdict { kPass, kFail, kNone, kPermError, kTempError };

// The verdict's word: "pass", "fail", "none", "permerror" or "temperror".
constexpr std::string_view VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass:
      return "pass";
    case Verdict::kFail:
      return "fail";
    case Verdict::kNone:
      return "none";
    case Verdict::kPermError:
      return "permerror";
    case Verdict::kTempError:
      return "temperror";
  }
  return "none";
}

}  // namespace dmarc
