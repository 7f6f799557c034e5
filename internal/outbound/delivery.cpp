#include "internal/outbound/delivery.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "internal/base/ip.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/metrics/lumend.h"
#include "internal/net/address.h"
#include "internal/net/dial.h"
#include "internal/outbound/backoff.h"
#include "internal/smtpclient/reply.h"
#include "internal/smtpclient/send_mail.h"
#include "internal/srs/srs.h"

namespace outbound {

namespace {

// How long recording a finished try may take once its own context is gone.
constexpr std::chrono::seconds kBookkeepingTimeout{10};

// A mark the database refused leaves the row in its old state; the
// stale-claim pass may return it later, but the operator must see why.
void logMarkFailure(const base::Result<void>& marked, std::string_view status,
                    std::string_view id) {
  if (!marked) base::Logf("[outbound] mark {} failed for {}: {}", status, id, marked.error());
}

// An MTA-STS policy's fields as a report names them.
std::string stsText(const mtasts::Policy& policy) {
  std::vector<std::string> lines = {"version: STSv1",
                                    fmt::format("mode: {}", mtasts::ModeName(policy.mode))};
  for (const std::string& mx : policy.mx) lines.push_back("mx: " + mx);
  lines.push_back(fmt::format("max_age: {}", policy.max_age));
  return base::Join(lines, "\n");
}

}  // namespace

std::string recipientDomain(std::string_view to) {
  const size_t at = to.rfind('@');
  return at == std::string_view::npos ? "" : base::ToLower(to.substr(at + 1));
}

std::string rfc3339Local(store::Time t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&seconds, &local);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff / 60;
  if (offset == 0) return out + "Z";
  const long magnitude = offset < 0 ? -offset : offset;
  return out +
         fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

store::Time Deliverer::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

base::Result<std::shared_ptr<const net::TLSClientConfig>> Deliverer::tlsConfig() const {
  if (TLS) return TLS;
  return net::TLSClientConfig::System();
}

void Deliverer::DeliverRow(const base::Context& ctx, const Queued& row) {
  // A fault in one row must not end the worker: the row is deferred.
  try {
    deliverRow(ctx, row);
  } catch (const std::exception& e) {
    recordPanic(ctx, row, e.what());
  } catch (...) {
    recordPanic(ctx, row, "unknown exception");
  }
}

void Deliverer::recordPanic(const base::Context& ctx, const Queued& row, std::string_view fault) {
  try {
    base::Logf("[outbound] PANIC delivering {}: {} (deferred, daemon survives)", row.ID, fault);
    const int64_t n = row.Attempts + 1;
    logMarkFailure(Queue->MarkDeferred(ctx, row.ID, n, fmt::format("internal panic: {}", fault),
                                       now() + Backoff(n)),
                   "deferred", row.ID);
  } catch (...) {
    // Nothing is left to do for this row; the stale-claim pass returns it.
  }
}

void Deliverer::deliverRow(const base::Context& ctx, const Queued& row) {
  auto claimed = Queue->MarkInFlight(ctx, row.ID);
  if (!claimed) {
    base::Logf("[outbound] mark in_flight failed for {}: {}", row.ID, claimed.error());
    return;
  }
  if (!*claimed) return;

  const auto started = std::chrono::steady_clock::now();
  const std::string message = signedMessage(ctx, row);
  // The try has a limit of its own, so a claim never outlives kStaleInFlight.
  const base::Context attempt = ctx.WithTimeout(TryLimit);
  auto sent = deliver(attempt, message, row.EnvFrom, row.EnvTo);
  metrics::OutboundTryTime().Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (sent) {
    static metrics::Counter& delivered = metrics::OutboundTries().With({"delivered"});
    delivered.Inc();
    // Recorded even when the daemon is stopping meanwhile: a delivered row
    // left in_flight would be handed back later and sent a second time.
    logMarkFailure(
        Queue->MarkDelivered(base::Context::Background().WithTimeout(kBookkeepingTimeout), row.ID),
        "delivered", row.ID);
    return;
  }
  if (ctx.Done()) {
    // The daemon is stopping: the try has no outcome to count, and the row
    // goes back to the queue rather than wait out the stale-claim age.
    auto returned =
        Queue->ReturnCutShort(base::Context::Background().WithTimeout(kBookkeepingTimeout), row.ID);
    if (!returned) {
      base::Logf("[outbound] mark deferred failed for {}: {}", row.ID, returned.error());
    } else {
      base::Logf("[outbound] {} try cut short: {} (returned to the queue)", row.EnvTo,
                 sent.error());
    }
    return;
  }
  // A failure is recorded even if the daemon starts stopping meanwhile: a
  // row left claimed would wait out the stale-claim age.
  recordFailure(base::Context::Background().WithTimeout(kBookkeepingTimeout), row, sent.error());
}

std::string Deliverer::signedMessage(const base::Context& ctx, const Queued& row) {
  if (!Signer) return row.RawMessage;
  base::Logf("[outbound] DKIM: attempting sign for from={} signerSet={}", row.EnvFrom, true);
  // A report or bounce (null sender) is never signed. Nor is a copy
  // forwarded for an outside sender (no account, an SRS sender): our
  // signature over a From of a hosted domain would vouch for whoever wrote
  // to the group. The system's own reports carry a plain sender and are.
  if (row.EnvFrom.empty()) return row.RawMessage;
  if (row.FromAccountID.empty() && srs::IsSRS(row.EnvFrom)) {
    base::Logf("[outbound] DKIM: forwarded copy {} sent unsigned", row.ID);
    return row.RawMessage;
  }
  auto signed_message = Signer->Sign(ctx, row.RawMessage, row.EnvFrom);
  if (!signed_message) {
    base::Logf("[outbound] DKIM sign error for {}: {} (continuing unsigned)", row.ID,
               signed_message.error());
    return row.RawMessage;
  }
  if (signed_message->size() == row.RawMessage.size()) {
    base::Logf("[outbound] DKIM: no signature added (key not found for {})", row.EnvFrom);
    return row.RawMessage;
  }
  base::Logf("[outbound] DKIM: signed {}, {} -> {} bytes", row.EnvFrom, row.RawMessage.size(),
             signed_message->size());
  return std::move(*signed_message);
}

void Deliverer::recordFailure(const base::Context& ctx, const Queued& row,
                              const base::Error& error) {
  const int64_t n = row.Attempts + 1;
  // A final refusal (a 5yz reply within the transaction) would only be
  // repeated by a retry; the sender hears of it now.
  if (n < MaxAttempts && !smtpclient::IsPermanent(error)) {
    static metrics::Counter& deferred = metrics::OutboundTries().With({"deferred"});
    deferred.Inc();
    const store::Time next = now() + Backoff(n);
    logMarkFailure(Queue->MarkDeferred(ctx, row.ID, n, error.Message(), next), "deferred", row.ID);
    base::Logf("[outbound] {} deferred (attempt {}): {} (next at {})", row.EnvTo, n, error,
               rfc3339Local(next));
    return;
  }
  static metrics::Counter& failed = metrics::OutboundTries().With({"failed"});
  failed.Inc();
  logMarkFailure(Queue->MarkFailed(ctx, row.ID, n, error.Message()), "failed", row.ID);
  base::Logf("[outbound] {} FAILED after {} attempts: {}", row.EnvTo, n, error);
  sendNDR(ctx, row, error.Message());
}

base::Result<void> Deliverer::deliver(const base::Context& ctx, std::string_view message,
                                      std::string_view from, std::string_view to) {
  if (!Smarthost.empty()) return deliverViaSmarthost(ctx, message, from, to);
  const std::string domain = recipientDomain(to);
  if (domain.empty()) return base::Fail("invalid recipient domain");
  auto hosts = LookupMX(ctx, domain);
  if (!hosts) return base::Fail(hosts.error().Wrap("mx lookup"));
  if (hosts->empty()) return base::Fail("no MX hosts accepted");
  // DANE counts only when the MX records themselves are secure.
  bool dane_domain = false;
  if (DANE) {
    auto security = DANE->MXSecurity(ctx, domain);
    if (!security) {
      // The validating resolver is out of reach: no DANE this time, as
      // refusing all mail would be worse than opportunistic TLS.
      base::Logf("[outbound] DANE: MX of {}: {}", domain, security.error());
    } else if (*security == dane::Security::kBogus) {
      recordTLS(domain, tlsrpt::kPolicyTLSA, "", "", tlsrpt::kDNSSECInvalid,
                "MX records do not validate");
      return base::Fail(
          fmt::format("MX records of {}: DNSSEC validation failed (policy dane)", domain));
    } else {
      dane_domain = *security == dane::Security::kSecure;
    }
  }
  const std::optional<mtasts::Policy> sts = stsPolicy(ctx, domain);
  const bool enforce = sts && sts->mode == mtasts::Mode::kEnforce;
  base::Error last("no MX hosts accepted");
  bool tried = false;
  for (const std::string& host : *hosts) {
    // Once the try is out of time (or the daemon stops), the remaining hosts
    // of a long list would each still cost a connection.
    if (auto done = ctx.Err()) {
      if (!tried) last = *done;
      break;
    }
    const std::string address = net::JoinHostPort(host, Port);
    std::optional<TLSRules> rules;
    if (dane_domain) {
      auto found = daneRules(ctx, host);
      if (!found) {
        recordTLS(domain, tlsrpt::kPolicyTLSA, "", host, tlsrpt::kDNSSECInvalid,
                  found.error().Message());
        tried = true;
        last = found.error();
        base::Logf("[outbound] {} via {} failed: {}", to, address, last);
        continue;
      }
      rules = std::move(*found);
    }
    // A host with DANE follows DANE; MTA-STS covers the others.
    if (!rules && sts && !mtasts::AllowsMX(*sts, host)) {
      const std::string why =
          fmt::format("MX host {} is not in the MTA-STS policy of {}", host, domain);
      if (enforce) {
        // A host outside the policy may be an attacker's; the domain's
        // own hosts are the only ones it is sent to.
        base::Logf("[outbound] {} via {} skipped: {}", to, address, why);
        recordTLS(domain, tlsrpt::kPolicySTS, stsText(*sts), host, tlsrpt::kValidationFailure, why);
        if (!tried) last = base::Error(fmt::format("{} (policy mta-sts)", why));
        continue;
      }
      base::Logf("[outbound] {} via {}: MTA-STS policy of {} (testing) not met: {}", to, address,
                 domain, why);
    }
    const bool testing = !rules && sts && !enforce;
    if (!rules) {
      rules = enforce ? MTASTSRules() : OpportunisticRules();
      if (sts) {
        rules->ReportType = tlsrpt::kPolicySTS;
        rules->ReportPolicy = stsText(*sts);
        rules->ReportVerification = true;
      }
    }
    tried = true;
    TLSOutcome outcome;
    auto sent = deliverToHost(ctx, address, from, to, message, *rules, outcome);
    if (auto result = ReportResult(*rules, outcome)) {
      recordTLS(domain, rules->ReportType, rules->ReportPolicy, host, result->type, result->detail);
    }
    if (testing && (outcome.Encrypted || !outcome.PlainReason.empty()) && !outcome.Verified) {
      base::Logf("[outbound] {} via {}: MTA-STS policy of {} (testing) not met: {}", to, address,
                 domain,
                 outcome.Encrypted ? "certificate not verified: " + outcome.VerifyError
                                   : "no TLS: " + outcome.PlainReason);
    }
    if (sent) return {};
    base::Logf("[outbound] {} via {} failed: {}", to, address, sent.error());
    last = sent.error();
    // A host that took the connection and refused the message for good
    // speaks for the domain: its other hosts would be asked to take what
    // it has turned down.
    if (smtpclient::IsPermanent(last)) break;
  }
  return base::Fail(last);
}

base::Result<std::optional<TLSRules>> Deliverer::daneRules(const base::Context& ctx,
                                                           std::string_view host) {
  // An address from the no-MX fallback has no name to hang TLSA records on.
  if (base::ParseIP(host)) return std::nullopt;
  auto tlsa = DANE->TLSA(ctx, host);
  if (!tlsa) {
    base::Logf("[outbound] DANE: TLSA of {}: {}", host, tlsa.error());
    return std::nullopt;
  }
  if (tlsa->security == dane::Security::kBogus) {
    // Someone may be hiding the records: this host is not tried.
    return base::Fail(fmt::format("TLSA records of {}: DNSSEC validation failed: {} (policy dane)",
                                  host, tlsa->detail));
  }
  if (tlsa->security != dane::Security::kSecure || tlsa->records.empty()) return std::nullopt;
  return DANERules(std::move(tlsa->records));
}

std::optional<mtasts::Policy> Deliverer::stsPolicy(const base::Context& ctx,
                                                   std::string_view domain) {
  if (!MTASTS) return std::nullopt;
  mtasts::Lookup found = MTASTS(ctx, domain);
  if (!found.error.empty()) {
    base::Logf("[outbound] MTA-STS: {}", found.error);
    recordTLS(domain, found.known ? tlsrpt::kPolicySTS : tlsrpt::kNoPolicyFound,
              found.known ? stsText(found.known->policy) : "", "",
              found.invalid ? tlsrpt::kSTSPolicyInvalid : tlsrpt::kSTSPolicyFetchError,
              found.error);
  }
  if (!found.known || found.known->policy.mode == mtasts::Mode::kNone) return std::nullopt;
  return std::move(found.known->policy);
}

void Deliverer::recordTLS(std::string_view domain, std::string_view policy_type,
                          std::string_view policy, std::string_view host,
                          std::string_view result_type, std::string_view detail) {
  if (!TLSResults) return;
  const tlsrpt::Result result{.domain = std::string(domain),
                              .policy_type = std::string(policy_type),
                              .policy_string = std::string(policy),
                              .mx_host = std::string(host),
                              .result_type = std::string(result_type),
                              .detail = std::string(detail)};
  if (auto recorded = TLSResults->Record(result, now()); !recorded) {
    base::Logf("[outbound] TLS report data for {}: {}", domain, recorded.error());
  }
}

base::Result<void> Deliverer::deliverToHost(const base::Context& ctx, std::string_view address,
                                            std::string_view from, std::string_view to,
                                            std::string_view message, const TLSRules& rules,
                                            TLSOutcome& outcome) {
  auto sent = deliverOnce(ctx, address, from, to, message, rules, true, outcome);
  if (!sent && outcome.StartTLSFailed && !rules.RequireTLS && !ctx.Done()) {
    // A broken handshake must not cost the mail: the server said it takes
    // mail, so it gets it the way it would without STARTTLS.
    base::Logf("[outbound] {} via {}: {}; retrying in plain text", to, address, sent.error());
    const std::string why = fmt::format("retried after {}", sent.error());
    const std::string starttls_error = outcome.StartTLSError;
    outcome = {};
    sent = deliverOnce(ctx, address, from, to, message, rules, false, outcome);
    outcome.PlainReason = why;
    outcome.StartTLSError = starttls_error;
  }
  const std::string tls = DescribeTLS(rules.Policy, outcome);
  if (!sent) {
    return base::Fail(base::Error(fmt::format("{} ({})", sent.error(), tls), sent.error().Kind()));
  }
  base::Logf("[outbound] {} delivered via {} ({})", to, address, tls);
  return {};
}

base::Result<void> Deliverer::deliverOnce(const base::Context& ctx, std::string_view address,
                                          std::string_view from, std::string_view to,
                                          std::string_view message, const TLSRules& rules,
                                          bool starttls, TLSOutcome& outcome) {
  auto parts = net::SplitHostPort(address);
  if (!parts) return base::Fail(parts.error().Wrap("dial"));
  const std::string& server_name = parts->host;
  auto tls = tlsConfig();
  if (!tls) return base::Fail(tls.error().Wrap("dial"));

  // Port 25 speaks STARTTLS only, and the client waits for the greeting
  // (RFC 5321 section 3.1): anything sent earlier marks it as a spambot.
  auto conn = net::Dial(ctx.WithTimeout(DialTimeout), address, Source);
  if (!conn) return base::Fail(conn.error().Wrap("dial"));
  auto client = smtpclient::Client::New(std::move(*conn), server_name, ctx, Timeouts);
  if (!client) return base::Fail(client.error().Wrap("smtp client"));
  smtpclient::Client& c = **client;
  if (auto ok = c.Hello(LocalHost); !ok) return base::Fail(ok.error().Wrap("HELO"));
  if (!c.Extension("STARTTLS")) {
    outcome.PlainReason = "STARTTLS not offered";
    if (rules.RequireTLS) return base::Fail("STARTTLS: not offered by the server");
  } else if (starttls) {
    if (auto ok = c.StartTLS(*tls, {.enforce = rules.RequireVerified, .tlsa = rules.TLSA}); !ok) {
      outcome.StartTLSFailed = true;
      outcome.StartTLSError = ok.error().Message();
      return base::Fail(ok.error().Wrap("STARTTLS"));
    }
    if (c.TLS()) outcome.Encrypt(*c.TLS());
  }
  if (auto ok = c.Mail(from); !ok) return base::Fail(ok.error().Wrap("MAIL FROM"));
  if (auto ok = c.Rcpt(to); !ok) return base::Fail(ok.error().Wrap("RCPT TO"));
  if (auto ok = c.Data(); !ok) return base::Fail(ok.error().Wrap("DATA"));
  if (auto ok = c.WriteData(message); !ok) return base::Fail(ok.error().Wrap("DATA write"));
  if (auto ok = c.CloseData(); !ok) return base::Fail(ok.error().Wrap("DATA close"));
  // The peer took the message with its reply to the end of data; a QUIT
  // that then fails must not make it a failed try, or it goes out twice.
  (void)c.Quit();
  return {};
}

base::Result<void> Deliverer::deliverViaSmarthost(const base::Context& ctx,
                                                  std::string_view message, std::string_view from,
                                                  std::string_view to) {
  smtpclient::SendOptions options;
  options.LocalName = "localhost";
  if (!SmarthostUser.empty()) {
    options.Auth = smtpclient::PlainAuth{"", SmarthostUser, SmarthostPass};
  }
  options.TLS = TLS;
  options.DialTimeout = DialTimeout;
  options.StepTimeouts = Timeouts;
  options.Source = Source;
  return smtpclient::SendMail(ctx, Smarthost, from, {std::string(to)}, message, options);
}

}  // namespace outbound
