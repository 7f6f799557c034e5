// `lumend queue stats`: the outbound queue's rows counted by status.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "cmd/lumend/admin.h"
#include "cmd/lumend/commands.h"
#include "internal/base/context.h"
#include "internal/outbound/queue.h"

namespace {

// Longer than the database's own busy wait, so a locked file shows as its
// error rather than as a bare time-out.
constexpr auto kStatsTimeout = std::chrono::seconds(30);

}  // namespace

int RunQueueCommand(const config::Config&, store::Store& st, const CommandArgs& args) {
  if (args.empty() || args[0] != "stats") {
    std::fputs("usage: lumend queue stats\n", stderr);
    return 2;
  }
  outbound::Queue queue(st.Handle());
  auto stats = queue.Stats(base::Context::Background().WithTimeout(kStatsTimeout));
  if (!stats) {
    printError("stats:", stats.error());
    return 1;
  }
  for (const char* status : {"queued", "in_flight", "deferred", "delivered", "failed", "bounced"}) {
    const auto it = stats->find(status);
    fmt::print("{:<10} {}\n", status, it == stats->end() ? 0 : it->second);
  }
  return 0;
}
