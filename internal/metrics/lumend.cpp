/*
 * Builds the daemon's one process-wide registry on first use and hands out its families, or the
 * single series of unlabelled ones, through accessors. Families are registered in the member order
 * of Families, and the certificate-expiry reader is added after them, so it renders last.
 * Certificate expiries live apart in their own locked map: SetCertificateExpiries replaces that
 * map whole, and the reader copies it at scrape time.
 */
#include "internal/metrics/lumend.h"

#include <mutex>

namespace metrics {
namespace {

// The certificate expiries the TLS identity last set.
struct Expiries {
  std::mutex mu;
  std::map<std::string, std::chrono::system_clock::time_point> byName;
};

// A function-local static, made on the first call from any thread; both the setter and the reader
// reach the map only through here.
Expiries& expiries() {
  static Expiries all;
  return all;
}

// Reads the clock once, before taking the lock, so every series in one scrape is measured from the
// same instant. A certificate ending 90 s from now reads 90, and one that ended 30 s ago reads
// -30.
std::vector<std::pair<Labels, double>> secondsToExpiry() {
  Expiries& all = expiries();
  const auto now = std::chrono::system_clock::now();
  std::vector<std::pair<Labels, double>> out;
  std::lock_guard lock(all.mu);
  for (const auto& [name, notAfter] : all.byName) {
    out.push_back({{name}, std::chrono::duration<double>(notAfter - now).count()});
  }
  return out;
}

struct Families {
  Families() {
    registry.AddGaugeReader("lumend_certificate_expiry_seconds",
                            "Seconds until the served certificate of each name expires.",
                            {"name"}, secondsToExpiry);
  }
  // Declared first, so it is constructed before the initializers below call AddCounter and the
  // like on it. The constructor body, which adds the expiry reader, runs after all of those
  // initializers.
  Registry registry;
  Family<Counter>& connections =
      registry.AddCounter("lumend_connections_total", "Connections accepted by listener.",
                          {"listener"});
  Family<Counter>& accepted = registry.AddCounter(
      "lumend_messages_accepted_total", "Messages accepted by listener.", {"listener"});
  Family<Counter>& refused =
      registry.AddCounter("lumend_messages_refused_total",
                          "Messages or recipients refused by listener and reason.",
                          {"listener", "reason"});
  Family<Counter>& verdicts = registry.AddCounter(
      "lumend_auth_verdicts_total", "SPF, DKIM and DMARC results of inbound mail.",
      {"check", "result"});
  Family<Counter>& logins = registry.AddCounter(
      "lumend_logins_total", "Logins by service and outcome.", {"service", "outcome"});
  Family<Counter>& outbound = registry.AddCounter(
      "lumend_outbound_tries_total", "Outbound delivery tries by outcome.", {"outcome"});
  Family<Gauge>& imapSessions =
      registry.AddGauge("lumend_imap_sessions", "IMAP sessions open now.");
  Family<Gauge>& imapIdle =
      registry.AddGauge("lumend_imap_idle_sessions", "IMAP sessions in IDLE now.");
  Family<Histogram>& dataToReply = registry.AddHistogram(
      "lumend_data_reply_seconds", "Time from the end of a message's data to the reply.",
      {"listener"});
  Family<Histogram>& outboundTime = registry.AddHistogram(
      "lumend_outbound_try_seconds", "Time of one outbound delivery try.");
};

Families& families() {
  static Families all;
  return all;
}

}  // namespace

Registry& Default() { return families().registry; }
Family<Counter>& Connections() { return families().connections; }
Family<Counter>& MessagesAccepted() { return families().accepted; }
Family<Counter>& MessagesRefused() { return families().refused; }
Family<Counter>& AuthVerdicts() { return families().verdicts; }
Family<Counter>& Logins() { return families().logins; }
Family<Counter>& OutboundTries() { return families().outbound; }
// Each call takes the family's lock to find its one unlabelled series, so hot paths keep the
// returned reference.
Gauge& IMAPSessions() { return families().imapSessions.With({}); }
Gauge& IMAPIdleSessions() { return families().imapIdle.With({}); }
Family<Histogram>& DataToReply() { return families().dataToReply; }
Histogram& OutboundTryTime() { return families().outboundTime.With({}); }

// Names missing from the new map drop out of the next scrape, because the whole map is swapped
// under the lock.
void SetCertificateExpiries(std::map<std::string, std::chrono::system_clock::time_point> byName) {
  Expiries& all = expiries();
  std::lock_guard lock(all.mu);
  all.byName = std::move(byName);
}

}  // namespace metrics
