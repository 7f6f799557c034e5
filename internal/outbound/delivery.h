// The deliverer: one try of one queue row. It signs the message for the
// sending domain, sends it to the recipient domain's mail exchangers (or
// through the relay host when one is configured), and records the outcome
// on the row: delivered, deferred on the retry schedule, or failed after
// the last allowed try or at once when the server refused the message with
// a 5yz reply to MAIL, RCPT or DATA; then the sender gets a non-delivery
// report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mtasts/resolver.h"
#include "internal/net/dial.h"
#include "internal/net/tls.h"
#include "internal/outbound/dane_lookup.h"
#include "internal/outbound/lookup.h"
#include "internal/outbound/queue.h"
#include "internal/outbound/signer.h"
#include "internal/outbound/tls_policy.h"
#include "internal/smtpclient/client.h"
#include "internal/store/timefmt.h"
#include "internal/tlsrpt/results.h"

namespace outbound {

// How long a row may stay claimed before a pass takes it for abandoned (its
// process ended mid-try). Longer than any try can last; see TryLimit.
inline constexpr auto kStaleInFlight = std::chrono::minutes(30);

// What the daemon sets when it builds a deliverer (NewDeliverer).
struct DelivererOptions {
  std::shared_ptr<outbound::Queue> Queue{};
  std::string LocalHost{};  // the EHLO name and the name in reports
  MXLookupFunc LookupMX{};
  std::chrono::steady_clock::duration DialTimeout = std::chrono::seconds(30);
  int64_t MaxAttempts = 7;
  std::shared_ptr<DatabaseLookup> DBLookup{};  // may be null
  std::shared_ptr<outbound::Signer> Signer{};  // may be null: nothing is signed
  std::string Smarthost{};                     // "host:port"; empty for direct delivery
  std::string SmarthostUser{};
  std::string SmarthostPass{};
  // Where connections to mail exchangers and the relay host leave from.
  net::LocalAddrs Source{};
};

class Deliverer : public DelivererOptions {
 public:
  // The port of the mail exchangers; only tests change it.
  std::string Port = "25";
  // Verifies the servers' certificates (where a policy or the relay host
  // asks for it; opportunistic sessions only report the result); null means
  // the system's trust store.
  std::shared_ptr<const net::TLSClientConfig> TLS;
  // Per-step limits of every SMTP dialogue.
  smtpclient::Timeouts Timeouts;
  // DNSSEC-validated MX and TLSA look-ups for DANE; null means no DANE.
  std::shared_ptr<DANELookup> DANE;
  // Where each session's TLS result goes for the domain's TLS reports;
  // null records nothing.
  std::shared_ptr<tlsrpt::Results> TLSResults;
  // The MTA-STS policy of a recipient domain; null means no domain has one.
  std::function<mtasts::Lookup(const base::Context&, std::string_view domain)> MTASTS;
  // The most one try of one row (every host of the domain) may take; kept
  // below kStaleInFlight so that a live try is never taken for abandoned.
  std::chrono::steady_clock::duration TryLimit = std::chrono::minutes(25);
  // The wall clock for retry times and reports; null means the system's.
  std::function<store::Time()> Now;

  // One try of one row; every outcome goes to the queue and the log.
  void DeliverRow(const base::Context& ctx, const Queued& row);

 private:
  // Tests run the steps below on their own.
  friend class DelivererTestPeer;

  base::Result<void> deliver(const base::Context& ctx, std::string_view message,
                             std::string_view from, std::string_view to);
  // One host under its rules: a session with STARTTLS when offered, and,
  // when the rules allow plain text, one more in plain text after a failed
  // handshake. Errors and the delivered line name the policy and what the
  // session got.
  base::Result<void> deliverToHost(const base::Context& ctx, std::string_view address,
                                   std::string_view from, std::string_view to,
                                   std::string_view message, const TLSRules& rules,
                                   TLSOutcome& outcome);
  // The rules DANE sets for one host of a domain whose MX records are
  // secure: none when the host has no TLSA records (or they are insecure),
  // an error when they are bogus.
  base::Result<std::optional<TLSRules>> daneRules(const base::Context& ctx, std::string_view host);
  // The recipient domain's MTA-STS policy when it has one in force
  // (testing or enforce).
  std::optional<mtasts::Policy> stsPolicy(const base::Context& ctx, std::string_view domain);
  // Counts one TLS result of a domain for its reports.
  void recordTLS(std::string_view domain, std::string_view policy_type, std::string_view policy,
                 std::string_view host, std::string_view result_type, std::string_view detail);
  // One session: the server speaks first (no byte goes out before its
  // greeting), then EHLO and STARTTLS when offered and starttls is set.
  base::Result<void> deliverOnce(const base::Context& ctx, std::string_view address,
                                 std::string_view from, std::string_view to,
                                 std::string_view message, const TLSRules& rules, bool starttls,
                                 TLSOutcome& outcome);
  base::Result<void> deliverViaSmarthost(const base::Context& ctx, std::string_view message,
                                         std::string_view from, std::string_view to);
  // Queues the non-delivery report of a failed row to its sender.
  void sendNDR(const base::Context& ctx, const Queued& row, std::string_view reason);
  void deliverRow(const base::Context& ctx, const Queued& row);
  std::string signedMessage(const base::Context& ctx, const Queued& row);
  void recordFailure(const base::Context& ctx, const Queued& row, const base::Error& error);
  void recordPanic(const base::Context& ctx, const Queued& row, std::string_view fault);
  base::Result<std::shared_ptr<const net::TLSClientConfig>> tlsConfig() const;
  store::Time now() const;
};

// The domain of a recipient address, lower-cased: the text after its last
// "@", empty when there is none.
std::string recipientDomain(std::string_view to);

// A time as RFC 3339 in the host's zone: "2026-03-01T15:05:09+01:00", or
// with "Z" when the offset is zero.
std::string rfc3339Local(store::Time t);

}  // namespace outbound
