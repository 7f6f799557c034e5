// Our own aggregate reports: one day of recorded inbound results for one
// From domain, grouped into records, written as a report document and
// mailed gzipped to the addresses the domain publishes in rua=.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dmarc/policy.h"
#include "internal/dmarc/report.h"

namespace dmarc {

// One received message as the report sees it.
struct SourceRow {
  std::string PeerIP;
  std::string EnvFrom;
  std::string HeaderFrom;
  std::string SPFResult;
  std::string DKIMResult;
  std::string DKIMDomain;
  std::string DMARCResult;
};

struct OutgoingReport {
  std::string Domain;
  std::string ReportID;
  std::string MessageID;
  std::string XML;
  std::vector<std::string> Recipients;  // left empty by the builder
  TimePoint Begin, End;
};

base::Result<OutgoingReport> BuildOutgoingReport(std::string_view reporter, std::string_view domain,
                                                 const std::optional<Policy>& policy,
                                                 const std::vector<SourceRow>& rows,
                                                 TimePoint begin, TimePoint end);

// The domain of an address (after its first "@"), trimmed and lower-cased.
std::string envDomain(std::string_view address);

struct RUA {
  std::vector<std::string> Addresses;  // mailto addresses, order and case kept
  int64_t SizeLimit = 0;               // smallest positive "!size" limit, 0 for none
};
RUA ParseRUA(const std::vector<std::string>& entries);

// "10m", "500k", "2g" or plain bytes; 0 when unreadable.
int64_t parseSizeLimit(std::string_view text);

// The report mail: a short text part and the gzipped document as a base64
// attachment, lines ended by CR LF.
std::string AssembleMIME(std::string_view from, const std::vector<std::string>& to,
                         std::string_view subject, std::string_view date,
                         std::string_view messageID, std::string_view fileName,
                         std::string_view compressed, std::string_view boundary);

// The addresses that may receive reports about domain: those in the domain
// itself or related to it as alignment relates domains, and others only
// when their domain publishes "<domain>._report._dmarc.<their domain>"
// with a v=DMARC1 record (RFC 7489 section 7.1), so that nobody can turn
// us into a mailer of reports to a third party.
std::vector<std::string> authorizedRecipients(const base::Context& ctx, const Resolver& resolver,
                                              std::string_view domain,
                                              const std::vector<std::string>& addresses);

}  // namespace dmarc
