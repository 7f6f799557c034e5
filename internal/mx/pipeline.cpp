// The message pipeline of an MX session, run once per DATA or BDAT: read the
// message, check the sending address against blocklists, evaluate SPF, DKIM
// and DMARC, stamp the Authentication-Results field, ask the content
// scanner, then reject the message or file it for every recipient, and
// record how it authenticated. Every outside check fails open and runs
// under its own deadline, which the daemon's shutdown cuts short.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>

#include "internal/antispam/authresults.h"
#include "internal/antispam/dnsbl.h"
#include "internal/base/context.h"
#include "internal/base/ip.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/dkim/verify.h"
#include "internal/dmarc/align.h"
#include "internal/dmarc/policy.h"
#include "internal/mx/session.h"
#include "internal/smtpd/errors.h"
#include "internal/smtpd/header_fields.h"
#include "internal/smtpd/trace.h"
#include "internal/spf/check.h"
#include "internal/srs/srs.h"

namespace mx {
namespace {

using std::chrono::seconds;

constexpr seconds kDNSBLTimeout{15};
constexpr seconds kSPFTimeout{5};
constexpr seconds kDKIMTimeout{5};
constexpr seconds kDMARCTimeout{3};
constexpr seconds kScanTimeout{15};

constexpr size_t kReadChunk = 64 * 1024;

// The whole message. The server already stops at the size limit; a reader
// that goes past it anyway is refused rather than cut short, so a truncated
// message is never stored. The reader hands over about a line per call, so
// every call reads into the same scratch buffer: growing the message by a
// zero-filled chunk per call cost more than all the checks together.
base::Result<std::string> readMessage(smtpd::DataReader& reader) {
  std::string message;
  const auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
  for (;;) {
    if (message.size() > kMaxMessageBytes) {
      return base::Fail(fmt::format("read data: {}", smtpd::MessageTooLargeText()));
    }
    auto n = reader.Read(std::span<char>(chunk.get(), kReadChunk));
    if (!n) return base::Fail(n.error().Wrap("read data"));
    if (*n == 0) return message;
    message.append(chunk.get(), *n);
  }
}

// The session's peer address as the checks take it.
struct PeerAddress {
  base::IPAddress address;
  std::span<const uint8_t> Bytes() const { return address.Bytes(); }
  std::string Text() const { return address.String(); }
};

std::optional<PeerAddress> parsePeer(std::string_view text) {
  auto parsed = base::ParseIP(text);
  if (!parsed) return std::nullopt;
  return PeerAddress{*parsed};
}

// The DKIM result the record keeps: the first pass, else the first result.
std::pair<std::string, std::string> recordedDKIM(
    const std::vector<dkim::VerificationResult>& results) {
  for (const auto& r : results) {
    if (r.Result == dkim::Verdict::kPass)
      return {std::string(dkim::VerdictText(r.Result)), r.Domain};
  }
  if (!results.empty()) {
    return {std::string(dkim::VerdictText(results.front().Result)), results.front().Domain};
  }
  return {std::string(dkim::VerdictText(dkim::Verdict::kNone)), ""};
}

}  // namespace

std::vector<std::string> extractFromFields(std::string_view message) {
  return smtpd::HeaderFieldValues(message, "from");
}

antispam::Action dmarcDisposition(dmarc::Verdict dmarc_result, std::string_view policy) {
  if (dmarc_result == dmarc::Verdict::kFail) {
    if (policy == "reject") return antispam::Action::kReject;
    if (policy == "quarantine") return antispam::Action::kQuarantine;
  }
  return antispam::Action::kAccept;
}

smtpd::SessionResult<void> Session::Data(smtpd::DataReader& reader) {
  try {
    return runPipeline(reader);
  } catch (const std::exception& e) {
    base::Logf("[mx] PANIC in DATA from={}: {} (message rejected, daemon survives)", mailFrom_,
               e.what());
    return base::Fail("5.7.1 internal error processing message");
  }
}

smtpd::SessionResult<void> Session::runPipeline(smtpd::DataReader& reader) {
  auto read = readMessage(reader);
  if (!read) return base::Fail(read.error());
  // Results in our name that came from outside would be taken for ours.
  const std::string message =
      antispam::WithoutOwnAuthResults(std::move(*read), settings_->authservID());
  // A message that has passed this many servers is going round in a loop.
  if (auto refusal = smtpd::HopLimitRefusal(message)) {
    base::Logf("[mx] REJECT from={} to={} (too many hops)", mailFrom_, base::ListText(rcpts_));
    return std::unexpected(*refusal);
  }

  const CheckResolvers& resolvers = settings_->resolvers;
  const std::optional<PeerAddress> peer = parsePeer(peerIP_);

  // Blocklists.
  if (settings_->dnsblEnable && peer && antispam::RoutableForDNSBL(peer->Bytes())) {
    auto ctx = settings_->checkContext(kDNSBLTimeout);
    for (const antispam::DNSBLResult& listing :
         antispam::CheckDNSBL(ctx, resolvers.DNSBLHost, peer->Bytes(), settings_->dnsblZones)) {
      if (!listing.Listed) continue;
      base::Logf("[mx] DNSBL listed peer={} zone={} code={} (rejected)", peer->Text(), listing.Zone,
                 listing.Code);
      return std::unexpected(
          smtpPermError(550, "5.7.1", fmt::format("sending IP listed in {}", listing.Zone)));
    }
  }

  // SPF.
  spf::Verdict spfVerdict = spf::Verdict::kNone;
  std::string spfDetail = "no peer IP";
  if (peer) {
    spf::Checker checker(resolvers.SPF);
    auto ctx = settings_->checkContext(kSPFTimeout);
    spf::Outcome outcome = checker.Check(ctx, peer->Bytes(), mailFrom_, helo_);
    spfVerdict = outcome.result;
    spfDetail = outcome.detail;
    base::Logf("[mx] SPF {} for from={} peer={} ({})", spf::VerdictText(spfVerdict), mailFrom_,
               peer->Text(), spfDetail);
  }
  const std::string spfResult(spf::VerdictText(spfVerdict));

  // A message must name exactly one author; one that names none, several
  // or an unreadable one could otherwise slip past DMARC altogether.
  const std::vector<std::string> fromFields = extractFromFields(message);
  const std::string fromValue = fromFields.empty() ? "" : fromFields.front();
  std::optional<std::string> parsedFrom;
  if (fromFields.size() == 1) parsedFrom = dmarc::ParseFromDomain(fromValue);
  const std::string fromDomain = parsedFrom.value_or("");

  // DKIM.
  std::vector<dkim::VerificationResult> dkimResults;
  if (!fromDomain.empty()) {
    dkim::Verifier verifier(resolvers.DKIM);
    auto ctx = settings_->checkContext(kDKIMTimeout);
    dkimResults = verifier.Verify(ctx, message);
    for (const auto& r : dkimResults) {
      base::Logf("[mx] DKIM {} for d={} s={} reason={}", dkim::VerdictText(r.Result), r.Domain,
                 r.Selector, r.Reason);
    }
  }

  // DMARC.
  dmarc::Verdict dmarcVerdict = dmarc::Verdict::kNone;
  antispam::Action dmarcAction = antispam::Action::kAccept;
  std::string dmarcDetail = "no policy";
  std::string policyValue;
  if (!fromDomain.empty()) {
    dmarc::Evaluator evaluator(resolvers.DMARC);
    auto ctx = settings_->checkContext(kDMARCTimeout);
    std::optional<dmarc::Policy> policy;
    if (auto found = evaluator.LookupPolicy(ctx, fromDomain); found) policy = std::move(*found);

    std::string spfDomain;
    if (spfVerdict == spf::Verdict::kPass) {
      if (size_t at = mailFrom_.rfind('@'); at != std::string::npos) {
        spfDomain = base::ToLower(mailFrom_.substr(at + 1));
      }
    }
    dmarc::Evaluation evaluation =
        dmarc::Evaluate(fromDomain, spfVerdict, spfDomain, policy, dkimResults);

    if (policy) {
      policyValue = policy->Policy;
      dmarcVerdict = evaluation.result;
      dmarcAction = dmarcDisposition(dmarcVerdict, policyValue);
      dmarcDetail = fmt::format("policy={} action={} {}", policyValue,
                                antispam::ActionText(dmarcAction), "no policy");
    } else {
      dmarcDetail = "no policy published";
    }
    base::Logf("[mx] DMARC {} for from={} ({})", dmarc::VerdictText(dmarcVerdict), fromValue,
               dmarcDetail);
  } else {
    dmarcVerdict = dmarc::Verdict::kPermError;
    dmarcAction = antispam::Action::kReject;
    dmarcDetail = fmt::format("{} From fields, no single usable author", fromFields.size());
    base::Logf("[mx] DMARC {} for from={} ({})", dmarc::VerdictText(dmarcVerdict), fromValue,
               dmarcDetail);
  }
  const std::string dmarcResult(dmarc::VerdictText(dmarcVerdict));

  base::Logf("[mx] DATA from={} to={} peer={} tls={} spf={} dkim_results={} dmarc={} size={}",
             mailFrom_, base::ListText(rcpts_), peerIP_, tlsMode_, spfResult, dkimResults.size(),
             dmarcResult, message.size());

  // Every copy, stored or passed on, carries our Received field; the stored
  // ones have Authentication-Results above it, as the first field.
  const smtpd::TraceInfo trace{.helo = helo_,
                               .peer_ip = peerIP_,
                               .by = serverName_,
                               .tls = tlsMode_ == "tls",
                               .authenticated = false};
  const std::string traced =
      smtpd::ReceivedField(trace, rcpts_, std::chrono::system_clock::now()) + message;
  std::string stamped = "Authentication-Results: ";
  stamped += antispam::BuildAuthResults(settings_->authservID(), fromDomain, spfVerdict,
                                        dkimResults, dmarcVerdict, policyValue, dmarcAction);
  stamped += "\r\n";
  stamped += traced;

  // Content scan.
  std::optional<antispam::Verdict> verdict;
  if (auto scanner = settings_->scanner) {
    auto ctx = settings_->checkContext(kScanTimeout);
    verdict = scanner->Scan(ctx, message);
    base::Logf("[mx] SCAN {} from={} score={:.1f} ({})", antispam::ActionText(verdict->Action),
               mailFrom_, verdict->Score, verdict->Reason);
  }

  // A shutdown cut the checks short, and the connection is going away: the
  // client has to send again, so keeping a copy now would only double it.
  if (settings_->stopping()) {
    base::Logf("[mx] DEFER from={} to={} (shutting down)", mailFrom_, base::ListText(rcpts_));
    return smtpd::Reject(451, {4, 3, 2}, "shutting down, try again later");
  }

  // Decision.
  bool reject = false;
  std::string folder;
  if (settings_->dmarcEnforce) {
    if (dmarcAction == antispam::Action::kReject) reject = true;
    if (dmarcAction == antispam::Action::kQuarantine) folder = kJunkFolder;
  }
  const bool scanRejects = verdict && verdict->Action == antispam::Action::kReject;
  if (verdict) {
    if (scanRejects) reject = true;
    if (verdict->Action == antispam::Action::kQuarantine && folder.empty()) folder = kJunkFolder;
  }
  if (reject) {
    base::Logf("[mx] REJECT from={} to={} ({})", mailFrom_, base::ListText(rcpts_),
               scanRejects ? "content scan reject" : dmarcDetail);
    if (scanRejects)
      return std::unexpected(smtpPermError(550, "5.7.1", "message rejected: content policy"));
    if (!parsedFrom) {
      return std::unexpected(
          smtpPermError(550, "5.7.1", "message rejected: DMARC permerror: no single valid From"));
    }
    return std::unexpected(smtpPermError(
        550, "5.7.1", fmt::format("message rejected: DMARC p=reject for {}", fromDomain)));
  }
  // A lookup that failed for a moment must not bounce mail that a retry
  // would let through, nor file it as Junk.
  if (settings_->dmarcEnforce && dmarcVerdict == dmarc::Verdict::kTempError &&
      (policyValue == "reject" || policyValue == "quarantine")) {
    base::Logf("[mx] DEFER from={} to={} ({})", mailFrom_, base::ListText(rcpts_), dmarcDetail);
    return std::unexpected(smtpPermError(
        451, "4.7.5", fmt::format("DMARC check for {} failed temporarily, try later", fromDomain)));
  }

  // Delivery.
  if (folder == kJunkFolder) {
    base::Logf("[mx] DMARC QUARANTINE from={} to={} -> Junk ({})", mailFrom_,
               base::ListText(rcpts_), dmarcDetail);
  }
  Outcome outcome;
  for (const std::string& rcpt : rcpts_) {
    if (srs::IsSRS(rcpt)) {
      routeSRSRelay(rcpt, traced, outcome);
    } else if (isGroup(rcpt)) {
      routeGroup(rcpt, stamped, traced, folder, outcome);
    } else {
      deliverLocal(rcpt, stamped, folder, outcome);
    }
  }

  if (!outcome.firstFile.empty()) {
    if (DomainResolver* db = backend_.db()) {
      auto [dkimResult, dkimDomain] = recordedDKIM(dkimResults);
      InboundAuth record{
          .MessagePath = outcome.firstFile,
          .PeerIP = peerIP_,
          .PeerTLS = tlsMode_,
          .HELO = helo_,
          .EnvFrom = mailFrom_,
          .EnvTo = base::Join(rcpts_, ","),
          .SPFResult = spfResult,
          .SPFDetail = spfDetail,
          .DKIMResult = dkimResult,
          .DKIMDomain = dkimDomain,
          .DMARCResult = dmarcResult,
          .DMARCPolicy = dmarcDetail,
          .HeaderFrom = fromDomain,
      };
      if (auto recorded = db->RecordInboundAuth(record); !recorded) {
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
