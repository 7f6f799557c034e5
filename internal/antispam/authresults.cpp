#include "internal/antispam/authresults.h"

#include <fmt/format.h>

#include <string>

#include "internal/base/text.h"

namespace antispam {
namespace {

// The domains and selector come from the message itself; a line break in
// them (a folded d= value, a bare LF in the From line) must not start a new
// header field in the stored message.
std::string OneLine(std::string value) {
  std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  return value;
}

// Letters, digits and hyphens in dot-separated labels. Names from the
// message that are anything else are left out of our field rather than
// written into it.
bool isPlainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (const std::string& label : base::Split(name, '.')) {
    if (label.empty() || label.size() > 63) return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

// The authserv-id a field value starts with: the text before the first
// ";", up to the first white space or comment.
std::string_view authservOf(std::string_view value) {
  value = base::TrimSpace(value.substr(0, value.find(';')));
  return value.substr(0, value.find_first_of(" \t\r\n("));
}

// "pass" with the domain and selector of the first passing signature, else
// the first signature's result.
std::string dkimClause(std::span<const dkim::VerificationResult> dkim) {
  if (dkim.empty()) return "none";
  for (const dkim::VerificationResult& r : dkim) {
    if (r.Result != dkim::Verdict::kPass) continue;
    std::string clause = "pass";
    if (isPlainName(r.Domain)) clause += " header.d=" + r.Domain;
    if (isPlainName(r.Selector)) clause += " header.s=" + r.Selector;
    return clause;
  }
  return std::string(dkim::VerdictText(dkim.front().Result));
}

}  // namespace

std::string WithoutOwnAuthResults(std::string message, std::string_view authserv_id) {
  const size_t headerEnd = message.find("\r\n\r\n");
  const std::string_view header = std::string_view(message).substr(
      0, headerEnd == std::string::npos ? message.size() : headerEnd + 2);
  std::string kept;
  bool removed = false;
  size_t start = 0;
  while (start < header.size()) {
    // One field: its first line and every continuation line.
    size_t end = header.find("\r\n", start);
    while (end != std::string_view::npos && end + 2 < header.size() &&
           (header[end + 2] == ' ' || header[end + 2] == '\t')) {
      end = header.find("\r\n", end + 2);
    }
    end = end == std::string_view::npos ? header.size() : end + 2;
    const std::string_view field = header.substr(start, end - start);
    start = end;
    const size_t colon = field.find(':');
    if (colon != std::string_view::npos &&
        base::EqualFold(base::TrimSpace(field.substr(0, colon)), "authentication-results") &&
        base::EqualFold(authservOf(field.substr(colon + 1)), authserv_id)) {
      removed = true;
      continue;
    }
    kept += field;
  }
  if (!removed) return message;
  kept.append(message, header.size());
  return kept;
}

std::string BuildAuthResults(std::string_view authserv_id, std::string_view from_domain,
                             spf::Verdict spf_result,
                             std::span<const dkim::VerificationResult> dkim,
                             dmarc::Verdict dmarc_result, std::string_view dmarc_policy,
                             Action dmarc_action) {
  std::string value(base::TrimSpace(authserv_id));
  if (value.empty()) value = "unknown";
  value += fmt::format("; spf={}; dkim={}; dmarc={}", spf::VerdictText(spf_result),
                       dkimClause(dkim), dmarc::VerdictText(dmarc_result));

  std::string comment;
  if (!dmarc_policy.empty()) comment = "p=" + base::ToUpper(dmarc_policy);
  if (dmarc_action != Action::kAccept) {
    if (!comment.empty()) comment += " ";
    comment += "dis=" + base::ToUpper(ActionText(dmarc_action));
  }
  if (!comment.empty()) value += " (" + comment + ")";

  if (isPlainName(from_domain)) value += " header.from=" + std::string(from_domain);
  return OneLine(std::move(value));
}

}  // namespace antispam
