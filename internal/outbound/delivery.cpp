#include "internal/outbound/delivery.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <exception>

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
  base::Error last("no MX hosts accepted");
  bool tried = false;
  for (const std::string& host : *hosts) {
    // Once the try is out of time (or the daemon stops), the remaining hosts
    // of a long list would each still cost a TLS probe.
    if (auto done = ctx.Err()) {
      if (!tried) last = *done;
      break;
    }
    tried = true;
    const std::string address = net::JoinHostPort(host, Port);
    auto sent = deliverOnce(ctx, address, from, to, message);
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

base::Result<void> Deliverer::deliverOnce(const base::Context& ctx, std::string_view address,
                                          std::string_view from, std::string_view to,
                                          std::string_view message) {
  auto parts = net::SplitHostPort(address);
  if (!parts) return base::Fail(parts.error().Wrap("dial"));
  const std::string& server_name = parts->host;
  auto tls = tlsConfig();
  if (!tls) return base::Fail(tls.error().Wrap("dial"));

  // Implicit TLS first, under a limit of its own within the try's deadline;
  // a stopping daemon cuts it short like the rest of the try.
  const base::Context probe = ctx.WithTimeout(DialTimeout);
  auto conn = net::DialTLS(probe, address, *tls, server_name, Source);
  if (!conn) {
    conn = net::Dial(ctx.WithTimeout(DialTimeout), address, Source);
    if (!conn) return base::Fail(conn.error().Wrap("dial"));
  }
  auto client = smtpclient::Client::New(std::move(*conn), server_name, ctx, Timeouts);
  if (!client) return base::Fail(client.error().Wrap("smtp client"));
  smtpclient::Client& c = **client;
  if (auto ok = c.Hello(LocalHost); !ok) return base::Fail(ok.error().Wrap("HELO"));
  // Once offered, TLS is required: a failed upgrade ends the try rather than
  // going on in plain text.
  if (!c.IsTLS() && c.Extension("STARTTLS")) {
    if (auto ok = c.StartTLS(*tls); !ok) return base::Fail(ok.error().Wrap("STARTTLS"));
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
