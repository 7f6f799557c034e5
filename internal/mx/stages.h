// The stages of the MX message pipeline, in the order it runs them:
// blocklists, SPF, the author, DKIM, DMARC, the content scan, the decision
// and delivery. Each stage reads the envelope, the message and what the
// stages before it found, adds its own findings to one Verdicts, logs its
// lines, and may end the message with a reply. The stages that wait on the
// outside (DNS, the scanner) each run under their own time limit, which the
// daemon's shutdown cuts short, and fail open.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/antispam/scanner.h"
#include "internal/base/ip.h"
#include "internal/dkim/verify.h"
#include "internal/dmarc/verdict.h"
#include "internal/mx/backend.h"
#include "internal/smtpd/errors.h"
#include "internal/spf/check.h"

namespace mx {

// The time limits of the stages that wait on the outside. The decision
// waits on nothing; delivery writes to the disk and the queue, which take
// no time limit of their own.
inline constexpr std::chrono::seconds kBlocklistLimit{15};
inline constexpr std::chrono::seconds kSPFLimit{5};
inline constexpr std::chrono::seconds kDKIMLimit{5};
inline constexpr std::chrono::seconds kDMARCLimit{3};
inline constexpr std::chrono::seconds kScanLimit{15};

// Who sent the message, from where, to whom.
struct Envelope {
  std::string_view peerIP;
  std::optional<base::IPAddress> peer;  // nothing when peerIP is no address
  std::string_view tlsMode;
  std::string_view helo;
  std::string_view mailFrom;  // lower-cased
  const std::vector<std::string>& rcpts;
};

// What the stages found about one message, filled in pipeline order.
struct Verdicts {
  // SPF; the detail stays "no peer IP" when there was no address to check.
  spf::Verdict spf = spf::Verdict::kNone;
  std::string spfDetail = "no peer IP";

  // Every From field, and the domain of the author when there is exactly
  // one that parses: DMARC has nothing to check otherwise.
  std::vector<std::string> fromFields;
  std::optional<std::string> parsedFrom;

  std::vector<dkim::VerificationResult> dkim;

  // DMARC, and what its result under the published policy asks for.
  dmarc::Verdict dmarc = dmarc::Verdict::kNone;
  antispam::Action dmarcAction = antispam::Action::kAccept;
  std::string dmarcDetail = "no policy";
  std::string policy;  // the published p= value; empty without a policy

  // The scanner's verdict; nothing when no scanner is set.
  std::optional<antispam::Verdict> scan;

  // The folder the decision files the message in: empty for the inbox.
  std::string folder;

  // The first From field as written; empty when there is none.
  const std::string& fromValue() const;
  // The author's domain; empty without a single usable author.
  std::string fromDomain() const { return parsedFrom.value_or(""); }
};

// The value of every From field of the header block, unfolded and
// trimmed, in order. The name is matched without regard to case and may be
// followed by white space before the colon.
std::vector<std::string> extractFromFields(std::string_view message);

// What a DMARC result under a published p= value asks for.
antispam::Action dmarcDisposition(dmarc::Verdict dmarc_result, std::string_view policy);

// Blocklists: the peer is looked up in each zone when the lists are on and
// the peer is a public address; the first listing refuses the message.
smtpd::SessionResult<void> CheckBlocklists(const Settings& settings, const Envelope& envelope);

// SPF of the envelope sender for the peer, when the peer is an address.
void CheckSPF(const Settings& settings, const Envelope& envelope, Verdicts& verdicts);

// The author: the message's From fields.
void ReadAuthor(std::string_view message, Verdicts& verdicts);

// DKIM signatures, verified only for a message with a single usable author.
void CheckDKIM(const Settings& settings, std::string_view message, Verdicts& verdicts);

// DMARC of the author's domain from the SPF and DKIM results; a message
// without a single usable author is a permerror that asks for rejection.
void CheckDMARC(const Settings& settings, const Envelope& envelope, Verdicts& verdicts);

// The content scan of the message as received, when a scanner is set.
void Scan(const Settings& settings, const Envelope& envelope, std::string_view message,
          Verdicts& verdicts);

// Whether the message is refused, deferred, or filed, and where: a
// shutdown defers it, an enforced DMARC policy or the scanner may reject or
// quarantine it, and an enforced policy whose lookup failed for a moment
// defers it. Sets the folder of a message that is to be kept.
smtpd::SessionResult<void> Decide(const Settings& settings, const Envelope& envelope,
                                  Verdicts& verdicts);

// The authentication record of a message kept in the file named file.
InboundAuth AuthRecord(const Envelope& envelope, const Verdicts& verdicts, std::string_view file);

}  // namespace mx
