// The commands of the lumend executable. Each receives the configuration,
// the open store and the arguments after its command word, and returns the
// process exit code (0 success, 1 failure, 2 wrong usage).
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/store/store.h"

using CommandArgs = std::vector<std::string>;

int RunServeCommand(const config::Config& cfg, store::Store& st, const CommandArgs& args);
int RunDomainCommand(const config::Config& cfg, store::Store& st, const CommandArgs& args);
int RunAccountCommand(const config::Config& cfg, store::Store& st, const CommandArgs& args);
int RunDKIMCommand(const config::Config& cfg, store::Store& st, const CommandArgs& args);
int RunQueueCommand(const config::Config& cfg, store::Store& st, const CommandArgs& args);
int RunGroupCommand(const config::Config& cfg, store::Store& st, const CommandArgs& args);
int RunDMARCCommand(const config::Config& cfg, store::Store& st, const CommandArgs& args);
