#include "internal/dmarc/align.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace dmarc {
namespace {

bool IsSubdomainOf(std::string_view sub, std::string_view parent) {
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

bool hasSameOrganizationalDomain(std::string_view a, std::string_view b) {
  return a == b || IsSubdomainOf(a, b) || IsSubdomainOf(b, a);
}

bool isAlignedStr(std::string_view /*result*/, std::string_view domain,
                  std::string_view from_domain, std::string_view alignment) {
  if (domain.empty() || from_domain.empty()) return false;
  const std::string a = base::ToLower(domain);
  const std::string b = base::ToLower(from_domain);
  if (a == b) return true;
  return alignment == kRelaxed && hasSameOrganizationalDomain(a, b);
}

Evaluation Evaluate(std::string_view from_domain, std::string_view spf_result,
                    std::string_view spf_domain, const std::optional<Policy>& policy,
                    std::span<const dkim::VerificationResult> dkim_results) {
  if (!policy || policy->Policy.empty()) return {"none", "no policy"};

  const bool spf_aligned = spf_result == "pass" &&
                           isAlignedStr(spf_result, spf_domain, from_domain, policy->AlignmentSPF);

  const dkim::VerificationResult* dkim_aligned = nullptr;
  for (const dkim::VerificationResult& r : dkim_results) {
    if (r.Result == "pass" &&
        isAlignedStr(r.Result, r.Domain, from_domain, policy->AlignmentDKIM)) {
      dkim_aligned = &r;
      break;
    }
  }

  if (spf_aligned || dkim_aligned != nullptr) {
    return {"pass", fmt::format("spf={},dkim={}", spf_result,
                                dkim_aligned != nullptr ? dkim_aligned->Domain : "")};
  }
  return {"fail", fmt::format("spf={} dkim={} (no alignment)", spf_result, "fail")};
}

std::string ExtractFromDomain(std::string_view from_value) {
  std::string_view address = from_value;
  const size_t open = address.rfind('<');
  const size_t close = address.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    address = address.substr(open + 1, close - open - 1);
  }
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return "";
  return base::ToLower(address.substr(at + 1));
}

}  // namespace dmarc
