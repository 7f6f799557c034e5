// DMARC evaluation of one message: whether the SPF or a DKIM result is
// aligned with the header From domain under the published policy.
// "Relaxed" alignment here means equal domains or one a subdomain of the
// other; there is no public-suffix knowledge.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/dkim/result.h"
#include "internal/dmarc/policy.h"
#include "internal/dmarc/verdict.h"
#include "internal/spf/verdict.h"

namespace dmarc {

struct Evaluation {
  // kPass, kFail, kNone, or kTempError when nothing aligned passed and the
  // SPF or a DKIM result was temperror.
  Verdict result = Verdict::kNone;
  std::string detail;
};

// spf_domain is the envelope sender's domain, given only when SPF passed.
Evaluation Evaluate(std::string_view from_domain, spf::Verdict spf_result,
                    std::string_view spf_domain, const std::optional<Policy>& policy,
                    std::span<const dkim::VerificationResult> dkim_results);

// The lower-cased domain of the address in a From header value, or empty.
std::string ExtractFromDomain(std::string_view from_value);

// The lower-cased domain of the one author in an unfolded From field
// value, read as an address with optional display name, quoted strings and
// comments. None when the value lists no address or several, does not
// parse, or its domain is not a plain domain name.
std::optional<std::string> ParseFromDomain(std::string_view from_value);

bool isAligned(std::string_view domain, std::string_view from_domain, Alignment alignment);
bool hasSameOrganizationalDomain(std::string_view a, std::string_view b);

}  // namespace dmarc
