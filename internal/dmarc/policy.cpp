/*
 * Reads DMARC policy records and fetches them from DNS. LookupPolicy asks its resolver for the TXT
 * records at "_dmarc." plus the lowercased domain. It passes the first one whose trimmed text
 * starts with "v=DMARC1", in any case, to parsePolicy, and returns an empty optional rather than
 * an error when none does. parsePolicy splits the record on ';' and sets a field for each
 * recognized name=value tag, skipping unknown tags and pieces without '='. A repeated
 * single-valued tag overwrites the earlier one, while repeated rua or ruf tags add to their lists.
 */
#include "internal/dmarc/policy.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/base/text.h"
#include "internal/dns/txt_over.h"

namespace dmarc {

// The evaluator the MX pipeline and the report sender build without
// settings asks the system resolver.
Evaluator::Evaluator() : Evaluator(dns::PlatformTXT<Resolver>()) {}
namespace {

constexpr std::string_view kVersionTag = "v=dmarc1";

// The leading decimal integer of text, sign allowed, as in "50%" -> 50.
std::optional<int> LeadingInt(std::string_view text) {
  // An optional sign is read, then digits, and anything after them is ignored: "50%" gives 50,
  // "+7x" gives 7 and "-3" gives -3. A bare sign, or no digits at all, gives nothing, and a number
  // too large for int is refused by from_chars rather than wrapped.
  size_t end = 0;
  if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
  const size_t digits = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == digits) return std::nullopt;
  std::string_view number = text.substr(0, end);
  // std::from_chars accepts a leading '-' but not a '+', so a plus sign is dropped before
  // converting.
  if (number.front() == '+') number.remove_prefix(1);
  int value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  return value;
}

// Each comma-separated piece is trimmed and appended after whatever earlier rua or ruf tags
// already added.
void AppendList(std::string_view value, std::vector<std::string>& out) {
  for (const std::string& piece : base::Split(value, ',')) {
    out.emplace_back(base::TrimSpace(piece));
  }
}

// Only "s", in either case, is strict; any other value, whether empty or unknown, falls back to
// relaxed.
Alignment AlignmentOf(std::string_view value) {
  return base::ToLower(value) == "s" ? Alignment::kStrict : Alignment::kRelaxed;
}

}  // namespace

Policy parsePolicy(std::string_view record, std::string_view domain) {
  Policy p;
  p.Domain = std::string(domain);
  p.Version = "DMARC1";
  for (const std::string& element : base::Split(record, ';')) {
    const std::string_view tag = base::TrimSpace(element);
    const size_t eq = tag.find('=');
    if (tag.empty() || eq == std::string_view::npos) continue;
    const std::string name = base::ToLower(base::TrimSpace(tag.substr(0, eq)));
    const std::string_view value = base::TrimSpace(tag.substr(eq + 1));
    if (name == "p") {
      p.Policy = base::ToLower(value);
    } else if (name == "sp") {
      p.SubdomainPolicy = base::ToLower(value);
    } else if (name == "pct") {
      const auto pct = LeadingInt(value);
      // A value that cannot be read or lies outside 0..100 leaves Percent as it was: 100 by
      // default, or an earlier pct= value.
      if (pct && *pct >= 0 && *pct <= 100) p.Percent = *pct;
    } else if (name == "rua") {
      AppendList(value, p.ReportURI);
    } else if (name == "ruf") {
      AppendList(value, p.FailureReportURI);
    } else if (name == "aspf") {
      p.AlignmentSPF = AlignmentOf(value);
    } else if (name == "adkim") {
      p.AlignmentDKIM = AlignmentOf(value);
    }
  }
  // This runs after the loop, so it makes no difference whether sp= comes before or after p=. A
  // record with neither tag leaves both fields empty.
  if (p.SubdomainPolicy.empty()) p.SubdomainPolicy = p.Policy;
  return p;
}

Evaluator::Evaluator(std::shared_ptr<const Resolver> resolver) : resolver_(std::move(resolver)) {}

base::Result<std::optional<Policy>> Evaluator::LookupPolicy(const base::Context& ctx,
                                                            std::string_view domain) const {
  // An empty domain is refused before any DNS query is made.
  if (domain.empty()) return base::Fail("empty domain");
  auto txts = resolver_->LookupTXT(ctx, "_dmarc." + base::ToLower(domain));
  // The resolver's error keeps its kind under a "dmarc dns" prefix, so a name that does not exist
  // still reads as not found.
  if (!txts) return base::Fail(txts.error().Wrap("dmarc dns"));
  for (const std::string& txt : *txts) {
    const std::string_view trimmed = base::TrimSpace(txt);
    // The domain is passed on as the caller gave it, so Policy.Domain keeps its original case even
    // though the query name was lowercased.
    if (base::ToLower(trimmed).starts_with(kVersionTag)) return parsePolicy(trimmed, domain);
  }
  return std::nullopt;
}

}  // namespace dmarc
