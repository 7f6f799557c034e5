// The delivery stage of the MX pipeline: every recipient served by its kind
// (routes.cpp), the authentication record of a kept message, and the reply
// that answers for all the copies.
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/mx/session.h"
#include "internal/srs/srs.h"

namespace mx {

smtpd::SessionResult<void> Session::deliver(const Envelope& envelope, const Verdicts& verdicts,
                                            std::string& stamped, std::string_view traced) {
  if (verdicts.folder == kJunkFolder) {
    base::Logf("[mx] DMARC QUARANTINE from={} to={} -> Junk ({})", envelope.mailFrom,
               base::ListText(envelope.rcpts), verdicts.dmarcDetail);
  }
  Outcome outcome;
  for (const std::string& rcpt : envelope.rcpts) {
    if (srs::IsSRS(rcpt)) {
      routeSRSRelay(rcpt, traced, outcome);
    } else if (isGroup(rcpt)) {
      routeGroup(rcpt, stamped, traced, verdicts.folder, outcome);
    } else {
      deliverLocal(rcpt, stamped, verdicts.folder, outcome);
    }
  }

  if (!outcome.firstFile.empty()) {
    if (DomainResolver* db = backend_.db()) {
      if (auto recorded = db->RecordInboundAuth(AuthRecord(envelope, verdicts, outcome.firstFile));
          !recorded) {
        base::Logf("[mx] failed to record inbound_auth: {}", recorded.error());
      }
    }
  }

  if (!outcome.failures.empty()) {
    std::string text = fmt::format("delivery failed: {}", base::Join(outcome.failures, "; "));
    // Copies already kept may arrive twice when the sender retries; a copy
    // lost to a passing store fault would never arrive.
    if (outcome.temporary) return smtpd::Reject(451, {4, 3, 0}, std::move(text));
    return base::Fail(std::move(text));
  }
  return {};
}

}  // namespace mx
