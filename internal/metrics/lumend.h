// The daemon's own metrics, all in one registry so the endpoint renders
// them in one fixed order. Each accessor registers its family on first use
// of any of them; call sites keep the series they count on:
//
//   static metrics::Counter& accepted = metrics::MessagesAccepted().With({"mx"});
//   accepted.Inc();
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "internal/metrics/metrics.h"

namespace metrics {

Registry& Default();

// Connections accepted, by listener ("mx", "submission", "submissions", "imap").
Family<Counter>& Connections();
// Messages accepted, by listener.
Family<Counter>& MessagesAccepted();
// Messages refused, by listener and reason ("unknown_recipient", "quota",
// "size", "dnsbl", "spf", "dmarc", "scanner", "rate_limit", "temporary", ...).
Family<Counter>& MessagesRefused();
// Inbound verdicts, by check ("spf", "dkim", "dmarc") and result.
Family<Counter>& AuthVerdicts();
// Logins, by service ("smtp", "imap") and outcome ("ok", "failed", "throttled").
Family<Counter>& Logins();
// Outbound tries, by outcome ("delivered", "deferred", "failed").
Family<Counter>& OutboundTries();
// Open IMAP sessions, and those of them in IDLE.
Gauge& IMAPSessions();
Gauge& IMAPIdleSessions();
// From the end of a message's data to the reply, by listener.
Family<Histogram>& DataToReply();
// One outbound try, from claiming the row to its outcome.
Histogram& OutboundTryTime();

// The expiry of each certificate name served now, replacing what was set
// before; lumend_certificate_expiry_seconds reports the seconds left at
// scrape time (negative once a certificate has run out).
void SetCertificateExpiries(std::map<std::string, std::chrono::system_clock::time_point> byName);

}  // namespace metrics
