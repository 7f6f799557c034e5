#include "internal/antispam/authresults.h"

#include <array>
#include <string>

#include "internal/base/text.h"

namespace antispam {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The domains and selector come from the message itself; a line break in
// them (a folded d= value, a bare LF in the From line) must not start a new
// header field in the stored message.
std::string OneLine(std::string value) {
  std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  return value;
}

}  // namespace

std::string normResult(std::string_view result) {
  static constexpr std::array<std::string_view, 7> kKnown = {
      "pass", "fail", "none", "neutral", "softfail", "permerror", "temperror"};
  const std::string word = base::ToLower(base::TrimSpace(result));
  if (word.empty()) return "none";
  for (std::string_view known : kKnown) {
    if (word == known) return word;
  }
  return "neutral";
}

std::string dkimClause(std::span<const dkim::VerificationResult> dkim) {
  if (dkim.empty()) return "none";
  for (const dkim::VerificationResult& r : dkim) {
    if (r.Result != "pass") continue;
    std::string clause = "pass header.d=" + r.Domain;
    if (!r.Selector.empty()) clause += " header.s=" + r.Selector;
    return clause;
  }
  return normResult(dkim.front().Result);
}

std::string BuildAuthResults(std::string_view authserv_id, std::string_view from_domain,
                             std::string_view spf_result,
                             std::span<const dkim::VerificationResult> dkim,
                             std::string_view dmarc_result, std::string_view dmarc_policy,
                             std::string_view dmarc_action) {
  std::string value(base::TrimSpace(authserv_id));
  if (value.empty()) value = "unknown";
  value += "; spf=" + normResult(spf_result);
  value += "; dkim=" + dkimClause(dkim);
  value += "; dmarc=" + normResult(dmarc_result);

  std::string comment;
  if (!dmarc_policy.empty()) comment = "p=" + Upper(dmarc_policy);
  if (!dmarc_action.empty() && dmarc_action != "accept") {
    if (!comment.empty()) comment += " ";
    comment += "dis=" + Upper(dmarc_action);
  }
  if (!comment.empty()) value += " (" + comment + ")";

  if (!from_domain.empty()) value += " header.from=" + std::string(from_domain);
  return OneLine(std::move(value));
}

}  // namespace antispam
