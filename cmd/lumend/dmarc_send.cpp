// `lumend dmarc send-reports`: one day of recorded inbound results turned
// into an aggregate report per From domain, queued to the domain's rua=
// addresses and recorded so that no day is reported twice.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "cmd/lumend/admin.h"
#include "internal/base/maildate.h"
#include "internal/base/text.h"
#include "internal/dmarc/archive.h"
#include "internal/dmarc/policy.h"
#include "internal/dmarc/send.h"
#include "internal/dns/txt_over.h"
#include "internal/outbound/queue.h"

namespace {

using Clock = std::chrono::system_clock;

// Bounds each DMARC policy lookup, and each rua authorization pass for one entry.
constexpr auto kPolicyTimeout = std::chrono::seconds(10);
// The queue and the database wait on locks at most this long.
constexpr auto kQueueTimeout = std::chrono::seconds(30);

// A calendar date written YYYY-MM-DD, as the start of that day in UTC.
std::optional<Clock::time_point> parseDate(std::string_view text) {
  // The shape is checked before any number is read: exactly ten characters, dashes at 4 and 7.
  // "2026-3-01" and "2026-03-01x" fail here.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const auto number = [&](size_t at, size_t n) {
    // std::stoi cannot throw here because every position read was checked to be a digit.
    return std::stoi(std::string(text.substr(at, n)));
  };
  const std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  // Rejects dates that cannot exist, such as 2026-02-30.
  if (!day.ok()) return std::nullopt;
  // sys_days is midnight UTC at the start of that day.
  return std::chrono::sys_days(day);
}

// Whole seconds since the epoch. Midnight UTC on 2026-03-01 gives 1772323200.
int64_t unixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Only the rua addresses that may receive reports about the domain, with
// the smallest size limit among them.
dmarc::RUA usableRUA(const dmarc::Resolver& resolver, std::string_view domain,
                     const std::vector<std::string>& entries) {
  dmarc::RUA out;
  // One deadline covers the authorization checks of every entry.
  const auto ctx = base::Context::Background().WithTimeout(kPolicyTimeout);
  for (const std::string& entry : entries) {
    const dmarc::RUA one = dmarc::ParseRUA({entry});
    if (one.Addresses.empty()) continue;
    if (dmarc::authorizedRecipients(ctx, resolver, domain, one.Addresses).empty()) continue;
    out.Addresses.push_back(one.Addresses.front());
    // A SizeLimit of 0 means no limit. The smallest positive limit wins, so 10m and 500k give
    // 500k.
    if (one.SizeLimit > 0 && (out.SizeLimit == 0 || one.SizeLimit < out.SizeLimit)) {
      out.SizeLimit = one.SizeLimit;
    }
  }
  return out;
}

}  // namespace

std::string reportFromAddress(const config::Config& cfg) {
  const char* env = std::getenv("TOLVEN_MAIL_REPORT_FROM");
  const std::string_view configured = base::TrimSpace(env != nullptr ? env : "");
  if (!configured.empty()) return std::string(configured);
  const std::string host = base::ToLower(base::TrimSpace(cfg.Hostname));
  const size_t dot = host.find('.');
  // With no dot, or a dot at the very end, the whole host name is used: "localhost" gives
  // postmaster@localhost and "mx." gives postmaster@mx.
  if (dot != std::string::npos && dot + 1 < host.size())
    return "postmaster@" + host.substr(dot + 1);
  return "postmaster@" + host;
}

