// Building and packaging our outgoing aggregate reports.
#include "internal/dmarc/send.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/dmarc/align.h"

namespace dmarc {
namespace {

// Trims first, then lowercases.
std::string trimLower(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// The result words a report may carry; anything else is reported neutral.
std::string normalizeResult(std::string_view result) {
  static constexpr std::string_view kWords[] = {"pass",     "fail",      "none",     "neutral",
                                                "softfail", "permerror", "temperror"};
  // Callers pass trimmed, lowercased text, so the comparison is exact. An empty result becomes
  // "none", and an unlisted word such as "hardfail" becomes "neutral".
  if (result.empty()) return "none";
  for (std::string_view w : kWords) {
    if (result == w) return std::string(w);
  }
  return "neutral";
}

// The grouping key for report records: source IP, SPF result, DKIM result and disposition. The
// defaulted <=> gives the ordering std::map needs.
struct Key {
  std::string ip, spf, dkim, dispo;
  auto operator<=>(const Key&) const = default;
};

// Whole seconds since the epoch. Truncation drops any sub-second part.
int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Adds a detail unless the domain is empty or the same domain and result pair is already listed.
// The selector is always left empty.
void addDetail(std::vector<AuthDetail>& list, const std::string& domain,
               const std::string& result) {
  if (domain.empty()) return;
  for (const AuthDetail& d : list) {
    if (d.Domain == domain && d.Result == result) return;
  }
  list.push_back({domain, result, ""});
}

}  // namespace

std::string envDomain(std::string_view address) {
  const std::string a = trimLower(address);
  const size_t at = a.find('@');
  return at == std::string::npos ? "" : a.substr(at + 1);
}

base::Result<OutgoingReport> BuildOutgoingReport(std::string_view reporter,
                                                 std::string_view domainText,
                                                 const std::optional<Policy>& policy,
                                                 const std::vector<SourceRow>& rows,
                                                 TimePoint begin, TimePoint end) {
  const std::string domain = trimLower(domainText);
  std::vector<Key> order;
  std::map<Key, std::vector<const SourceRow*>> groups;
  for (const SourceRow& row : rows) {
    // Only rows whose header-from matches the report domain, after trimming and ignoring case, are
    // reported.
    if (!base::EqualFold(base::TrimSpace(row.HeaderFrom), domain)) continue;
    Key key{std::string(base::TrimSpace(row.PeerIP)), trimLower(row.SPFResult),
            trimLower(row.DKIMResult), "none"};
    // The disposition stays "none" unless a policy is known and the row's DMARC result is "fail".
    // It then becomes the policy's p value lowercased, or "none" when p is empty.
    if (policy && base::EqualFold(base::TrimSpace(row.DMARCResult), "fail")) {
      key.dispo = trimLower(policy->Policy);
      if (key.dispo.empty()) key.dispo = "none";
    }
    // order keeps keys in the order they were first seen, so records follow input order rather
    // than the map's sorted order.
    auto [it, added] = groups.try_emplace(key);
    if (added) order.push_back(key);
    it->second.push_back(&row);
  }
  // No matching row means no report to build, and this is reported as an error.
  if (order.empty()) return base::Fail(fmt::format("no reportable rows for {}", domain));

  AggregateReport doc;
  // The ID joins reporter, domain and both period ends in Unix seconds with '!', for example
  // "mx.test!a.test!1!2".
  doc.ReportID = fmt::format("{}!{}!{}!{}", reporter, domain, unixSeconds(begin), unixSeconds(end));
  doc.OrgName = std::string(reporter);
  doc.DateBegin = unixSeconds(begin);
  doc.DateEnd = unixSeconds(end);
  doc.Domain = domain;
  if (policy) {
    doc.Policy = policy->Policy;
    doc.SubPolicy = policy->SubdomainPolicy;
    doc.Pct = policy->Percent;
  }
  for (const Key& key : order) {
    // Every key in order was inserted into groups above, so this lookup never adds an entry.
    const auto& group = groups[key];
    ReportRecord rec;
    rec.SourceIP = key.ip;
    // Count is the number of input rows that fell into the group.
    rec.Count = static_cast<int64_t>(group.size());
    rec.Dispo = key.dispo;
    rec.DKIMRes = normalizeResult(key.dkim);
    rec.SPFRes = normalizeResult(key.spf);
    rec.HeaderFrom = domain;
    // Each distinct DKIM signing domain and each distinct envelope domain in the group gets a
    // detail carrying the group's normalised result.
    for (const SourceRow* row : group)
      addDetail(rec.DKIMAuth, trimLower(row->DKIMDomain), rec.DKIMRes);
    for (const SourceRow* row : group) addDetail(rec.SPFAuth, envDomain(row->EnvFrom), rec.SPFRes);
    doc.Records.push_back(std::move(rec));
  }

  OutgoingReport out;
  out.Domain = domain;
  out.ReportID = doc.ReportID;
  // The Message-ID is the report ID at the reporter, in angle brackets.
  out.MessageID = fmt::format("<{}@{}>", doc.ReportID, reporter);
  out.XML = WriteAggregateReport(doc);
  out.Begin = begin;
  out.End = end;
  return out;
}

int64_t parseSizeLimit(std::string_view text) {
  std::string s = trimLower(text);
  int64_t multiplier = 1;
  if (!s.empty()) {
    // The suffixes k, m and g multiply by powers of 1024, and the suffix is removed before the
    // digits are parsed. For example, "10m" gives 10 × 1048576 = 10485760.
    switch (s.back()) {
      case 'k':
        multiplier = int64_t{1} << 10;
        break;
      case 'm':
        multiplier = int64_t{1} << 20;
        break;
      case 'g':
        multiplier = int64_t{1} << 30;
        break;
      default:
        break;
    }
    if (multiplier != 1) s.pop_back();
  }
  // Trimming again allows a blank between the number and the suffix, so "10 m" reads as 10m.
  const std::string_view digits = base::TrimSpace(s);
  // Only bare digits are accepted, with no sign. Anything else gives 0, which callers treat as no
  // limit.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  // A product beyond the int64 range gives 0 instead of overflowing.
  if (n > INT64_MAX / multiplier) return 0;
  return n * multiplier;
}

RUA ParseRUA(const std::vector<std::string>& entries) {
  RUA out;
  for (const std::string& raw : entries) {
    const std::string_view entry = base::TrimSpace(raw);
    // Only entries with a "mailto:" scheme, matched without regard to case, are used. Shorter or
    // other entries are skipped.
    if (entry.size() < 7 || !base::EqualFold(entry.substr(0, 7), "mailto:")) continue;
    std::string_view rest = entry.substr(7);
    int64_t limit = 0;
    // The text after the first '!' is a size limit, and the address is what comes before it.
    if (const size_t bang = rest.find('!'); bang != std::string_view::npos) {
      limit = parseSizeLimit(rest.substr(bang + 1));
      rest = rest.substr(0, bang);
    }
    const std::string_view address = base::TrimSpace(rest);
    // An entry without '@' is dropped before its limit is considered, so its limit never counts.
    if (address.find('@') == std::string_view::npos) continue;
    out.Addresses.emplace_back(address);
    // SizeLimit keeps the smallest positive limit across entries, and stays 0 if none was given.
    // "mailto:a@x!10m" with "mailto:b@y!500k" gives 512000.
    if (limit > 0 && (out.SizeLimit == 0 || limit < out.SizeLimit)) out.SizeLimit = limit;
  }
  return out;
}

// Builds a multipart/mixed message with CRLF line endings. It has a plain-text part and the
// compressed report as a base64 attachment named fileName. The boundary must not occur in any
// part's content.
std::string AssembleMIME(std::string_view from, const std::vector<std::string>& to,
                         std::string_view subject, std::string_view date,
                         std::string_view messageID, std::string_view fileName,
                         std::string_view compressed, std::string_view boundary) {
  std::string m;
  auto line = [&m](std::string_view text) {
    m += text;
    m += "\r\n";
  };
  line(fmt::format("From: {}", from));
  line(fmt::format("To: {}", base::Join(to, ", ")));
  line(fmt::format("Subject: {}", subject));
  line(fmt::format("Date: {}", date));
  line(fmt::format("Message-ID: {}", messageID));
  line("Auto-Submitted: auto-generated");
  line("MIME-Version: 1.0");
  line(fmt::format("Content-Type: multipart/mixed; boundary=\"{}\"", boundary));
  line("");
  line(fmt::format("--{}", boundary));
  line("Content-Type: text/plain; charset=utf-8");
  line("");
  line("This is a DMARC aggregate report (RFC 7489). The machine-readable report is attached.");
  line(fmt::format("--{}", boundary));
  line(fmt::format("Content-Type: application/gzip; name=\"{}\"", fileName));
  line("Content-Transfer-Encoding: base64");
  line(fmt::format("Content-Disposition: attachment; filename=\"{}\"", fileName));
  line("");
  const std::string encoded = base::Base64Encode(compressed);
  // Base64 output is wrapped at 76 characters per line, the MIME limit for encoded lines.
  for (size_t i = 0; i < encoded.size(); i += 76) line(std::string_view(encoded).substr(i, 76));
  // The closing delimiter, with a trailing "--", ends the multipart body.
  line(fmt::format("--{}--", boundary));
  return m;
}

std::vector<std::string> authorizedRecipients(const base::Context& ctx, const Resolver& resolver,
                                              std::string_view domainText,
                                              const std::vector<std::string>& addresses) {
  const std::string domain = trimLower(domainText);
  std::vector<std::string> out;
  for (const std::string& address : addresses) {
    const std::string target = envDomain(address);
    if (target.empty()) continue;
    // A recipient whose domain shares an organisational domain with the report domain, as judged
    // by hasSameOrganizationalDomain, is accepted without any DNS query.
    if (hasSameOrganizationalDomain(target, domain)) {
      out.push_back(address);
      continue;
    }
    auto texts = resolver.LookupTXT(ctx, fmt::format("{}._report._dmarc.{}", domain, target));
    if (!texts) continue;
    // Consent is any TXT string that, once trimmed, starts with "v=DMARC1" in any case.
    const bool authorized = std::any_of(texts->begin(), texts->end(), [](const std::string& t) {
      const std::string_view s = base::TrimSpace(t);
      return s.size() >= 8 && base::EqualFold(s.substr(0, 8), "v=DMARC1");
    });
    // Accepted addresses are returned as given, in input order. Addresses without '@' are always
    // dropped.
    if (authorized) out.push_back(address);
  }
  return out;
}

}  // namespace dmarc
