// The checks and the decision of the MX pipeline, one function per stage.
#include "internal/mx/stages.h"

#include <fmt/format.h>

#include "internal/antispam/dnsbl.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/dmarc/align.h"
#include "internal/dmarc/policy.h"
#include "internal/mx/session.h"
#include "internal/smtpd/header_fields.h"

namespace mx {
namespace {

// The DKIM result the record keeps: the first pass, else the first result.
std::pair<std::string, std::string> recordedDKIM(
    const std::vector<dkim::VerificationResult>& results) {
  // A passing signature wins wherever it stands. For fail a.test, pass b.test, pass c.test, the
  // record gets pass with b.test.
  for (const auto& r : results) {
    if (r.Result == dkim::Verdict::kPass)
      return {std::string(dkim::VerdictText(r.Result)), r.Domain};
  }
  // With no pass, the first result is kept whatever it is, so temperror a.test before fail b.test
  // records temperror with a.test.
  if (!results.empty()) {
    return {std::string(dkim::VerdictText(results.front().Result)), results.front().Domain};
  }
  // A message with no signatures records the text of kNone with an empty domain.
  return {std::string(dkim::VerdictText(dkim::Verdict::kNone)), ""};
}

}  // namespace

std::vector<std::string> extractFromFields(std::string_view message) {
  return smtpd::HeaderFieldValues(message, "from");
}

// Only a fail leads to anything but accept. A temperror or permerror under p=reject is accepted
// here, as is a fail under p=none or any other value.
antispam::Action dmarcDisposition(dmarc::Verdict dmarc_result, std::string_view policy) {
  if (dmarc_result == dmarc::Verdict::kFail) {
    if (policy == "reject") return antispam::Action::kReject;
    if (policy == "quarantine") return antispam::Action::kQuarantine;
  }
  return antispam::Action::kAccept;
}

// The function returns a reference, so the empty value is a function-local static that outlives
// every call.
const std::string& Verdicts::fromValue() const {
  static const std::string kNone;
  return fromFields.empty() ? kNone : fromFields.front();
}

smtpd::SessionResult<void> CheckBlocklists(const Settings& settings, const Envelope& envelope) {
  const std::optional<base::IPAddress>& peer = envelope.peer;
  // Nothing is looked up when the lists are off, when the peer string did not parse as an address,
  // or when the address is not routable for blocklist queries; the tests show private and loopback
  // peers skipped.
  if (!settings.dnsblEnable || !peer || !antispam::RoutableForDNSBL(peer->Bytes())) return {};
  auto ctx = settings.checkContext(kBlocklistLimit);
  // Zones are checked in the order configured. Results that are not listed are passed over, and
  // the first listing ends both the loop and the message, so later zones are not reported.
  for (const antispam::DNSBLResult& listing : antispam::CheckDNSBL(
           ctx, settings.resolvers.DNSBLHost, peer->Bytes(), settings.dnsblZones)) {
    if (!listing.Listed) continue;
    base::Logf("[mx] DNSBL listed peer={} zone={} code={} (rejected)", peer->String(), listing.Zone,
               listing.Code);
    return std::unexpected(
        smtpPermError(550, "5.7.1", fmt::format("sending IP listed in {}", listing.Zone)));
  }
  return {};
}

void CheckSPF(const Settings& settings, const Envelope& envelope, Verdicts& verdicts) {
  // Without a parsed peer, the verdict and its detail keep their defaults, kNone and "no peer IP".
  if (!envelope.peer) return;
  spf::Checker checker(settings.resolvers.SPF);
  auto ctx = settings.checkContext(kSPFLimit);
  spf::Outcome outcome =
      checker.Check(ctx, envelope.peer->Bytes(), envelope.mailFrom, envelope.helo);
  // Both the verdict and the detail come from the checker as they are; the tests show the detail
  // is the record that decided.
  verdicts.spf = outcome.result;
  verdicts.spfDetail = outcome.detail;
  base::Logf("[mx] SPF {} for from={} peer={} ({})", spf::VerdictText(verdicts.spf),
             envelope.mailFrom, envelope.peer->String(), verdicts.spfDetail);
}

void ReadAuthor(std::string_view message, Verdicts& verdicts) {
  // A message must name exactly one author; one that names none, several
  // or an unreadable one could otherwise slip past DMARC altogether.
  verdicts.fromFields = extractFromFields(message);
  // Cleared first, so a domain left from an earlier use of the same Verdicts cannot survive a
  // message that now has no single author.
  verdicts.parsedFrom.reset();
  // With no field or two fields, or one field naming two addresses or one that does not parse,
  // parsedFrom stays empty, and the DKIM and DMARC stages act on that.
  if (verdicts.fromFields.size() == 1)
    verdicts.parsedFrom = dmarc::ParseFromDomain(verdicts.fromValue());
}

void CheckDKIM(const Settings& settings, std::string_view message, Verdicts& verdicts) {
  // Without a single usable author, signatures are not verified at all and verdicts.dkim stays
  // empty.
  if (verdicts.fromDomain().empty()) return;
  dkim::Verifier verifier(settings.resolvers.DKIM);
  auto ctx = settings.checkContext(kDKIMLimit);
  verdicts.dkim = verifier.Verify(ctx, message);
  for (const auto& r : verdicts.dkim) {
    base::Logf("[mx] DKIM {} for d={} s={} reason={}", dkim::VerdictText(r.Result), r.Domain,
               r.Selector, r.Reason);
  }
}

// Reads the results of ReadAuthor, CheckSPF and CheckDKIM from verdicts, so those stages must run
// first.
void CheckDMARC(const Settings& settings, const Envelope& envelope, Verdicts& verdicts) {
  const std::string fromDomain = verdicts.fromDomain();
  // No single author gives a permerror with a reject action, makes no DNS query, and counts the
  // fields in the detail, for example "2 From fields, no single usable author".
  if (fromDomain.empty()) {
    verdicts.dmarc = dmarc::Verdict::kPermError;
    verdicts.dmarcAction = antispam::Action::kReject;
    verdicts.dmarcDetail =
        fmt::format("{} From fields, no single usable author", verdicts.fromFields.size());
    base::Logf("[mx] DMARC {} for from={} ({})", dmarc::VerdictText(verdicts.dmarc),
               verdicts.fromValue(), verdicts.dmarcDetail);
    return;
  }
  dmarc::Evaluator evaluator(settings.resolvers.DMARC);
  auto ctx = settings.checkContext(kDMARCLimit);
  std::optional<dmarc::Policy> policy;
  // A failed policy lookup is handled the same as no published policy.
  if (auto found = evaluator.LookupPolicy(ctx, fromDomain); found) policy = std::move(*found);

  std::string spfDomain;
  if (verdicts.spf == spf::Verdict::kPass) {
    if (size_t at = envelope.mailFrom.rfind('@'); at != std::string_view::npos) {
      spfDomain = base::ToLower(envelope.mailFrom.substr(at + 1));
    }
  }
  // Evaluate runs even when the policy is empty, but its result is kept only when a policy exists.
  dmarc::Evaluation evaluation =
      dmarc::Evaluate(fromDomain, verdicts.spf, spfDomain, policy, verdicts.dkim);

  // The policy and the action come from the published record; for example, a fail under
  // p=quarantine gives the quarantine action.
  if (policy) {
    verdicts.policy = policy->Policy;
    verdicts.dmarc = evaluation.result;
    verdicts.dmarcAction = dmarcDisposition(verdicts.dmarc, verdicts.policy);
    verdicts.dmarcDetail = fmt::format("policy={} action={} {}", verdicts.policy,
                                       antispam::ActionText(verdicts.dmarcAction), "no policy");
  } else {
    // Without a policy, the verdict keeps its earlier value (kNone for a fresh Verdicts) and the
    // action stays accept.
    verdicts.dmarcDetail = "no policy published";
  }
  base::Logf("[mx] DMARC {} for from={} ({})", dmarc::VerdictText(verdicts.dmarc),
             verdicts.fromValue(), verdicts.dmarcDetail);
}

// When no scanner is set, verdicts.scan stays empty, and Decide then has no content verdict to
// weigh.
void Scan(const Settings& settings, const Envelope& envelope, std::string_view message,
          Verdicts& verdicts) {
  const auto& scanner = settings.scanner;
  if (!scanner) return;
  auto ctx = settings.checkContext(kScanLimit);
  // The scanner sees the message as received, and its verdict is stored whole: action, score and
  // reason.
  verdicts.scan = scanner->Scan(ctx, message);
  base::Logf("[mx] SCAN {} from={} score={:.1f} ({})", antispam::ActionText(verdicts.scan->Action),
             envelope.mailFrom, verdicts.scan->Score, verdicts.scan->Reason);
}

// Needs the earlier stages to have filled verdicts. Only on success does it set verdicts.folder,
// so a refused or deferred message leaves the folder as it was.
smtpd::SessionResult<void> Decide(const Settings& settings, const Envelope& envelope,
                                  Verdicts& verdicts) {
  // A shutdown cut the checks short, and the connection is going away: the
  // client has to send again, so keeping a copy now would only double it.
  if (settings.stopping()) {
    // This check runs before any verdict is read, so even a message that both DMARC and the
    // scanner reject is deferred with 451 4.3.2.
    base::Logf("[mx] DEFER from={} to={} (shutting down)", envelope.mailFrom,
               base::ListText(envelope.rcpts));
    return smtpd::Reject(451, {4, 3, 2}, "shutting down, try again later");
  }

  bool reject = false;
  std::string folder;
  // DMARC's action counts only under enforcement; without it, a reject or quarantine the policy
  // asks for changes nothing here.
  if (settings.dmarcEnforce) {
    if (verdicts.dmarcAction == antispam::Action::kReject) reject = true;
    if (verdicts.dmarcAction == antispam::Action::kQuarantine) folder = kJunkFolder;
  }
  const std::optional<antispam::Verdict>& scan = verdicts.scan;
  const bool scanRejects = scan && scan->Action == antispam::Action::kReject;
  if (scan) {
    if (scanRejects) reject = true;
    // The scanner's quarantine applies whatever the enforcement setting, and it leaves a folder
    // DMARC already chose alone.
    if (scan->Action == antispam::Action::kQuarantine && folder.empty()) folder = kJunkFolder;
  }
  if (reject) {
    base::Logf("[mx] REJECT from={} to={} ({})", envelope.mailFrom, base::ListText(envelope.rcpts),
               scanRejects ? "content scan reject" : verdicts.dmarcDetail);
    // When both reject, the content reply is the one sent. A DMARC reject then names either the
    // missing single author or the author's domain.
    if (scanRejects)
      return std::unexpected(smtpPermError(550, "5.7.1", "message rejected: content policy"));
    if (!verdicts.parsedFrom) {
      return std::unexpected(
          smtpPermError(550, "5.7.1", "message rejected: DMARC permerror: no single valid From"));
    }
    return std::unexpected(smtpPermError(
        550, "5.7.1",
        fmt::format("message rejected: DMARC p=reject for {}", verdicts.fromDomain())));
  }
  // A lookup that failed for a moment must not bounce mail that a retry
  // would let through, nor file it as Junk.
  if (settings.dmarcEnforce && verdicts.dmarc == dmarc::Verdict::kTempError &&
      (verdicts.policy == "reject" || verdicts.policy == "quarantine")) {
    // This check comes after the reject branch, so a scanner reject still wins over the deferral.
    // Under p=none or without enforcement, a temperror message is kept.
    base::Logf("[mx] DEFER from={} to={} ({})", envelope.mailFrom, base::ListText(envelope.rcpts),
               verdicts.dmarcDetail);
    return std::unexpected(smtpPermError(
        451, "4.7.5",
        fmt::format("DMARC check for {} failed temporarily, try later", verdicts.fromDomain())));
  }
  // An empty folder means the inbox. A quarantined message that was deferred above never reaches
  // this line and gets no folder.
  verdicts.folder = std::move(folder);
  return {};
}

InboundAuth AuthRecord(const Envelope& envelope, const Verdicts& verdicts, std::string_view file) {
  // The DKIM fields hold one chosen signature, not all of them.
  auto [dkimResult, dkimDomain] = recordedDKIM(verdicts.dkim);
  return InboundAuth{
      .MessagePath = std::string(file),
      .PeerIP = std::string(envelope.peerIP),
      .PeerTLS = std::string(envelope.tlsMode),
      .HELO = std::string(envelope.helo),
      .EnvFrom = std::string(envelope.mailFrom),
      .EnvTo = base::Join(envelope.rcpts, ","),
      .SPFResult = std::string(spf::VerdictText(verdicts.spf)),
      .SPFDetail = verdicts.spfDetail,
      .DKIMResult = std::move(dkimResult),
      .DKIMDomain = std::move(dkimDomain),
      .DMARCResult = std::string(dmarc::VerdictText(verdicts.dmarc)),
      .DMARCPolicy = verdicts.dmarcDetail,
      .HeaderFrom = verdicts.fromDomain(),
  };
}

}  // namespace mx
