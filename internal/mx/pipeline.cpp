// The message pipeline of an MX session, run once per DATA or BDAT: read the
// message, run the stages (stages.h) from the blocklists to the decision,
// stamp the Authentication-Results field, and deliver. A fault that escapes
// a stage rejects the message and leaves the daemon running.
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <span>

#include "internal/antispam/authresults.h"
#include "internal/base/ip.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/metrics/lumend.h"
#include "internal/mx/session.h"
#include "internal/mx/stages.h"
#include "internal/smtpd/errors.h"
#include "internal/smtpd/trace.h"

namespace mx {
namespace {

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

// A refusal the sender should try again: a 4xx reply, or a plain error,
// which the dialogue answers with a temporary code.
bool isTemporary(const smtpd::SessionError& error) {
  const smtpd::SmtpError* smtp = error.Smtp();
  return smtp == nullptr || (smtp->code >= 400 && smtp->code < 500);
}

void countRefused(std::string_view reason) {
  metrics::CachedCounter(metrics::MessagesRefused(), {"mx", std::string(reason)}).Inc();
}

void countVerdicts(const Verdicts& verdicts) {
  const auto count = [](std::string_view check, std::string_view result) {
    metrics::CachedCounter(metrics::AuthVerdicts(), {std::string(check), std::string(result)})
        .Inc();
  };
  count("spf", spf::VerdictText(verdicts.spf));
  for (const auto& result : verdicts.dkim) count("dkim", dkim::VerdictText(result.Result));
  count("dmarc", dmarc::VerdictText(verdicts.dmarc));
}

}  // namespace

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
    countRefused("hops");
    return std::unexpected(*refusal);
  }

  const Settings& settings = *settings_;
  const Envelope envelope{.peerIP = peerIP_,
                          .peer = base::ParseIP(peerIP_),
                          .tlsMode = tlsMode_,
                          .helo = helo_,
                          .mailFrom = mailFrom_,
                          .rcpts = rcpts_};
  Verdicts verdicts;
  if (auto listed = CheckBlocklists(settings, envelope); !listed) {
    countRefused("dnsbl");
    return listed;
  }
  CheckSPF(settings, envelope, verdicts);
  ReadAuthor(message, verdicts);
  CheckDKIM(settings, message, verdicts);
  CheckDMARC(settings, envelope, verdicts);
  countVerdicts(verdicts);

  base::Logf("[mx] DATA from={} to={} peer={} tls={} spf={} dkim_results={} dmarc={} size={}",
             mailFrom_, base::ListText(rcpts_), peerIP_, tlsMode_, spf::VerdictText(verdicts.spf),
             verdicts.dkim.size(), dmarc::VerdictText(verdicts.dmarc), message.size());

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
  stamped += antispam::BuildAuthResults(settings.authservID(), verdicts.fromDomain(), verdicts.spf,
                                        verdicts.dkim, verdicts.dmarc, verdicts.policy,
                                        verdicts.dmarcAction);
  stamped += "\r\n";
  stamped += traced;

  Scan(settings, envelope, message, verdicts);
  if (auto decided = Decide(settings, envelope, verdicts); !decided) {
    const bool scanned = verdicts.scan && verdicts.scan->Action == antispam::Action::kReject;
    countRefused(isTemporary(decided.error()) ? "temporary" : scanned ? "scanner" : "dmarc");
    return decided;
  }
  auto delivered = deliver(envelope, verdicts, stamped, traced);
  if (delivered) {
    static metrics::Counter& accepted = metrics::MessagesAccepted().With({"mx"});
    accepted.Inc();
  } else {
    const smtpd::SmtpError* smtp = delivered.error().Smtp();
    countRefused(isTemporary(delivered.error()) ? "temporary"
                 : smtp->code == 552            ? "quota"
                                                : "delivery");
  }
  return delivered;
}

}  // namespace mx