// Returns 2 for a malformed --date and 1 when the inbound rows cannot be read. In every other case
// it returns 0, even when every domain is skipped.
int RunDMARCSendReports(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  const std::string dateText = flagValue(args, "--date", "");
  const std::string only = base::ToLower(base::TrimSpace(flagValue(args, "--domain", "")));
  Clock::time_point begin;
  if (dateText.empty()) {
    // With no --date the day reported is yesterday in UTC: today's midnight minus one day.
    begin = std::chrono::floor<std::chrono::days>(Clock::now()) - std::chrono::days(1);
  } else if (auto day = parseDate(dateText)) {
    begin = *day;
  } else {
    std::fputs("bad --date (want YYYY-MM-DD)\n", stderr);
    return 2;
  }
  // The period is one whole day. In the tests a row stamped at the next midnight is not counted.
  const Clock::time_point end = begin + std::chrono::days(1);
  const std::string dayText = fmt::format("{:%Y-%m-%d}", fmt::gmtime(Clock::to_time_t(begin)));

  auto rows = st.InboundAuthForReport(begin, end);
  if (!rows) {
    printError("rows:", rows.error());
    return 1;
  }
  std::vector<std::string> domains;
  std::map<std::string, std::vector<dmarc::SourceRow>> byDomain;
  for (const store::InboundRow& r : *rows) {
    // Rows are grouped by the trimmed, lowercased header From. The --domain filter gets the same
    // treatment, so " ALPHA.test" selects alpha.test. Rows with no From are dropped.
    const std::string from = base::ToLower(base::TrimSpace(r.HeaderFrom));
    if (from.empty() || (!only.empty() && from != only)) continue;
    auto [it, added] = byDomain.try_emplace(from);
    // The vector keeps domains in the order they first appear in the rows. Iterating the map would
    // sort them instead.
    if (added) domains.push_back(from);
    it->second.push_back(
        {r.PeerIP, r.EnvFrom, from, r.SPFResult, r.DKIMResult, r.DKIMDomain, r.DMARCResult});
  }
  if (domains.empty()) {
    fmt::print("no reportable inbound for {}\n", dayText);
    return 0;
  }

  const std::string reporter = base::ToLower(base::TrimSpace(cfg.Hostname));
  const std::string sender = reportFromAddress(cfg);
  const auto resolver = dns::PlatformTXT<dmarc::Resolver>();
  const dmarc::Evaluator evaluator(resolver);
  outbound::Queue queue(st.Handle());
  int sent = 0, skipped = 0;
  for (const std::string& domain : domains) {
    const std::vector<dmarc::SourceRow>& domainRows = byDomain[domain];
    // Prints the reason and counts the domain as skipped.
    const auto skip = [&]<typename... Args>(fmt::format_string<Args...> format, Args&&... a) {
      fmt::print(format, std::forward<Args>(a)...);
      ++skipped;
    };
    // Only a successful lookup that finds a record skips the domain. A lookup error lets the
    // domain go ahead.
    if (auto found = st.FindDMARCReportOut(domain, begin); found && *found) {
      skip("{}: already sent, skipping\n", domain);
      continue;
    }
    auto policy =
        evaluator.LookupPolicy(base::Context::Background().WithTimeout(kPolicyTimeout), domain);
    // A lookup that succeeds without a record is shown as "no record". A failed lookup shows its
    // error.
    if (!policy || !policy->has_value()) {
      skip("{}: no DMARC policy ({}), skipping\n", domain,
           policy ? std::string("no record") : policy.error().Message());
      continue;
    }
    const dmarc::RUA rua = usableRUA(*resolver, domain, (*policy)->ReportURI);
    // A policy whose rua has only non-mailto URIs, such as https, ends here.
    if (rua.Addresses.empty()) {
      skip("{}: no mailto rua, skipping\n", domain);
      continue;
    }
    auto report = dmarc::BuildOutgoingReport(reporter, domain, *policy, domainRows, begin, end);
    if (!report) {
      skip("{}: build: {}, skipping\n", domain, report.error().Message());
      continue;
    }
    auto compressed = dmarc::Gzip(report->XML);
    if (!compressed) {
      skip("{}: gzip: {}, skipping\n", domain, compressed.error().Message());
      continue;
    }
    // The attachment is named reporter!domain!begin!end.xml.gz, with begin and end in Unix
    // seconds.
    const std::string message = dmarc::AssembleMIME(
        sender, rua.Addresses, fmt::format("Report domain: {} Submitter: {}", domain, reporter),
        base::MailDateUTC(Clock::now()), report->MessageID,
        fmt::format("{}!{}!{}!{}.xml.gz", reporter, domain, unixSeconds(begin), unixSeconds(end)),
        *compressed, "report-" + report->ReportID);
    // The limit is checked against the whole assembled message, not just the XML. In the tests, 60
    // rows for small.test go over its 1k limit.
    if (rua.SizeLimit > 0 && rua.SizeLimit < static_cast<int64_t>(message.size())) {
      skip("{}: report {} bytes exceeds rua limit {}, skipping\n", domain, message.size(),
           rua.SizeLimit);
      continue;
    }
    const auto ctx = base::Context::Background().WithTimeout(kQueueTimeout);
    if (auto queued = queue.Enqueue(ctx, message, sender, rua.Addresses, "", ""); !queued) {
      skip("{}: enqueue: {}, skipping\n", domain, queued.error().Message());
      continue;
    }
    const std::string recipients = base::Join(rua.Addresses, ",");
    // The mail is already queued. If recording fails, that is only printed, and the domain still
    // counts as sent.
    if (auto recorded = st.InsertDMARCReportOut(domain, recipients, begin, end, report->XML);
        !recorded) {
      fmt::print("{}: record: {} (mail queued anyway)\n", domain, recorded.error().Message());
    }
    fmt::print("{}: report queued to {} ({} msgs)\n", domain, recipients, domainRows.size());
    ++sent;
  }
  fmt::print("done: {} sent, {} skipped\n", sent, skipped);
  return 0;
}
