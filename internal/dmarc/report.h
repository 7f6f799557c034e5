// DMARC aggregate report documents (RFC 7489 appendix C): reading the ones
// other receivers send, summarising them, and writing our own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace dmarc {

struct AuthDetail {
  std::string Domain;
  std::string Result;
  std::string Selector;
};

struct ReportRecord {
  std::string SourceIP{};
  int64_t Count = 0;
  std::string Dispo{};
  std::string DKIMRes{};
  std::string SPFRes{};
  std::string HeaderFrom{};
  std::vector<AuthDetail> DKIMAuth{};
  std::vector<AuthDetail> SPFAuth{};
};

struct AggregateReport {
  std::string ReportID;
  std::string OrgName;
  std::string OrgEmail;
  int64_t DateBegin = 0;  // Unix seconds
  int64_t DateEnd = 0;
  std::string Domain;
  std::string Policy;
  std::string SubPolicy;
  int64_t Pct = 0;
  std::vector<ReportRecord> Records;
};

// One record that was not delivered normally.
struct FailRow {
  std::string IP;
  int64_t Count = 0;
  std::string DKIM, SPF, Dispo;
};

using TimePoint = std::chrono::system_clock::time_point;

struct Digest {
  std::string ReportID;
  std::string OrgName;
  std::string Domain;
  std::optional<TimePoint> Begin, End;
  std::string Policy;
  int64_t Total = 0, Passed = 0, Failed = 0;
  std::vector<FailRow> FailRows;
};

// Larger documents are never taken for reports.
inline constexpr size_t kMaxXMLDocument = 10'000'000;

// Reads a report. A document with a DOCTYPE is refused: reports need none,
// and refusing it keeps entity tricks out.
base::Result<AggregateReport> ParseAggregateReport(std::string_view xml);

Digest Summarize(const AggregateReport& report);

// One line, then one line per failed row, without a final line break.
std::string FormatDigest(const Digest& digest);

// The document as text: the XML declaration, then every element on its own
// line, indented two spaces a level, and a final line feed.
std::string WriteAggregateReport(const AggregateReport& report);

}  // namespace dmarc
