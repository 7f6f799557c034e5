/*
 * Decides DMARC alignment between the From domain and the domains SPF and DKIM authenticated, and
 * combines them with a published policy into pass, temperror, fail or none plus a short reason.
 * isAligned lowercases both domains and then needs either equality (strict) or that one domain
 * contains the other as a dot-separated suffix (relaxed). Evaluate applies this to SPF only when
 * SPF passed, and to DKIM results in the order given. ExtractFromDomain takes a From value
 * loosely, while ParseFromDomain parses it strictly and refuses anything it cannot read as one
 * plain address.
 */
#include "internal/dmarc/align.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/text.h"

namespace dmarc {
namespace {

// True only when parent is a dot-separated suffix: "mail.example.com" under "example.com" holds,
// "badexample.com" fails the dot check, and equal strings give false.
bool IsSubdomainOf(std::string_view sub, std::string_view parent) {
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

// Either domain may be the subdomain; "a.example.com" against "b.example.com" gives false because
// neither contains the other.
bool hasSameOrganizationalDomain(std::string_view a, std::string_view b) {
  return a == b || IsSubdomainOf(a, b) || IsSubdomainOf(b, a);
}

// An empty side never aligns; strict alignment needs the lowercased domains to be equal.
bool isAligned(std::string_view domain, std::string_view from_domain, Alignment alignment) {
  if (domain.empty() || from_domain.empty()) return false;
  const std::string a = base::ToLower(domain);
  const std::string b = base::ToLower(from_domain);
  if (a == b) return true;
  return alignment == Alignment::kRelaxed && hasSameOrganizationalDomain(a, b);
}

Evaluation Evaluate(std::string_view from_domain, spf::Verdict spf_result,
                    std::string_view spf_domain, const std::optional<Policy>& policy,
                    std::span<const dkim::VerificationResult> dkim_results) {
  // No other check runs without a policy that names a Policy value.
  if (!policy || policy->Policy.empty()) return {Verdict::kNone, "no policy"};

  const std::string_view spf_word = spf::VerdictText(spf_result);
  const bool spf_aligned =
      spf_result == spf::Verdict::kPass && isAligned(spf_domain, from_domain, policy->AlignmentSPF);

  // The first passing, aligned DKIM result wins, and its Domain goes into the reason.
  const dkim::VerificationResult* dkim_aligned = nullptr;
  for (const dkim::VerificationResult& r : dkim_results) {
    if (r.Result == dkim::Verdict::kPass &&
        isAligned(r.Domain, from_domain, policy->AlignmentDKIM)) {
      dkim_aligned = &r;
      break;
    }
  }

  if (spf_aligned || dkim_aligned != nullptr) {
    // An aligned SPF pass alone gives "spf=pass,dkim=".
    return {Verdict::kPass, fmt::format("spf={},dkim={}", spf_word,
                                        dkim_aligned != nullptr ? dkim_aligned->Domain : "")};
  }
  // A lookup that failed for a moment may have hidden the aligned pass;
  // failing now would bounce mail the sender's retry would deliver.
  const bool dkim_temperror = std::ranges::any_of(
      dkim_results, [](const auto& r) { return r.Result == dkim::Verdict::kTempError; });
  // Reached only when nothing aligned passed; an SPF temperror or any DKIM temperror turns the
  // fail into temperror.
  if (spf_result == spf::Verdict::kTempError || dkim_temperror) {
    return {Verdict::kTempError, fmt::format("spf={} dkim={} (lookup failed)", spf_word,
                                             dkim_temperror ? "temperror" : "fail")};
  }
  return {Verdict::kFail, fmt::format("spf={} dkim={} (no alignment)", spf_word, "fail")};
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

namespace {

// Letters, digits and hyphens in dot-separated labels: the only domains
// that go into the policy lookup and our header field.
bool isPlainDomain(std::string_view domain) {
  // At most 253 characters in total and 63 per label; empty labels reject "a..b" and a trailing
  // dot.
  if (domain.empty() || domain.size() > 253) return false;
  for (const std::string& label : base::Split(domain, '.')) {
    if (label.empty() || label.size() > 63) return false;
    for (const char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> ParseFromDomain(std::string_view from_value) {
  // Comments and quoted strings are read first, so that no "<", "@" or ","
  // inside them is taken for structure; a quoted string stays as one word.
  std::string plain;
  // depth counts open comments and quoted marks an open quoted string; text inside either is kept
  // out of `plain`.
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < from_value.size(); ++i) {
    const char c = from_value[i];
    if (c == '\\' && (quoted || depth > 0)) {
      // A backslash at the very end of the value escapes nothing, so the value is refused.
      if (++i == from_value.size()) return std::nullopt;
      // Inside a quoted string an escape adds another 'q', so `plain` gets 'q' for the opening
      // quote and one per escape, never the quoted text.
      if (quoted) plain.push_back('q');
      continue;
    }
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // An unmatched ')' is refused; closing the outermost comment leaves one space.
      if (depth-- == 0) return std::nullopt;
      if (depth == 0) plain.push_back(' ');
    } else if (depth > 0) {
      continue;
    } else if (c == '"') {
      quoted = true;
      plain.push_back('q');
    } else {
      plain.push_back(c);
    }
  }
  if (quoted || depth != 0) return std::nullopt;
  // More than one address, or a group, names no single author.
  if (plain.find_first_of(",:;") != std::string::npos) return std::nullopt;

  std::string_view address = plain;
  if (const size_t open = plain.find('<'); open != std::string::npos) {
    const size_t close = plain.find('>', open);
    if (close == std::string::npos) return std::nullopt;
    const std::string_view phrase = std::string_view(plain).substr(0, open);
    if (phrase.find_first_of("@>") != std::string_view::npos) return std::nullopt;
    if (!base::TrimSpace(std::string_view(plain).substr(close + 1)).empty()) return std::nullopt;
    address = std::string_view(plain).substr(open + 1, close - open - 1);
  } else if (plain.find('>') != std::string::npos) {
    return std::nullopt;
  }
  // Spaces, tabs and line breaks are dropped, so a folded address still reads as one.
  std::string compact;
  for (const char c : address) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
  }
  const size_t at = compact.find('@');
  // Exactly one '@', and not as the first character.
  if (at == 0 || at == std::string::npos || compact.find('@', at + 1) != std::string::npos) {
    return std::nullopt;
  }
  const std::string_view domain = std::string_view(compact).substr(at + 1);
  if (!isPlainDomain(domain)) return std::nullopt;
  return base::ToLower(domain);
}

}  // namespace dmarc
