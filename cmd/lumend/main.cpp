// The lumend executable: reads its one flag, loads the configuration, opens
// and migrates the database, and runs the command named by the first word.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cmd/lumend/commands.h"
#include "cmd/lumend/flags.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/dns/net_resolver.h"
#include "internal/net/resolve.h"
#include "internal/store/store.h"

#ifndef LUMEND_VERSION
#error "LUMEND_VERSION must be set by the build"
#endif

namespace {

using Command = int (*)(const config::Config&, store::Store&, const CommandArgs&);

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"serve", RunServeCommand}, {"domain", RunDomainCommand}, {"account", RunAccountCommand},
      {"dkim", RunDKIMCommand},   {"queue", RunQueueCommand},   {"group", RunGroupCommand},
      {"dmarc", RunDMARCCommand},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const FlagParse parse = parseFlags(args);
  switch (parse.outcome) {
    case FlagOutcome::kHelp:
      std::fputs(usageText().c_str(), stderr);
      return 0;
    case FlagOutcome::kBadUsage:
      std::fprintf(stderr, "%s\n%s", parse.error.c_str(), usageText().c_str());
      return 2;
    case FlagOutcome::kRun:
      break;
  }
  if (parse.flags.version) {
    std::printf("tolven-lumend %s (commit %s, built %s)\n", LUMEND_VERSION, LUMEND_COMMIT,
                LUMEND_BUILD_TIME);
    return 0;
  }

  std::vector<std::string> rest = parse.flags.rest;
  if (rest.empty()) rest.push_back("serve");

  // Every command dials and listens through the DNS client, so no host name
  // lookup outlives its deadline.
  net::SetHostResolver(dns::NetHostResolver());

  const config::Config cfg = config::Load();
  auto st = store::NewStore(cfg.DBPath);
  if (!st) {
    base::Logf("open store: {}", st.error());
    return 1;
  }

  int code = 2;
  const auto& table = commands();
  if (auto it = table.find(rest[0]); it != table.end()) {
    // serve takes no arguments; words after it are ignored.
    const CommandArgs command_args =
        rest[0] == "serve" ? CommandArgs{} : CommandArgs(rest.begin() + 1, rest.end());
    code = it->second(cfg, **st, command_args);
  } else {
    std::fprintf(stderr, "unknown command %s (want serve|domain|account|dkim|queue|group|dmarc)\n",
                 base::Quote(rest[0]).c_str());
  }
  (void)(*st)->Close();
  return code;
}
