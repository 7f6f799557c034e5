/*
 * Counts every login attempt under its service and outcome, and logs failed and throttled attempts
 * in fixed lines. Counters are looked up once per service, and any service other than "imap"
 * counts as "smtp".
 */
#include "internal/shared/loginlog.h"

#include <array>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/metrics/lumend.h"

namespace shared {
namespace {

// These are indexed by LoginOutcome's value, so their order must match the enum: kOK, kFailed,
// kThrottled.
constexpr std::array<std::string_view, 3> kOutcomes = {"ok", "failed", "throttled"};

// The counters of one service, looked up once.
struct ServiceCounters {
  std::array<metrics::Counter*, 3> byOutcome{};
  explicit ServiceCounters(std::string_view service) {
    for (size_t i = 0; i < kOutcomes.size(); ++i) {
      byOutcome[i] =
          &metrics::Logins().With({std::string(service), std::string(kOutcomes[i])});
    }
  }
};

metrics::Counter& counter(std::string_view service, LoginOutcome outcome) {
  // Function-local statics are built once, on the first call, even when calls come from several
  // threads.
  static ServiceCounters smtp("smtp"), imap("imap");
  const ServiceCounters& of = service == "imap" ? imap : smtp;
  return *of.byOutcome[static_cast<size_t>(outcome)];
}

}  // namespace

void RecordLogin(std::string_view service, LoginOutcome outcome, std::string_view name,
                 std::string_view ip, std::string_view reason) {
  // Every outcome is counted; only kOK returns without writing a log line.
  counter(service, outcome).Inc();
  switch (outcome) {
    case LoginOutcome::kOK:
      return;
    case LoginOutcome::kFailed:
      base::Logf("[auth] login failed for {} from {} service={} reason={}", base::Quote(name), ip,
                 service, reason);
      return;
    case LoginOutcome::kThrottled:
      base::Logf("[auth] login throttled for {} from {} service={}", base::Quote(name), ip,
                 service);
      return;
  }
}

}  // namespace shared
